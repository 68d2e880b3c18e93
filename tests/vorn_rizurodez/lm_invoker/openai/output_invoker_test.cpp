// Replies read by a real OpenAILMInvoker from the loopback server: a streamed call with its
// events and hooks, a stream cut before its final event (retried by the retry
// configuration), and a failed result translated like a failure of the client.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "output_support.hpp"
#include "support/fake_server.hpp"
#include "support/recording_event_handler.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/invoke_options.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using schema::LMOutput;
using vorn_test::FakeReply;
using vorn_test::FakeServer;

// Cuts the text into byte chunks of the given size, with a shorter last chunk. For example, ten
// bytes cut by 7 give pieces of 7 and 3 bytes. Byte cuts can split multi-byte characters such as
// "é" or "🌍", so the stream reader must join chunks before it decodes them.
std::vector<std::string> pieces_of(const std::string& text, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
  return pieces;
}

// Unlike ResponsesServer::invoker, this overwrites the model, key, base URL and client
// configuration even when the caller set them.
std::shared_ptr<OpenAILMInvoker> invoker_on(const FakeServer& server, OpenAILMInvoker::Options options) {
  options.model_name = "gpt-test";
  options.api_key = "sk-test";
  options.base_url = server.url("/v1");
  // One connection per request: each test run has its own io_context.
  options.client_config = schema::ClientConfig::create(
      {.lifecycle = schema::ClientLifecycle::PERSISTENT,
       .http_client = std::make_shared<vorn_net::HttpClient>(
           vorn_net::ClientOptions{.lifecycle = vorn_net::Lifecycle::one_shot})});
  return OpenAILMInvoker::create(std::move(options));
}

TEST(OpenAIInvokerReplies, AStreamedCallEmitsBlocksRunsHooksAndReturnsTheFinalOutput) {
  const std::string transcript = vorn_test::stream_fixture_text("reasoning_text.sse");
  FakeServer server;
  // The transcript is served in 7-byte pieces, so events and UTF-8 characters arrive split across
  // reads.
  server.on("POST", "/v1/responses", FakeReply::sse(pieces_of(transcript, 7)));
  std::vector<std::string> items;
  std::size_t streamed = 0;
  OpenAILMInvoker::Options options;
  options.thinking = true;
  // Runs once per finished output item; the test expects the reasoning item first, then the
  // message.
  options.output_hooks = {[&](const Json& item, LMOutput&) { items.push_back(item["type"].get<std::string>()); }};
  // Counted once per streamed event; the test expects the count to equal the number of events in
  // the fixture.
  options.streaming_hooks = {[&](const Json&, output_transformer::OutputTransformerChain&) -> boost::asio::awaitable<void> {
    ++streamed;
    co_return;
  }};
  const auto invoker = invoker_on(server, std::move(options));
  auto [emitter, recorded] = vorn_test::recording_emitter();

  InvokeOptions call;
  // Setting an event emitter is what makes the request ask for a stream, as the check on "stream"
  // confirms.
  call.event_emitter = emitter;
  const LMOutput output = vorn_test::run(invoker->invoke("Hi", call));

  EXPECT_EQ(server.last_request().json()["stream"], true);
  EXPECT_EQ(recorded->joined_values("response"), "Héllo, wörld 🌍");
  // The thinking events together carry exactly the two thinkings of the final output, in order.
  EXPECT_EQ(recorded->joined_values("thinking"), output.thinkings()[0].thinking + output.thinkings()[1].thinking);
  EXPECT_EQ(output.text(), "Héllo, wörld 🌍");
  EXPECT_EQ(items, (std::vector<std::string>{"reasoning", "message"}));
  EXPECT_EQ(streamed, vorn_test::stream_fixture("reasoning_text.sse").size());
  EXPECT_EQ(output.finish_details["status"], "completed");
}

TEST(OpenAIInvokerReplies, AStreamCutBeforeItsFinalEventIsRetried) {
  const std::string cut = vorn_test::stream_fixture_text("truncated.sse");
  const std::string whole = vorn_test::stream_fixture_text("reasoning_text.sse");
  FakeServer server;
  // The handler is copied into the server, so the counter is shared through a pointer. The first
  // call gets the cut transcript and every later call gets the whole one.
  auto calls = std::make_shared<std::atomic<int>>(0);
  server.on("POST", "/v1/responses", [calls, cut, whole](const vorn_test::RecordedRequest&) {
    return FakeReply::sse(pieces_of(++*calls == 1 ? cut : whole, 13));
  });

  OpenAILMInvoker::Options retried;
  // One retry allows exactly two calls: the cut one, then the whole one.
  retried.retry_config = Json{{"max_retries", 1}, {"base_delay", 0.01}, {"jitter", false}, {"timeout", 10.0}};
  const auto invoker = invoker_on(server, std::move(retried));
  auto [emitter, recorded] = vorn_test::recording_emitter();
  InvokeOptions call;
  call.event_emitter = emitter;
  const LMOutput output = vorn_test::run(invoker->invoke("Hi", call));
  EXPECT_EQ(*calls, 2);
  EXPECT_EQ(output.text(), "Héllo, wörld 🌍");

  // Without a retry the caller gets the error, not an empty output.
  *calls = 0;
  const auto once = invoker_on(server, {});
  InvokeOptions single;
  single.event_emitter = emitter;
  try {
    vorn_test::run(once->invoke("Hi", single));
    FAIL() << "no error";
  } catch (const exceptions::APIConnectionError& error) {
    EXPECT_NE(std::string(error.what()).find("ended before the provider sent its final event"), std::string::npos);
  }
}

TEST(OpenAIInvokerReplies, AFailedResultIsTranslatedLikeAClientFailure) {
  Json failed = vorn_test::response_fixture("failed.json");
  // A failed result whose error code is "rate_limit_exceeded" must map to the rate-limit error, as
  // a client failure with that code would.
  failed["error"] = {{"code", "rate_limit_exceeded"}, {"message", "Rate limit reached for requests."}};
  FakeServer server;
  server.on("POST", "/v1/responses", FakeReply::json(failed));
  const auto invoker = invoker_on(server, {});
  try {
    vorn_test::run(invoker->invoke("Hi"));
    FAIL() << "no error";
  } catch (const exceptions::ProviderRateLimitError& error) {
    // The provider's own text stays in the debug information.
    EXPECT_NE(error.verbose().find("original_message: Rate limit reached for requests."), std::string::npos)
        << error.verbose();
  }
}

// A reply whose call arguments do not parse, served whole and streamed: the caller gets the
// invoker runtime error naming the member, not the JSON reader's error or the translation's
// unnamed fallback.
TEST(OpenAIInvokerReplies, AGarbledReplyReachesTheCallerAsTheInvokerRuntimeError) {
  Json garbled = vorn_test::response_fixture("function_calls.json");
  // The arguments stop before their closing brace, so the JSON reader fails and its error becomes
  // the cause.
  garbled["output"][0]["arguments"] = "{\"city\": Oslo";
  std::string transcript;
  // Builds the stream the provider would send: one finished-item event per output item, then the
  // completed event carrying the whole reply.
  for (const Json& item : garbled["output"]) {
    transcript += "event: response.output_item.done\ndata: " +
                  Json{{"type", "response.output_item.done"}, {"item", item}}.dump() + "\n\n";
  }
  transcript += "event: response.completed\ndata: " + Json{{"type", "response.completed"}, {"response", garbled}}.dump() +
                "\n\n";

  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "plain");
    FakeServer server;
    server.on("POST", "/v1/responses",
              streamed ? FakeReply::sse(pieces_of(transcript, 13)) : FakeReply::json(garbled));
    OpenAILMInvoker::Options options;
    options.tools.emplace_back(std::in_place_type<vorn_core::Tool>, vorn_test::weather_tool());
    const auto invoker = invoker_on(server, std::move(options));
    auto [emitter, recorded] = vorn_test::recording_emitter();
    InvokeOptions call;
    // Only the streamed run sets an emitter. The last check confirms the request's "stream" flag
    // follows it.
    if (streamed) call.event_emitter = emitter;
    try {
      vorn_test::run(invoker->invoke("Weather in Oslo?", call));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::InvokerRuntimeError& error) {
      EXPECT_EQ(error.message(),
                "[OpenAILMInvoker] The model provider returned a malformed response: the arguments of a function "
                "call are not valid JSON.");
      EXPECT_TRUE(error.cause());
    }
    EXPECT_EQ(server.last_request().json()["stream"], streamed);
  }
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
