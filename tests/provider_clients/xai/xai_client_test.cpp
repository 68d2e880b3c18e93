/*
 * Tests the xAI client against a local fake server: option parsing, plain chat calls, mapping
 * failures to RPC status codes, streaming, image generation and model lookups. Each test builds an
 * XAIFake and queues its replies with push, then makes a client through xai_options_for so every
 * request reaches that fake. Coroutines run to completion through vorn_test::run. Each test then
 * checks both the Json the client returns and the requests the fake recorded. Failures arrive as
 * RawProviderError, whose status is read through rpc_code.
 */
#include "provider_clients/xai/xai_client.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "support/xai_fake.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace provider_clients::xai {
namespace {

using vorn_rizurodez::exceptions::RawProviderError;
using vorn_test::FakeReply;
using vorn_test::XAIFake;

// The key text is distinctive so that rpc_code can search every error message for it and confirm
// it never appears there.
constexpr const char* kXAITestKey = "xai-test-5ecret";

// The options go through the same parser the tests below exercise: a five-second timeout and the
// only channel option it accepts, grpc.enable_retries set to 0.
XAIClientOptions xai_options_for(const XAIFake& fake) {
  auto options = XAIClientOptions::from_client_params(
      {{"api_key", kXAITestKey}, {"timeout", 5.0}, {"channel_options", Json::array({Json::array({"grpc.enable_retries", 0})})},
       {"base_url", fake.base_url()}});
  // http_client is replaced after parsing, so each client gets its own one_shot HttpClient
  // whatever the parser chose.
  options.http_client =
      std::make_shared<vorn_net::HttpClient>(vorn_net::ClientOptions{.lifecycle = vorn_net::Lifecycle::one_shot});
  return options;
}

// PlainChatSendsTheBodyAndExposesTheResponseView expects the request to carry exactly this body,
// so the client adds nothing to a plain call.
Json xai_request_body() {
  return Json{{"model", "grok-test"},
              {"messages", Json::array({{{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "Hi"}}})}}})},
              {"reasoning_effort", "low"}};
}

// Fills every optional member at once: content, reasoning, one tool call, finish reason
// tool_calls, usage 10/5/7/3, two citations and one code-execution output. The plain and streamed
// tests compare against these values.
Json rich_completion() {
  using namespace vorn_test;
  return xai_completion(
      xai_message("The answer is 4.", "Two and two make four.",
                  Json::array({xai_tool_call("call_1", "get_weather", R"({"city": "Paris"})")})),
      "tool_calls", xai_usage(10, 5, 7, 3), Json::array({"https://a.example/1", "https://b.example/2"}),
      Json::array({xai_code_execution_output("ce_1", "print(2+2)", "4\n")}));
}

// The streamed (response, chunk) pairs, read to the end.
std::vector<std::pair<Json, Json>> xai_read_stream(AsyncClient& client, Json body) {
  // The lambda is invoked at once and run drives the awaitable. Each pair copies response() and
  // chunk() as they stand after that next(), and the loop stops when next() yields false.
  return vorn_test::run([&]() -> boost::asio::awaitable<std::vector<std::pair<Json, Json>>> {
    auto stream = co_await client.chat.stream(std::move(body));
    std::vector<std::pair<Json, Json>> pairs;
    while (co_await stream.next()) pairs.emplace_back(stream.response(), stream.chunk());
    co_return pairs;
  }());
}

// The gRPC status a raw error names, checking it is the xAI strategy's RPC error.
std::string rpc_code(const RawProviderError& error) {
  EXPECT_EQ(error.type_name(), "grpc.RpcError");
  EXPECT_EQ(std::string(error.what()).find(kXAITestKey), std::string::npos);
  const Json* code = error.attribute("code");
  return code != nullptr && code->is_string() ? code->get<std::string>() : std::string();
}

// Only the invoker's own parameters are accepted and base_url falls back to XAI_DEFAULT_URL. Each
// bad case must throw: retries turned on, any other channel option, channel_options that is not an
// array, a zero or string timeout, a non-string key, and max_retries.
TEST(XAIClientOptions, AcceptsTheInvokerParametersAndRefusesRetriesAndUnknownKeys) {
  const auto options = XAIClientOptions::from_client_params(
      {{"api_key", "k"}, {"timeout", 12.5}, {"channel_options", Json::array({Json::array({"grpc.enable_retries", 0})})}});
  EXPECT_EQ(options.api_key, "k");
  EXPECT_EQ(options.timeout, 12.5);
  EXPECT_EQ(options.base_url, XAI_DEFAULT_URL);
  for (const Json& bad : {Json{{"channel_options", Json::array({Json::array({"grpc.enable_retries", 1})})}},
                          Json{{"channel_options", Json::array({Json::array({"grpc.max_send_message_length", 0})})}},
                          Json{{"channel_options", "grpc.enable_retries"}}, Json{{"timeout", 0}},
                          Json{{"timeout", "30"}}, Json{{"api_key", 5}}, Json{{"max_retries", 3}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(XAIClientOptions::from_client_params(bad), std::invalid_argument);
  }
}

// ScopedEnv sets XAI_API_KEY only for this test. The default options pick it up, but once base_url
// points elsewhere has_api_key is false.
TEST(XAIClientOptions, EnvironmentKeyIsReadOnlyForTheDefaultEndpoint) {
  vorn_test::ScopedEnv key("XAI_API_KEY", "from-env");
  EXPECT_TRUE(AsyncClient(XAIClientOptions{}).has_api_key());
  XAIClientOptions elsewhere;
  elsewhere.base_url = "http://127.0.0.1:9/v1";
  EXPECT_FALSE(AsyncClient(std::move(elsewhere)).has_api_key());
}

TEST(XAIClient, PlainChatSendsTheBodyAndExposesTheResponseView) {
  XAIFake fake;
  fake.push(rich_completion());
  AsyncClient client(xai_options_for(fake));
  const Json response = vorn_test::run(client.chat.sample(xai_request_body()));

  // The key travels as a Bearer authorization header on a POST.
  const auto request = fake.chat_requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kXAITestKey);
  EXPECT_EQ(request.json(), xai_request_body());

  EXPECT_EQ(response["content"], "The answer is 4.");
  EXPECT_EQ(response["reasoning_content"], "Two and two make four.");
  EXPECT_EQ(response["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(response["tool_calls"][0]["function"]["name"], "get_weather");
  EXPECT_EQ(response["tool_calls"][0]["function"]["arguments"], R"({"city": "Paris"})");
  EXPECT_EQ(response["citations"], Json::array({"https://a.example/1", "https://b.example/2"}));
  // The usage numbers from xai_usage(10, 5, 7, 3) come back under prompt, completion, reasoning
  // and cached prompt token names, in that order.
  EXPECT_EQ(response["usage"], (Json{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"reasoning_tokens", 7},
                                     {"cached_prompt_text_tokens", 3}}));
  EXPECT_EQ(response["tool_outputs"][0]["message"]["tool_calls"][0]["type"], 4);
  // The finish reason is read from _choice, not from the top of the view.
  EXPECT_EQ(response["_choice"]["finish_reason"], "tool_calls");
}

// The message is built with null content and usage is erased. The view still has every key: text
// fields and usage read as null, and the list fields as empty arrays.
TEST(XAIClient, AbsentOptionalMembersReadAsNone) {
  XAIFake fake;
  Json completion = vorn_test::xai_completion(vorn_test::xai_message(nullptr));
  completion.erase("usage");
  fake.push(completion);
  AsyncClient client(xai_options_for(fake));
  const Json response = vorn_test::run(client.chat.sample(xai_request_body()));
  EXPECT_TRUE(response["content"].is_null());
  EXPECT_TRUE(response["reasoning_content"].is_null());
  EXPECT_EQ(response["tool_calls"], Json::array());
  EXPECT_EQ(response["citations"], Json::array());
  EXPECT_EQ(response["tool_outputs"], Json::array());
  EXPECT_TRUE(response["usage"].is_null());
}

// HTTP statuses map as 400 INVALID_ARGUMENT, 401 UNAUTHENTICATED, 404 NOT_FOUND, 429
// RESOURCE_EXHAUSTED and 503 UNAVAILABLE. A 200 reply whose body is not a valid completion also
// becomes UNAVAILABLE. That covers HTML, a body without choices, numeric content, a tool call with
// only an id, and a string token count.
TEST(XAIClient, FailingStatusesAndMalformedRepliesAreRpcErrors) {
  struct Case {
    FakeReply reply;
    const char* code;
  };
  std::vector<Case> cases;
  cases.push_back({vorn_test::xai_error_reply(400, "bad"), "StatusCode.INVALID_ARGUMENT"});
  cases.push_back({vorn_test::xai_error_reply(401, "no key"), "StatusCode.UNAUTHENTICATED"});
  cases.push_back({vorn_test::xai_error_reply(404, "no model"), "StatusCode.NOT_FOUND"});
  cases.push_back({vorn_test::xai_error_reply(429, "slow down"), "StatusCode.RESOURCE_EXHAUSTED"});
  cases.push_back({vorn_test::xai_error_reply(503, "busy"), "StatusCode.UNAVAILABLE"});
  cases.push_back({FakeReply::text("<html>oops</html>", 200, "text/html"), "StatusCode.UNAVAILABLE"});
  cases.push_back({FakeReply::json({{"id", "x"}}), "StatusCode.UNAVAILABLE"});
  cases.push_back({FakeReply::json({{"choices", Json::array({{{"message", {{"content", 5}}}}})}}), "StatusCode.UNAVAILABLE"});
  cases.push_back({FakeReply::json({{"choices", Json::array({{{"message", {{"content", "x"}, {"tool_calls", Json::array({{{"id", "c"}}})}}}}})}}),
                   "StatusCode.UNAVAILABLE"});
  cases.push_back({FakeReply::json({{"choices", Json::array()}, {"usage", {{"prompt_tokens", "ten"}}}}), "StatusCode.UNAVAILABLE"});
  // The loop takes each case by non-const reference because its reply is moved into the fake.
  for (Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    XAIFake fake;
    fake.push(std::move(c.reply));
    AsyncClient client(xai_options_for(fake));
    try {
      vorn_test::run(client.chat.sample(xai_request_body()));
      // Reached only if sample returned, which would mean the failure was swallowed.
      ADD_FAILURE() << "no error";
    } catch (const RawProviderError& error) {
      EXPECT_EQ(rpc_code(error), c.code);
    }
  }
}

// The request must carry stream: true. Content and reasoning arrive as deltas whose concatenation
// gives back the full text. The last response must match response_view of the whole completion for
// every listed key, while tool_calls is checked only by count and function.
TEST(XAIClient, StreamYieldsPairsWhoseLastResponseIsTheWholeCompletion) {
  XAIFake fake;
  fake.push(rich_completion());
  AsyncClient client(xai_options_for(fake));
  const auto pairs = xai_read_stream(client, xai_request_body());
  EXPECT_EQ(fake.chat_requests().at(0).json()["stream"], true);

  std::string text;
  std::string reasoning;
  std::vector<Json> calls;
  for (const auto& [response, chunk] : pairs) {
    // Text deltas sit at the top of each chunk, but tool calls sit under chunk["choices"], so the
    // two are read from different places.
    if (chunk["content"].is_string()) text += chunk["content"].get<std::string>();
    if (chunk["reasoning_content"].is_string()) reasoning += chunk["reasoning_content"].get<std::string>();
    for (const Json& choice : chunk["choices"]) {
      if (choice["tool_calls"].is_array()) calls.push_back(choice["tool_calls"][0]);
    }
  }
  EXPECT_EQ(text, "The answer is 4.");
  EXPECT_EQ(reasoning, "Two and two make four.");
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0]["id"], "call_1");

  const Json plain = response_view(rich_completion());
  const Json& last = pairs.back().first;
  for (const char* key : {"content", "reasoning_content", "citations", "usage", "tool_outputs", "_choice"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(last[key], plain[key]);
  }
  ASSERT_EQ(last["tool_calls"].size(), 1U);
  EXPECT_EQ(last["tool_calls"][0]["function"], plain["tool_calls"][0]["function"]);
}

// Replies are consumed in push order. The first is an empty stream, which yields no pairs and no
// error. The second is cut before its end marker and must fail with UNAVAILABLE.
TEST(XAIClient, EmptyStreamYieldsNothingAndACutStreamFails) {
  XAIFake fake;
  fake.push(rich_completion(), {.empty = true});
  fake.push(rich_completion(), {.done = false});
  AsyncClient client(xai_options_for(fake));
  EXPECT_TRUE(xai_read_stream(client, xai_request_body()).empty());
  try {
    xai_read_stream(client, xai_request_body());
    ADD_FAILURE() << "no error";
  } catch (const RawProviderError& error) {
    EXPECT_EQ(rpc_code(error), "StatusCode.UNAVAILABLE");
  }
}

// A 429 before the stream starts maps as in plain calls. Non-JSON data and choices that are not an
// array give UNAVAILABLE. An error event maps its code like an HTTP status, so 503 gives
// UNAVAILABLE and 400 gives INVALID_ARGUMENT.
TEST(XAIClient, StreamFailuresAreRpcErrors) {
  struct Case {
    FakeReply reply;
    const char* code;
  };
  std::vector<Case> cases;
  cases.push_back({vorn_test::xai_error_reply(429, "slow down"), "StatusCode.RESOURCE_EXHAUSTED"});
  cases.push_back({FakeReply::sse({"data: not json\n\n"}), "StatusCode.UNAVAILABLE"});
  cases.push_back({FakeReply::sse({"data: {\"choices\": 3}\n\n", "data: [DONE]\n\n"}), "StatusCode.UNAVAILABLE"});
  cases.push_back({FakeReply::sse({"data: {\"error\": {\"code\": 503, \"message\": \"busy\"}}\n\n"}), "StatusCode.UNAVAILABLE"});
  cases.push_back({FakeReply::sse({"data: {\"error\": {\"code\": 400, \"message\": \"bad\"}}\n\n"}), "StatusCode.INVALID_ARGUMENT"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.code);
    XAIFake fake;
    fake.push(std::move(c.reply));
    AsyncClient client(xai_options_for(fake));
    try {
      xai_read_stream(client, xai_request_body());
      ADD_FAILURE() << "no error";
    } catch (const RawProviderError& error) {
      EXPECT_EQ(rpc_code(error), c.code);
    }
  }
}

// image_format base64 is sent to the server as response_format b64_json. The reply comes back as a
// data URL with an image/png prefix, and the server's revised prompt is passed through.
TEST(XAIClient, ImageGenerationAsksForBase64AndGivesADataUrl) {
  XAIFake fake;
  fake.set_image("\x89PNG\r\n\x1a\nabc", "a calm cat");
  AsyncClient client(xai_options_for(fake));
  const Json image = vorn_test::run(
      client.image.sample({{"model", "grok-test-image"}, {"prompt", "a cat"}, {"image_format", "base64"}}));
  EXPECT_EQ(fake.image_requests().at(0).json(),
            (Json{{"model", "grok-test-image"}, {"prompt", "a cat"}, {"response_format", "b64_json"}}));
  EXPECT_EQ(image["base64"], "data:image/png;base64,iVBORw0KGgphYmM=");
  EXPECT_EQ(image["revised_prompt"], "a calm cat");
  // Any image_format other than base64 is refused with invalid_argument.
  EXPECT_THROW(vorn_test::run(client.image.sample({{"model", "m"}, {"prompt", "p"}, {"image_format", "png"}})),
               std::invalid_argument);
}

// Both model kinds expose the server's prompt length under max_prompt_length.
TEST(XAIClient, ModelLookupsReadThePromptLength) {
  XAIFake fake;
  fake.set_prompt_length(256000);
  AsyncClient client(xai_options_for(fake));
  EXPECT_EQ(vorn_test::run(client.models.get_language_model("grok-test"))["max_prompt_length"], 256000);
  EXPECT_EQ(vorn_test::run(client.models.get_image_generation_model("grok-test-image"))["max_prompt_length"], 256000);
  try {
    vorn_test::run(client.models.get_language_model("grok/../other"));
    ADD_FAILURE() << "no error";
  } catch (const RawProviderError& error) {
    EXPECT_EQ(rpc_code(error), "StatusCode.NOT_FOUND");
  }
  // The model name is sent percent-encoded, so its slashes stay inside one path segment and the
  // fake answers NOT_FOUND.
  EXPECT_EQ(fake.server.last_request().path, "/v1/language-models/grok%2F..%2Fother");
}

}  // namespace
}  // namespace provider_clients::xai
