// Streamed replies read off the wire: the loopback server sends each transcript in odd
// piece sizes, our client parses it, and the stream processor must see the same events
// and build the same output as from the transcript itself.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <variant>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "output_support.hpp"
#include "provider_clients/openai/async_openai.hpp"
#include "support/fake_server.hpp"
#include "support/recording_event_handler.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using output_transformer::OutputTransformerChain;
using provider_clients::openai::AsyncOpenAI;
using provider_clients::openai::OpenAIClientOptions;
using schema::LMOutput;
using vorn_test::FakeReply;
using vorn_test::FakeServer;

std::vector<std::string> split_every(const std::string& text, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
  return pieces;
}

// What an output holds, without the ids drawn per run (citation ids) and with attachments
// by content rather than identity.
Json summary(const LMOutput& output) {
  Json items = Json::array();
  for (const auto& item : output.outputs) {
    Json entry = {{"type", item.type}};
    std::visit(
        [&](const auto& data) {
          using T = std::decay_t<decltype(data)>;
          if constexpr (std::is_same_v<T, std::string>) {
            entry["text"] = data;
          } else if constexpr (std::is_same_v<T, schema::Thinking>) {
            entry["thinking"] = {data.id, data.thinking};
          } else if constexpr (std::is_same_v<T, schema::MCPCall>) {
            entry["mcp_call"] = data;
          } else if constexpr (std::is_same_v<T, vorn_core::Chunk>) {
            entry["citation"] = {data.content, data.metadata};
          } else if constexpr (std::is_same_v<T, schema::CodeExecResult>) {
            entry["code"] = {data.id, data.code, data.output.size()};
          } else {
            entry["other"] = true;
          }
        },
        item.output);
    items.push_back(std::move(entry));
  }
  return {{"items", items},
          {"usage", output.token_usage ? output.token_usage->to_string() : "none"},
          {"finish_details", output.finish_details}};
}

struct WireResult {
  std::vector<std::string> event_types;
  std::string response_text;
  LMOutput output;
  std::exception_ptr error;
  std::vector<std::string> hook_events;  // each event as a streaming hook saw it
};

std::string error_text(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& raised) {
    return raised.what();
  }
}

// How the processor takes the client's events: as JSON objects, or read into one reused
// event whose JSON is built only for the hooks and the events that need it.
// JSON events; reused events, each awaited; reused events taken without waiting while the
// stream holds them, awaited otherwise (as the invoker reads them).
enum class EventRead { json, reused_event, ready_first };

// Streams `transcript` from the server in pieces of `size` bytes through the client and
// the processor.
WireResult stream_over_wire(const std::string& transcript, std::size_t size, const BaseLMInvoker& invoker,
                            EventRead read = EventRead::reused_event, bool with_hook = false) {
  FakeServer server;
  server.on("POST", "/v1/responses", FakeReply::sse(split_every(transcript, size)));
  OpenAIClientOptions options;
  options.api_key = "sk-test";
  options.base_url = server.url("/v1");
  options.http_client =
      std::make_shared<vorn_net::HttpClient>(vorn_net::ClientOptions{.lifecycle = vorn_net::Lifecycle::one_shot});
  AsyncOpenAI client(std::move(options));

  auto [emitter, recorded] = vorn_test::recording_emitter();
  OutputTransformerChain chain({}, emitter);
  const std::vector<OutputHooks> hooks;
  WireResult result;
  std::vector<StreamingHooks> streaming_hooks;
  if (with_hook) {
    streaming_hooks.push_back([&result](const Json& event, OutputTransformerChain&) -> boost::asio::awaitable<void> {
      result.hook_events.push_back(event.dump());
      co_return;
    });
  }
  OpenAIOutputProcessor processor(invoker, hooks, streaming_hooks);
  Json body = {{"model", "gpt-test"}, {"input", "Hi"}};

  try {
    result.output = vorn_test::run([&]() -> boost::asio::awaitable<LMOutput> {
      auto events = co_await client.responses.create_stream(body);
      if (read == EventRead::json) {
        ResponseEventSource source = [&events] { return events.next(); };
        LMOutput output = co_await processor._process_streaming_output(source, chain);
        co_return output;
      }
      StreamEventSource source = [&events](StreamEvent& event) { return events.next(event); };
      if (read == EventRead::ready_first) {
        ReadyStreamEventSource ready = [&events](StreamEvent& event) { return events.take_ready(event); };
        LMOutput output = co_await processor._process_streaming_output(source, ready, chain);
        co_return output;
      }
      LMOutput output = co_await processor._process_streaming_output(source, chain);
      co_return output;
    });
  } catch (...) {
    result.error = std::current_exception();
  }
  result.event_types = recorded->types();
  result.response_text = recorded->joined_values("response");
  EXPECT_EQ(server.last_request().json()["stream"], true);
  return result;
}

TEST(OpenAIStreamOverTheWire, OddPieceSizesGiveTheSameEventsAndOutput) {
  const auto invoker = vorn_test::ReplyStateInvoker::make({.thinking = true});
  for (const char* fixture : {"reasoning_text.sse", "activities.sse", "code_interpreter.sse"}) {
    const std::string transcript = vorn_test::stream_fixture_text(fixture);
    const WireResult whole = stream_over_wire(transcript, transcript.size(), *invoker);
    ASSERT_FALSE(whole.error) << fixture;
    ASSERT_FALSE(whole.event_types.empty()) << fixture;
    ASSERT_FALSE(whole.output.outputs.empty()) << fixture;
    for (const std::size_t size : {1u, 7u, 13u}) {
      SCOPED_TRACE(std::string(fixture) + " in pieces of " + std::to_string(size));
      const WireResult pieces = stream_over_wire(transcript, size, *invoker);
      ASSERT_FALSE(pieces.error);
      EXPECT_EQ(pieces.event_types, whole.event_types);
      EXPECT_EQ(pieces.response_text, whole.response_text);
      // Block and activity ids are fresh on every run; everything else must match.
      EXPECT_EQ(summary(pieces.output), summary(whole.output));
    }
  }
  const std::string transcript = vorn_test::stream_fixture_text("reasoning_text.sse");
  EXPECT_EQ(stream_over_wire(transcript, 7, *invoker).response_text, "Héllo, wörld 🌍");
}

// Events read into a reused event (delta events never built unless asked for) give what
// the JSON events give: the same block events and output, and the same event objects to
// a streaming hook, events without "type" taking the SSE block's name included.
// Events taken without waiting (a whole transcript in one piece, so that nearly every event is
// at hand) give the same too, data that is no JSON object among them.
TEST(OpenAIStreamOverTheWire, ReusedEventsGiveWhatJsonEventsGive) {
  const auto invoker = vorn_test::ReplyStateInvoker::make({.thinking = true});
  const std::string untyped = "event: response.output_text.delta\ndata: {\"delta\":\" more\"}\n\n";
  std::vector<std::pair<std::string, std::string>> transcripts;
  for (const char* fixture : {"reasoning_text.sse", "activities.sse", "code_interpreter.sse", "error.sse"}) {
    transcripts.emplace_back(fixture, untyped + vorn_test::stream_fixture_text(fixture));
  }
  transcripts.emplace_back("data that is no object", untyped + "data: [1]\n\n" + vorn_test::stream_fixture_text("reasoning_text.sse"));
  for (const auto& [name, transcript] : transcripts) {
    SCOPED_TRACE(name);
    for (const bool with_hook : {false, true}) {
      const WireResult json = stream_over_wire(transcript, 13, *invoker, EventRead::json, with_hook);
      const std::vector<std::pair<EventRead, std::size_t>> reads = {
          {EventRead::reused_event, 13}, {EventRead::ready_first, 13}, {EventRead::ready_first, transcript.size()}};
      for (const auto& [read, piece_size] : reads) {
        SCOPED_TRACE(std::to_string(static_cast<int>(read)) + " in pieces of " + std::to_string(piece_size));
        const WireResult reused = stream_over_wire(transcript, piece_size, *invoker, read, with_hook);
        EXPECT_EQ(reused.event_types, json.event_types);
        EXPECT_EQ(reused.response_text, json.response_text);
        EXPECT_EQ(summary(reused.output), summary(json.output));
        EXPECT_EQ(reused.hook_events, json.hook_events);
        EXPECT_EQ(error_text(reused.error), error_text(json.error));
      }
      if (with_hook) {
        EXPECT_FALSE(json.hook_events.empty());
      }
      if (name == "data that is no object") {
        EXPECT_TRUE(json.error);
      }
    }
  }
}

TEST(OpenAIStreamOverTheWire, ErrorsAndEarlyEndsSurviveOddPieceSizes) {
  const auto invoker = vorn_test::ReplyStateInvoker::make();
  for (const std::size_t size : {1u, 13u}) {
    SCOPED_TRACE(size);
    const WireResult failed = stream_over_wire(vorn_test::stream_fixture_text("error.sse"), size, *invoker);
    ASSERT_TRUE(failed.error);
    EXPECT_THROW(std::rethrow_exception(failed.error), exceptions::RawProviderError);
    EXPECT_EQ(failed.response_text, "Partial");

    const WireResult cut = stream_over_wire(vorn_test::stream_fixture_text("truncated.sse"), size, *invoker);
    ASSERT_TRUE(cut.error);
    EXPECT_THROW(std::rethrow_exception(cut.error), exceptions::APIConnectionError);
    EXPECT_EQ(cut.response_text, "Cut");
  }
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
