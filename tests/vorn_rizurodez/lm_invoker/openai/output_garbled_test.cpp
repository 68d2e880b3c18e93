// Replies whose members hold text the reader cannot decode: call arguments that are no JSON
// object, an image result that is no base64, a code-interpreter image that is no base64 data
// URL. Each garbled reply is read as a finished reply and as a stream (every item as it
// finishes, then the final event), and must end as the package's invoker runtime error naming
// the member, with the decoder's error as its cause and none of the member's text in the
// error. A cancellation while a stream is read passes untouched.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "output_support.hpp"
#include "pystyle/base64.hpp"
#include "pystyle/json.hpp"
#include "support/recording_event_handler.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/exceptions/error_translator.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/schema/model_provider.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using output_transformer::OutputTransformerChain;
using vorn_test::ReplyStateInvoker;

// Written into every garbled member: it must show up nowhere in the error.
constexpr std::string_view kGarbledMarker = "sk-garbled-7f3a";

template <class Error>
bool holds_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error&) {
    return true;
  } catch (...) {
    return false;
  }
}

struct GarbledCase {
  const char* name;
  const char* fixture;
  std::function<void(Json&)> spoil;
  // What the message names as malformed.
  std::string problem;
  // The decoder's error kept as the cause; nullptr when the text decoded to the wrong kind.
  bool (*is_cause)(const std::exception_ptr&);
};

std::string with_marker(std::string_view before, std::string_view after = "") {
  return std::string(before) + std::string(kGarbledMarker) + std::string(after);
}

std::vector<GarbledCase> garbled_cases() {
  const std::string function_arguments = "the arguments of a function call are not valid JSON";
  const std::string function_object = "the arguments of a function call are not a JSON object";
  const std::string code_image = "an image of a code interpreter call is not a base64 data URL";
  const std::string generated_image = "the result of an image generation call is not valid base64";
  return {
      {"function arguments that are not JSON", "function_calls.json",
       [](Json& r) { r["output"][0]["arguments"] = with_marker(R"({"city": "Oslo", "token": )", "}"); },
       function_arguments, &holds_error<pystyle::JsonDecodeError>},
      {"empty function arguments", "function_calls.json", [](Json& r) { r["output"][1]["arguments"] = ""; },
       function_arguments, &holds_error<pystyle::JsonDecodeError>},
      {"function arguments that are a list", "function_calls.json",
       [](Json& r) { r["output"][0]["arguments"] = with_marker(R"([")", R"("])"); }, function_object, nullptr},
      {"function arguments that are a text", "function_calls.json",
       [](Json& r) { r["output"][1]["arguments"] = with_marker(R"(")", R"(")"); }, function_object, nullptr},
      {"function arguments that are null", "function_calls.json", [](Json& r) { r["output"][0]["arguments"] = "null"; },
       function_object, nullptr},
      {"MCP arguments that are not JSON", "mcp.json",
       [](Json& r) { r["output"][1]["arguments"] = with_marker(R"({"query": ")"); },
       "the arguments of an MCP call are not valid JSON", &holds_error<pystyle::JsonDecodeError>},
      {"MCP arguments that are a number", "mcp.json", [](Json& r) { r["output"][2]["arguments"] = "42"; },
       "the arguments of an MCP call are not a JSON object", nullptr},
      {"a generated image that is not base64", "image_generation.json",
       [](Json& r) { r["output"][0]["result"] = std::string(kGarbledMarker); }, generated_image,
       &holds_error<pystyle::Base64Error>},
      {"a generated image outside ASCII", "image_generation.json",
       [](Json& r) { r["output"][0]["result"] = with_marker("ïmage-"); }, generated_image,
       &holds_error<pystyle::Base64Error>},
      {"a chart URL without the data-URL separator", "code_interpreter.json",
       [](Json& r) { r["output"][0]["outputs"][1]["url"] = with_marker("https://files.example/chart.png?sig="); },
       code_image, &holds_error<std::invalid_argument>},
      {"a chart data URL that is not base64", "code_interpreter.json",
       [](Json& r) { r["output"][0]["outputs"][1]["url"] = with_marker("data:image/png;base64,"); }, code_image,
       &holds_error<pystyle::Base64Error>},
  };
}

std::exception_ptr read_as_reply(const BaseLMInvoker& invoker, const Json& reply) {
  const std::vector<OutputHooks> no_hooks;
  const std::vector<StreamingHooks> no_streaming_hooks;
  const OpenAIOutputProcessor processor(invoker, no_hooks, no_streaming_hooks);
  try {
    processor._process_standard_output(reply);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The reply streamed as the provider streams one: each item as it finishes, then the reply.
std::vector<Json> events_of_reply(const Json& reply) {
  std::vector<Json> events;
  for (const Json& item : reply["output"]) events.push_back({{"type", "response.output_item.done"}, {"item", item}});
  events.push_back({{"type", "response.completed"}, {"response", reply}});
  return events;
}

struct StreamedGarble {
  std::exception_ptr error;
  std::vector<vorn_core::Event> emitted;
};

StreamedGarble read_as_stream(const BaseLMInvoker& invoker, const Json& reply) {
  auto [emitter, recorded] = vorn_test::recording_emitter();
  OutputTransformerChain chain({}, emitter, [] {});
  const std::vector<OutputHooks> no_hooks;
  const std::vector<StreamingHooks> no_streaming_hooks;
  const OpenAIOutputProcessor processor(invoker, no_hooks, no_streaming_hooks);
  vorn_test::ListedEvents listed{events_of_reply(reply)};
  ResponseEventSource source = listed.source();
  StreamedGarble result;
  try {
    vorn_test::run(processor._process_streaming_output(source, chain));
  } catch (...) {
    result.error = std::current_exception();
  }
  result.emitted = recorded->events();
  return result;
}

void expect_invoker_runtime_error(const std::exception_ptr& error, const GarbledCase& c) {
  ASSERT_TRUE(error) << "no error";
  try {
    std::rethrow_exception(error);
  } catch (const exceptions::InvokerRuntimeError& raised) {
    EXPECT_EQ(raised.message(), "[OpenAILMInvoker] The model provider returned a malformed response: " + c.problem + ".");
    EXPECT_EQ(raised.verbose().find(kGarbledMarker), std::string::npos) << raised.verbose();
    if (c.is_cause != nullptr) {
      ASSERT_TRUE(raised.cause());
      EXPECT_TRUE(c.is_cause(raised.cause())) << vorn_core::message_of(raised.cause());
      EXPECT_EQ(raised.debug_info()["original_message"], vorn_core::message_of(raised.cause()));
    } else {
      EXPECT_FALSE(raised.cause());
      EXPECT_FALSE(raised.debug_info().contains("original_message"));
    }
  } catch (const std::exception& other) {
    ADD_FAILURE() << "unexpected " << vorn_core::class_name_of(error) << ": " << other.what();
  }
  // A package error: the translation hands it back as it is.
  const exceptions::InvokerErrorTranslator translator(schema::ModelProvider::OPENAI, "OpenAILMInvoker");
  const std::exception_ptr translated = translator(error);
  EXPECT_TRUE(translated == error) << "translated to " << vorn_core::class_name_of(translated);
}

TEST(OpenAIGarbledReply, UndecodableMembersBecomeTheInvokerRuntimeError) {
  const auto invoker = ReplyStateInvoker::make({.tools = {vorn_test::weather_tool()}});
  for (const GarbledCase& c : garbled_cases()) {
    SCOPED_TRACE(c.name);
    Json reply = vorn_test::response_fixture(c.fixture);
    c.spoil(reply);

    {
      SCOPED_TRACE("as a reply");
      expect_invoker_runtime_error(read_as_reply(*invoker, reply), c);
    }
    {
      SCOPED_TRACE("as a stream");
      const StreamedGarble streamed = read_as_stream(*invoker, reply);
      expect_invoker_runtime_error(streamed.error, c);
      // The garbled text went out in no activity either.
      for (const vorn_core::Event& event : streamed.emitted) {
        EXPECT_EQ(event.value.dump().find(kGarbledMarker), std::string::npos) << event.type;
      }
    }
  }
}

// A reply that does not fit its record raises the record's validation error, a foreign
// failure; the translation makes it the same class a garbled member raises itself.
TEST(OpenAIGarbledReply, ARecordThatDoesNotFitIsTranslatedToTheSameClass) {
  const auto invoker = ReplyStateInvoker::make({.tools = {vorn_test::weather_tool()}});
  Json reply = vorn_test::response_fixture("function_calls.json");
  reply["output"][0].erase("call_id");
  const std::exception_ptr error = read_as_reply(*invoker, reply);
  ASSERT_TRUE(holds_error<schema::ValidationError>(error));
  const exceptions::InvokerErrorTranslator translator(schema::ModelProvider::OPENAI, "OpenAILMInvoker");
  EXPECT_TRUE(holds_error<exceptions::InvokerRuntimeError>(translator(error)));
}

// A stream waits on the event source or on a streaming hook; cancelling it there ends the
// read with the cancellation itself, which the translation hands back as it is.
TEST(OpenAIGarbledReply, CancellationWhileStreamingPassesUntouched) {
  enum class WaitIn { event_source, streaming_hook };
  for (const WaitIn wait_in : {WaitIn::event_source, WaitIn::streaming_hook}) {
    SCOPED_TRACE(wait_in == WaitIn::event_source ? "event source" : "streaming hook");
    const auto invoker = ReplyStateInvoker::make({.tools = {vorn_test::weather_tool()}});
    auto [emitter, recorded] = vorn_test::recording_emitter();
    OutputTransformerChain chain({}, emitter, [] {});
    bool is_waiting = false;

    // One text delta, then a wait that only a cancellation ends.
    std::vector<Json> events = {{{"type", "response.content_part.added"}},
                                {{"type", "response.output_text.delta"}, {"delta", "Hel"}}};
    if (wait_in == WaitIn::streaming_hook) events.push_back({{"type", "response.output_text.delta"}, {"delta", "lo"}});
    std::size_t taken = 0;
    ResponseEventSource source = [&]() -> boost::asio::awaitable<std::optional<Json>> {
      if (taken < events.size()) co_return events[taken++];
      is_waiting = true;
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
      co_return std::nullopt;
    };
    std::vector<StreamingHooks> streaming_hooks;
    if (wait_in == WaitIn::streaming_hook) {
      streaming_hooks.push_back([&](const Json&, OutputTransformerChain&) -> boost::asio::awaitable<void> {
        if (taken < events.size()) co_return;
        is_waiting = true;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
      });
    }
    const std::vector<OutputHooks> no_hooks;
    const OpenAIOutputProcessor processor(*invoker, no_hooks, streaming_hooks);

    boost::asio::io_context context;
    boost::asio::cancellation_signal cancel;
    std::exception_ptr error;
    bool is_done = false;
    boost::asio::co_spawn(context, processor._process_streaming_output(source, chain),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr failure, auto) {
                            error = failure;
                            is_done = true;
                          }));
    while (!is_waiting && !is_done && context.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    ASSERT_TRUE(is_waiting);
    cancel.emit(boost::asio::cancellation_type::terminal);
    context.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(is_done);

    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& cancelled) {
      EXPECT_EQ(cancelled.code(), boost::asio::error::operation_aborted);
    } catch (const std::exception& other) {
      ADD_FAILURE() << "unexpected " << vorn_core::class_name_of(error) << ": " << other.what();
    }
    const exceptions::InvokerErrorTranslator translator(schema::ModelProvider::OPENAI, "OpenAILMInvoker");
    const std::exception_ptr translated = translator(error);
    EXPECT_TRUE(translated == error) << "translated to " << vorn_core::class_name_of(translated);
    // What was streamed before the cancellation stays emitted.
    EXPECT_EQ(recorded->joined_values("response"), wait_in == WaitIn::event_source ? "Hel" : "Hello");
  }
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
