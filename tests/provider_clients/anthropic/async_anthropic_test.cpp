#include "provider_clients/anthropic/async_anthropic.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/anthropic_fake.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "vorn_rizurodez/exceptions/error_translator.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace provider_clients::anthropic {
namespace {

using vorn_rizurodez::exceptions::RawProviderError;
using vorn_test::AnthropicFake;
using vorn_test::FakeReply;

constexpr const char* kAnthropicTestKey = "sk-ant-test-5ecret";

AnthropicClientOptions options_for(const AnthropicFake& fake) {
  AnthropicClientOptions options;
  options.api_key = kAnthropicTestKey;
  options.base_url = fake.base_url();
  // Each vorn_test::run has its own io_context: no pooled connection may outlive it.
  options.http_client =
      std::make_shared<vorn_net::HttpClient>(vorn_net::ClientOptions{.lifecycle = vorn_net::Lifecycle::one_shot});
  return options;
}

Json request_body() {
  return Json{{"model", "claude-test"},
              {"messages", Json::array({{{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "Hi"}}})}}})},
              {"max_tokens", 2048},
              {"betas", Json::array({"files-api-2025-04-14", "code-execution-2025-08-25"})}};
}

// Every event of a streamed message, read to the end.
std::vector<Json> read_all(AsyncAnthropic& client, Json body) {
  return vorn_test::run([&]() -> boost::asio::awaitable<std::vector<Json>> {
    auto stream = co_await client.beta.messages.stream(std::move(body));
    std::vector<Json> events;
    while (auto event = co_await stream.next()) events.push_back(std::move(*event));
    co_return events;
  }());
}

Json rich_message() {
  using namespace vorn_test;
  return anthropic_message(
      Json::array({thinking_block("Let me think about ünïcode.", "sig-abc"), redacted_thinking_block("opaque=="),
                   text_block("The answer is 4.", Json::array({char_location_citation("two and two", 0, 11)})),
                   server_tool_use_block("srvtoolu_1", "bash_code_execution", {{"command", "echo 4"}}),
                   bash_result_block("srvtoolu_1", "4\n"),
                   tool_use_block("toolu_1", "get_weather", {{"city", "Paris"}, {"units", {"c", "f"}}})}),
      "tool_use", anthropic_usage(10, 30, 20, 5, 12));
}

TEST(AnthropicClient, PlainCallSendsKeyVersionAndBetasAsHeaders) {
  AnthropicFake fake;
  fake.push(vorn_test::anthropic_message(Json::array({vorn_test::text_block("Hi there")})));
  AsyncAnthropic client(options_for(fake));
  const Json message = vorn_test::run(client.beta.messages.create(request_body()));
  EXPECT_EQ(message["content"][0]["text"], "Hi there");

  const auto request = fake.message_requests().at(0);
  EXPECT_EQ(request.query, "beta=true");
  EXPECT_EQ(request.header("x-api-key"), kAnthropicTestKey);
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(request.header("anthropic-beta"), "files-api-2025-04-14,code-execution-2025-08-25");
  EXPECT_FALSE(request.header("authorization").has_value());
  Json expected = request_body();
  expected.erase("betas");
  EXPECT_EQ(request.json(), expected);
}

TEST(AnthropicClient, RefusesStreamFlagAndMalformedBetas) {
  AnthropicFake fake;
  AsyncAnthropic client(options_for(fake));
  Json streamed = request_body();
  streamed["stream"] = true;
  EXPECT_THROW(vorn_test::run(client.beta.messages.create(streamed)), std::invalid_argument);
  Json bad_betas = request_body();
  bad_betas["betas"] = "files-api-2025-04-14";
  EXPECT_THROW(vorn_test::run(client.beta.messages.create(bad_betas)), std::invalid_argument);
  EXPECT_TRUE(fake.message_requests().empty());
}

TEST(AnthropicClient, FailingStatusesAreNamedAsTheAnthropicLibraryNamesThem) {
  struct Case {
    int status;
    const char* error_type;
    const char* name;
  };
  for (const Case& c : {Case{400, "invalid_request_error", "anthropic.BadRequestError"},
                        Case{401, "authentication_error", "anthropic.AuthenticationError"},
                        Case{404, "not_found_error", "anthropic.NotFoundError"},
                        Case{429, "rate_limit_error", "anthropic.RateLimitError"},
                        Case{500, "api_error", "anthropic.InternalServerError"},
                        Case{529, "overloaded_error", "anthropic.OverloadedError"}}) {
    SCOPED_TRACE(c.status);
    AnthropicFake fake;
    fake.push(vorn_test::anthropic_error_reply(c.status, c.error_type, "nope").with_header("retry-after", "7"));
    AsyncAnthropic client(options_for(fake));
    try {
      vorn_test::run(client.beta.messages.create(request_body()));
      ADD_FAILURE() << "no error";
    } catch (const RawProviderError& error) {
      EXPECT_EQ(error.type_name(), c.name);
      EXPECT_EQ(error.status_code(), c.status);
      EXPECT_EQ(error.body()["error"]["type"], c.error_type);
      EXPECT_EQ(error.attribute("status_code")->get<int>(), c.status);
      bool has_retry_after = false;
      for (const auto& [name, value] : error.headers()) has_retry_after |= name == "retry-after" && value == "7";
      EXPECT_TRUE(has_retry_after);
      EXPECT_EQ(std::string(error.what()).find(kAnthropicTestKey), std::string::npos);
    }
  }
}

TEST(AnthropicClient, StreamRebuildsEveryFinishedBlockAndTheMessage) {
  const Json message = rich_message();
  // Over the loopback server, in SSE blocks and in pieces that cut through them.
  for (std::size_t cut : {0, 1, 7, 13}) {
    SCOPED_TRACE(cut);
    AnthropicFake fake;
    if (cut == 0) {
      fake.push(message, {.text_piece = 3, .json_piece = 4});
    } else {
      std::string whole;
      for (auto& block : vorn_test::anthropic_stream_transcript(message, {.text_piece = 3, .json_piece = 4})) whole += block;
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at < whole.size(); at += cut) pieces.push_back(whole.substr(at, cut));
      fake.push(FakeReply::sse(pieces));
    }
    AsyncAnthropic client(options_for(fake));
    const auto events = read_all(client, request_body());
    std::vector<Json> finished;
    Json final_message;
    for (const Json& event : events) {
      if (event["type"] == "content_block_stop") finished.push_back(event["content_block"]);
      if (event["type"] == "message_stop") final_message = event["message"];
    }
    ASSERT_EQ(finished.size(), message["content"].size());
    for (std::size_t i = 0; i < finished.size(); ++i) EXPECT_EQ(finished[i], message["content"][i]) << i;
    EXPECT_EQ(final_message["content"], message["content"]);
    EXPECT_EQ(final_message["usage"], message["usage"]);
    EXPECT_EQ(final_message["stop_reason"], "tool_use");
    EXPECT_TRUE(fake.message_requests().at(0).json()["stream"].get<bool>());
  }
}

TEST(AnthropicClient, ErrorEventInsideAStreamIsTheErrorOfItsType) {
  AnthropicFake fake;
  fake.push(rich_message(), {.error_after_block = 1});
  AsyncAnthropic client(options_for(fake));
  try {
    read_all(client, request_body());
    ADD_FAILURE() << "no error";
  } catch (const RawProviderError& error) {
    EXPECT_EQ(error.type_name(), "anthropic.OverloadedError");
    EXPECT_EQ(error.status_code(), 529);
    EXPECT_EQ(error.body()["error"]["type"], "overloaded_error");
  }
}

TEST(AnthropicClient, GarbledStreamsAreConnectionErrors) {
  const std::vector<std::vector<std::string>> transcripts = {
      {"event: message_start\ndata: not json\n\n"},
      {"event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":3,\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n"},
      {"data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"n\",\"input\":{}}}\n\n",
       "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"a\\\":\"}}\n\n",
       "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"},
      // A block past the next one: nothing may be made for the blocks in between.
      {"data: {\"type\":\"content_block_start\",\"index\":400000000,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"},
      {"data: {\"type\":\"message_start\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\"}]}}\n\n",
       "data: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"},
  };
  for (const auto& transcript : transcripts) {
    AnthropicFake fake;
    fake.push(FakeReply::sse(transcript));
    AsyncAnthropic client(options_for(fake));
    try {
      read_all(client, request_body());
      ADD_FAILURE() << "no error";
    } catch (const RawProviderError& error) {
      EXPECT_EQ(error.type_name(), "httpx.ConnectError");
    }
  }
}

// Content may come whole with message_start or message_delta rather than block by block;
// later block events for those blocks are read like those for started ones.
TEST(AnthropicClient, BlocksThatCameWithTheMessageTakeLaterBlockEvents) {
  const auto sse = [](const Json& event) { return "data: " + event.dump() + "\n\n"; };
  const Json tool = {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "lookup"}, {"input", Json::object()}};
  const Json input_delta = {{"type", "content_block_delta"},
                            {"index", 0},
                            {"delta", {{"type", "input_json_delta"}, {"partial_json", R"({"city": "Paris"})"}}}};
  const Json stop = {{"type", "content_block_stop"}, {"index", 0}};
  const Json message_stop = {{"type", "message_stop"}};
  Json with_input = tool;
  with_input["input"] = {{"city", "Paris"}};
  struct Case {
    const char* name;
    std::vector<std::string> transcript;
    Json final_content;
  };
  const std::vector<Case> cases = {
      {"message_start holds the block",
       {sse({{"type", "message_start"}, {"message", {{"content", {tool}}}}}), sse(input_delta), sse(stop),
        sse(message_stop)},
       Json::array({with_input})},
      {"a stop for a block that came whole",
       {sse({{"type", "message_start"}, {"message", {{"content", {tool}}}}}), sse(stop), sse(message_stop)},
       Json::array({tool})},
      {"message_delta replaces the content",
       {sse({{"type", "message_start"}, {"message", {{"content", Json::array()}}}}),
        sse({{"type", "message_delta"}, {"delta", {{"content", {tool}}}}}), sse(input_delta), sse(stop),
        sse(message_stop)},
       Json::array({with_input})},
      {"a second message after the first one's stop",
       {sse({{"type", "message_start"}, {"message", {{"content", {tool, tool}}}}}), sse(message_stop),
        sse({{"type", "message_start"}, {"message", {{"content", Json::array()}}}}),
        sse({{"type", "content_block_start"}, {"index", 0}, {"content_block", tool}}), sse(input_delta), sse(stop),
        sse(message_stop)},
       Json::array({with_input})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnthropicFake fake;
    fake.push(FakeReply::sse(c.transcript));
    AsyncAnthropic client(options_for(fake));
    const auto events = read_all(client, request_body());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["message"]["content"], c.final_content);
    for (const Json& event : events) {
      if (event["type"] == "content_block_stop") {
        EXPECT_EQ(event["content_block"], c.final_content[0]);
      }
    }
  }
}

TEST(AnthropicClient, CountsTokensAndLooksUpModelsWithAnEncodedName) {
  AnthropicFake fake("claude%2Fx%3Fy");
  fake.set_token_count(99);
  AsyncAnthropic client(options_for(fake));
  Json body = request_body();
  body.erase("max_tokens");
  EXPECT_EQ(vorn_test::run(client.beta.messages.count_tokens(body))["input_tokens"], 99);
  EXPECT_EQ(fake.requests_to("/v1/messages/count_tokens").at(0).header("anthropic-beta"),
            "files-api-2025-04-14,code-execution-2025-08-25");
  // A name with a slash and a question mark stays one path segment.
  const Json model = vorn_test::run(client.models.retrieve("claude/x?y"));
  EXPECT_EQ(model["max_input_tokens"], 200000);
  EXPECT_EQ(fake.server.last_request().method, "GET");
}

TEST(AnthropicClient, EnvironmentKeyOnlyForTheDefaultEndpointAndNoRetries) {
  vorn_test::ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-from-env");
  AnthropicFake fake;
  AnthropicClientOptions options = options_for(fake);
  options.api_key.reset();
  AsyncAnthropic client(std::move(options));
  EXPECT_FALSE(client.has_api_key());
  AsyncAnthropic default_client(AnthropicClientOptions{});
  EXPECT_TRUE(default_client.has_api_key());

  EXPECT_THROW(AnthropicClientOptions::from_client_kwargs({{"max_retries", 2}}), std::invalid_argument);
  EXPECT_THROW(AnthropicClientOptions::from_client_kwargs({{"proxies", "x"}}), std::invalid_argument);
  const auto parsed = AnthropicClientOptions::from_client_kwargs(
      {{"api_key", nullptr}, {"timeout", 30.0}, {"max_retries", 0}, {"base_url", "http://x"}});
  EXPECT_EQ(parsed.timeout, 30.0);
  EXPECT_EQ(parsed.base_url, "http://x");
}

}  // namespace
}  // namespace provider_clients::anthropic
