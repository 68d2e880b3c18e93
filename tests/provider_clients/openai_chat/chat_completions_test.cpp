// The Chat Completions interface of the OpenAI client against a loopback endpoint: the body
// as sent ("extra_body" merged at the top level), streams read to "[DONE]" or found cut,
// failures named as the OpenAI library names them, and which key goes to which endpoint.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "provider_clients/openai/async_openai.hpp"
#include "provider_clients/common/event_data.hpp"
#include "support/chat_completions_fake.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace provider_clients::openai {
namespace {

using vorn_rizurodez::exceptions::RawProviderError;
using vorn_test::ChatCompletionsFake;
using vorn_test::FakeReply;

// Points the client at the fake's base URL. key defaults to "sk-chat-key"; passing std::nullopt
// leaves the client without a key, which the last test uses to check that no header is sent.
OpenAIClientOptions options_for(const ChatCompletionsFake& fake, std::optional<std::string> key = "sk-chat-key") {
  OpenAIClientOptions options;
  options.api_key = std::move(key);
  options.base_url = fake.base_url();
  options.http_client =
      std::make_shared<vorn_net::HttpClient>(vorn_net::ClientOptions{.lifecycle = vorn_net::Lifecycle::one_shot});
  return options;
}

// Opens a stream and collects every chunk until next() yields nothing. It then writes through
// saw_done whether the "[DONE]" sentinel arrived, so saw_done must point at a live bool.
boost::asio::awaitable<std::vector<Json>> read_all(AsyncOpenAI& client, Json body, bool* saw_done) {
  auto chunks = co_await client.chat.completions.create_stream(std::move(body));
  std::vector<Json> read;
  while (auto chunk = co_await chunks.next()) read.push_back(std::move(*chunk));
  *saw_done = chunks.saw_done();
  co_return read;
}

TEST(ChatCompletionsClient, APlainCallMergesExtraBodyAtTheTopLevelAndSendsTheKey) {
  ChatCompletionsFake fake;
  fake.reply(vorn_test::chat_completion(vorn_test::assistant_message("Hi!")));
  AsyncOpenAI client(options_for(fake));
  // extra_body's members are merged into the top level and replace same-named keys. Here "enabled"
  // becomes "disabled" and provider is added. Neither extra_body nor stream is sent.
  const Json body = {{"model", "m"},
                     {"messages", Json::array({{{"role", "user"}, {"content", "Hi"}}})},
                     {"thinking", {{"type", "enabled"}}},
                     {"extra_body", {{"thinking", {{"type", "disabled"}}}, {"provider", {{"order", {"a"}}}}}}};

  const Json completion = vorn_test::run(client.chat.completions.create(body));

  EXPECT_EQ(completion["choices"][0]["message"]["content"], "Hi!");
  const auto request = fake.last_request();
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-chat-key");
  const Json sent = request.json();
  EXPECT_FALSE(sent.contains("extra_body"));
  EXPECT_FALSE(sent.contains("stream"));
  EXPECT_EQ(sent["thinking"], (Json{{"type", "disabled"}}));  // extra_body wins, as the keyword does
  EXPECT_EQ(sent["provider"]["order"], Json::array({"a"}));
}

// Chunks are read into one reused value: each read must equal a fresh parse, whatever the
// previous chunk's shape was.
TEST(ChatCompletionsClient, ReusingReadsEqualFreshParsesAcrossChangingShapes) {
  // The documents change shape from one to the next: fields missing or added, different types
  // under one key, negative and exponent numbers, and escapes beside raw non-ASCII. A stale member
  // left from a previous read would show up as a mismatch.
  const std::vector<std::string> documents = {
      R"({"id": "a", "choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}}], "usage": null})",
      R"({"id": "a", "choices": [{"index": 0, "delta": {"content": "H\u00e9 🌍"}}], "usage": null})",
      R"({"id": "a", "choices": [{"index": 0, "delta": {"content": "x"}}, {"index": 1, "delta": {}}]})",
      R"({"id": 7, "choices": [], "usage": {"prompt_tokens": 3, "completion_tokens": -2}, "extra": [1, [2, {"a": true}]]})",
      R"({"choices": "text", "id": "b"})",
      R"({"id": "b", "choices": [{"index": 0, "delta": {"tool_calls": [{"index": 1, "function": {"arguments": "{\"a\""}}]}}]})",
      R"({})",
      R"({"id": "c", "choices": [{"delta": {"content": "y"}, "index": 0}]})",
      R"({"id": "c", "logprob": -1.5e-3, "choices": []})",
  };
  Json reused;
  for (const auto& document : documents) {
    SCOPED_TRACE(document);
    ASSERT_TRUE(parse_event_data_reusing(document, reused));
    EXPECT_EQ(reused, Json::parse(document));
    EXPECT_EQ(reused.dump(), Json::parse(document).dump());  // member order too
  }
  // What the strict reader leaves to the general parser is refused in this form as well.
  for (std::string_view refused : {R"({"a": 1, "a": 2})", R"({"a": 1e999})", R"([1])", R"({"a": )"}) {
    // Every refusal starts from an already filled value, so the reader is tested on reused
    // storage.
    Json target = Json::parse(documents[0]);
    EXPECT_FALSE(parse_event_data_reusing(refused, target)) << refused;
  }
}

TEST(ChatCompletionsClient, BadBodiesAreRefusedBeforeAnythingIsSent) {
  ChatCompletionsFake fake;
  AsyncOpenAI client(options_for(fake));
  // A non-object body, a non-object extra_body and stream:true are each refused with
  // std::invalid_argument.
  EXPECT_THROW(vorn_test::run(client.chat.completions.create(Json::array())), std::invalid_argument);
  EXPECT_THROW(vorn_test::run(client.chat.completions.create({{"extra_body", "x"}})), std::invalid_argument);
  EXPECT_THROW(vorn_test::run(client.chat.completions.create({{"stream", true}})), std::invalid_argument);
  EXPECT_TRUE(fake.requests().empty());
}

TEST(ChatCompletionsClient, AStreamIsReadToDoneWhateverTheSplitOfItsBytes) {
  const std::vector<Json> chunks = {vorn_test::chat_chunk({{"role", "assistant"}, {"content", "Hé"}}),
                                    vorn_test::chat_chunk({{"content", "llo 🌍"}}, "stop"),
                                    vorn_test::usage_chunk(vorn_test::usage(5, 2))};
  // For every piece size handed to the fake, the same three chunks come out in order and the
  // sentinel is seen.
  for (std::size_t piece_size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{13}}) {
    SCOPED_TRACE(piece_size);
    ChatCompletionsFake fake;
    fake.stream(chunks, {.piece_size = piece_size});
    AsyncOpenAI client(options_for(fake));
    bool saw_done = false;
    const auto read = vorn_test::run(read_all(client, {{"model", "m"}, {"messages", Json::array()}}, &saw_done));
    EXPECT_EQ(read, chunks);
    EXPECT_TRUE(saw_done);
    // The client adds stream:true itself and asks for text/event-stream.
    EXPECT_EQ(fake.last_body()["stream"], true);
    EXPECT_EQ(fake.last_request().header("accept"), "text/event-stream");
  }
}

// Reads two streams one after the other on one client and returns the total number of chunks
// handed out.
boost::asio::awaitable<std::size_t> read_two_streams(AsyncOpenAI& client) {
  bool saw_done = false;
  const Json body = {{"model", "m"}};
  const auto first = co_await read_all(client, body, &saw_done);
  const auto second = co_await read_all(client, body, &saw_done);
  co_return first.size() + second.size();
}

TEST(ChatCompletionsClient, NothingAfterDoneIsHandedOutAndTheConnectionServesTheNextCall) {
  ChatCompletionsFake fake;
  // Each reply holds a chunk, then "[DONE]", then a late chunk. A total of 2 across two calls
  // means each stream stops at the sentinel.
  fake.script(FakeReply::sse({"data: " + vorn_test::chat_chunk({{"content", "a"}}).dump() + "\n\n", "data: [DONE]\n\n",
                              "data: " + vorn_test::chat_chunk({{"content", "late"}}).dump() + "\n\n"}),
              true);
  OpenAIClientOptions options = options_for(fake);
  // The default HttpClient pools connections, so a reply's leftover bytes after "[DONE]" must not
  // spoil the connection for the second call.
  options.http_client = std::make_shared<vorn_net::HttpClient>();  // keep-alive pool
  AsyncOpenAI client(std::move(options));
  EXPECT_EQ(vorn_test::run(read_two_streams(client)), 2u);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both requests travelled on one connection.
  EXPECT_EQ(requests[0].connection, requests[1].connection);
}

TEST(ChatCompletionsClient, AStreamCutBeforeDoneEndsWithoutTheSentinel) {
  ChatCompletionsFake fake;
  fake.stream({vorn_test::chat_chunk({{"content", "partial"}})}, {.done = false});
  AsyncOpenAI client(options_for(fake));
  // saw_done starts true, so the false afterwards must be written by the stream. The stream ends
  // after its one chunk without raising.
  bool saw_done = true;
  const auto read = vorn_test::run(read_all(client, {{"model", "m"}}, &saw_done));
  EXPECT_EQ(read.size(), 1u);
  EXPECT_FALSE(saw_done);
}

TEST(ChatCompletionsClient, FailuresCarryTheOpenAILibraryNames) {
  struct Case {
    std::string name;
    FakeReply reply;
    bool streamed;
    std::string type_name;
  };
  std::vector<Case> cases;
  cases.push_back({"rate limit", FakeReply::json({{"error", {{"message", "slow down"}}}}, 429), false,
                   "openai.RateLimitError"});
  cases.push_back({"bad request on a stream", FakeReply::json({{"error", {{"message", "bad"}}}}, 400), true,
                   "openai.BadRequestError"});
  cases.push_back({"server error", FakeReply::text("oops", 503), false, "openai.InternalServerError"});
  // A chunk that is a JSON array, a chunk of broken JSON, and a JSON reply to a streamed request
  // all become openai.APIConnectionError.
  cases.push_back({"chunk that is no JSON object", FakeReply::sse({"data: [1, 2]\n\n"}), true,
                   "openai.APIConnectionError"});
  cases.push_back({"malformed chunk", FakeReply::sse({"data: {\"choices\": [\n\n"}), true, "openai.APIConnectionError"});
  cases.push_back({"a stream asked, JSON answered", FakeReply::json({{"id", "x"}}), true, "openai.APIConnectionError"});
  for (auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    ChatCompletionsFake fake;
    fake.script(std::move(test_case.reply), test_case.streamed);
    AsyncOpenAI client(options_for(fake));
    bool saw_done = false;
    try {
      if (test_case.streamed) {
        vorn_test::run(read_all(client, {{"model", "m"}}, &saw_done));
      } else {
        vorn_test::run(client.chat.completions.create({{"model", "m"}}));
      }
      // Reached only when the call returned without raising.
      ADD_FAILURE() << "no error";
    } catch (const RawProviderError& error) {
      EXPECT_EQ(error.type_name(), test_case.type_name);
      // The key must not appear in any error text.
      EXPECT_EQ(std::string(error.what()).find("sk-chat-key"), std::string::npos);
    }
  }
}

TEST(ChatCompletionsClient, TheOpenAIKeyFromTheEnvironmentGoesOnlyToOpenAIsOwnEndpoint) {
  // The default endpoint is reached through the fake by its host name only in the first two
  // rows: the check is on the base URL text, the fake's URL stands in for the others.
  vorn_test::ScopedEnv key("OPENAI_API_KEY", "sk-from-environment");
  ChatCompletionsFake fake;
  struct Case {
    std::string base_url;
    bool reads_environment;
  };
  const std::vector<Case> cases = {
      {"https://api.openai.com/v1", true},
      {"https://api.openai.com/v1//", true},
      {"https://API.openai.com/v1", false},
      {"https://api.openai.com/v1/proxy", false},
      {"https://api.groq.com/openai/v1", false},
      {"https://openrouter.ai/api/v1", false},
      {fake.base_url(), false},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.base_url);
    OpenAIClientOptions options;
    options.base_url = test_case.base_url;
    AsyncOpenAI client(std::move(options));
    EXPECT_EQ(client.has_api_key(), test_case.reads_environment);
  }
  // And on the wire: no Authorization header reaches a third-party endpoint.
  fake.reply(vorn_test::chat_completion(vorn_test::assistant_message("ok")));
  // A client built with no key and pointed at the fake sends its request with no Authorization
  // header at all.
  AsyncOpenAI client(options_for(fake, std::nullopt));
  vorn_test::run(client.chat.completions.create({{"model", "m"}}));
  EXPECT_FALSE(fake.last_request().header("authorization").has_value());
}

}  // namespace
}  // namespace provider_clients::openai
