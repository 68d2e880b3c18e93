// Complete replies read by a real invoker from the loopback fake: per-choice items, refusal,
// structured output, usage (invalid usage marked, never fatal), embedded errors, and the
// decoding of tool-call arguments that an endpoint sent as JSON text.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fixture.hpp"
#include "support/chat_completions_lm_invoker_test_peer.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"
#include "vorn_rizurodez/lm_invoker/deepseek_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/openrouter_lm_invoker.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using Peer = vorn_test::ChatCompletionsLMInvokerTestPeer;
using schema::LMOutput;
using vorn_test::assistant_message;
using vorn_test::chat_completion;
using vorn_test::chat_tool_call;
using vorn_test::ChatCompletionsFake;
using vorn_test::usage;

// The first choice has both reasoning_content and reasoning; only reasoning_content ("r1") is
// read. The second has an empty reasoning_content, so its reasoning ("r2") is used instead. The
// items come out in choice order: thinking, text, thinking, tool call.
TEST(ChatCompletionsOutput, ChoicesGiveThinkingTextAndToolCallsInOrder) {
  ChatCompletionsFake fake;
  fake.reply(chat_completion(
      std::vector<Json>{assistant_message("First.", {{"reasoning_content", "r1"}, {"reasoning", "ignored"}}),
                        assistant_message(nullptr, {{"reasoning_content", ""},
                                                    {"reasoning", "r2"},
                                                    {"tool_calls", {chat_tool_call("c1", "get_weather", R"({"city": "Oslo"})")}}})},
      usage(100, 20, {{"prompt_tokens_details", {{"cached_tokens", 30}}}}), {{"provider", "Groq"}}));
  // thinking = true makes the invoker read reasoning fields; the weather tool lets the tool call
  // be matched to a declared schema.
  auto invoker = vorn_test::generic_invoker(fake, {.tools = {vorn_test::weather_tool()}, .thinking = true});
  const LMOutput output = vorn_test::run(invoker->invoke("Hi"));

  ASSERT_EQ(output.outputs.size(), 4u);
  EXPECT_EQ(output.thinkings()[0].thinking, "r1");
  EXPECT_EQ(output.texts(), std::vector<std::string>{"First."});
  EXPECT_EQ(output.thinkings()[1].thinking, "r2");
  EXPECT_EQ(output.outputs[3].type, "tool_call");
  EXPECT_EQ(output.tool_calls()[0].args, (Json{{"city", "Oslo"}}));
  EXPECT_EQ(output.finish_details, (Json{{"finish_reason", "stop"}}));
  // The top-level "provider" field of the completion lands in the output metadata.
  EXPECT_EQ(output.metadata["provider"], "Groq");
  ASSERT_TRUE(output.token_usage);
  EXPECT_EQ(output.token_usage->input_tokens, 100);
  EXPECT_EQ(output.token_usage->input_token_details->cached_tokens, 30);
  // Uncached tokens are derived as prompt minus cached: 100 - 30 = 70.
  EXPECT_EQ(output.token_usage->input_token_details->uncached_tokens, 70);
  const Json sent = fake.last_body();
  EXPECT_EQ(sent["model"], "test-model");
  // A plain call says so: the body opens with the model, the messages and "stream": false.
  std::vector<std::string> keys;
  // Keys are collected in the order items() yields them, so the check below tests the order of the
  // sent body.
  for (const auto& [key, value] : sent.items()) keys.push_back(key);
  ASSERT_GE(keys.size(), 3U);
  EXPECT_EQ((std::vector<std::string>(keys.begin(), keys.begin() + 3)), (std::vector<std::string>{"model", "messages", "stream"}));
  EXPECT_EQ(sent["stream"], false);
}

// A refusal replaces the content as the text. Structured output is read from a fenced block
// despite a trailing comma. Empty content produces no output items at all.
TEST(ChatCompletionsOutput, RefusalStructuredOutputAndEmptyContent) {
  ChatCompletionsFake fake;
  auto plain = vorn_test::generic_invoker(fake);
  fake.reply(chat_completion(assistant_message("ignored", {{"refusal", "I can't."}})));
  EXPECT_EQ(vorn_test::run(plain->invoke("Hi")).texts(), std::vector<std::string>{"I can't."});

  const Json schema = {{"title", "P"}, {"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}};
  auto structured = vorn_test::generic_invoker(fake, {.response_schema = schema});
  // The expected result {"name": "Ann"} is read from inside the ```json fence, trailing comma
  // included.
  fake.reply(chat_completion(assistant_message("```json\n{\"name\": \"Ann\",}\n```")));
  const LMOutput output = vorn_test::run(structured->invoke("Who?"));
  ASSERT_EQ(output.structured_outputs().size(), 1u);
  EXPECT_EQ(std::get<Json>(output.structured_outputs()[0]), (Json{{"name", "Ann"}}));

  fake.reply(chat_completion(assistant_message("")));
  EXPECT_TRUE(vorn_test::run(plain->invoke("Hi")).outputs.empty());
}

// The 80 cached plus 30 cache-write tokens exceed the 100 prompt tokens. token_usage is therefore
// dropped and the metadata marks the usage invalid with a reason, while the text and the is_byok
// field are still returned.
TEST(ChatCompletionsOutput, UsageThatDoesNotAddUpIsMarkedInvalidAndTheAnswerKept) {
  ChatCompletionsFake fake;
  auto generic = vorn_test::generic_invoker(fake);
  fake.reply(chat_completion(assistant_message("ok"),
                             usage(100, 20, {{"prompt_tokens_details", {{"cached_tokens", 80}, {"cache_write_tokens", 30}}},
                                             {"is_byok", false}})));
  LMOutput output = vorn_test::run(generic->invoke("Hi"));
  EXPECT_EQ(output.text(), "ok");
  EXPECT_FALSE(output.token_usage);
  EXPECT_EQ(output.metadata["vorn.usage.status"], "invalid");
  EXPECT_TRUE(output.metadata.contains("vorn.usage.invalid_reason"));
  EXPECT_EQ(output.metadata["is_byok"], false);

  // DeepSeek reads its own cache-hit count, and marks bad counts the same way.
  vorn_test::SecureEndpoint endpoint("api.deepseek.com", "/v1");
  auto deepseek = DeepSeekLMInvoker::create({.model_name = "deepseek-chat", .api_key = "k", .client_config = endpoint.client_config()});
  // DeepSeek takes its cached count from prompt_cache_hit_tokens, here 4 of 10.
  endpoint.fake.reply(chat_completion(assistant_message("ok"), usage(10, 5, {{"prompt_cache_hit_tokens", 4}})));
  output = vorn_test::run(deepseek->invoke("Hi"));
  ASSERT_TRUE(output.token_usage);
  EXPECT_EQ(output.token_usage->input_token_details->cached_tokens, 4);
  endpoint.fake.reply(chat_completion(assistant_message("ok"),
                                      usage(10, 5, {{"completion_tokens_details", {{"reasoning_tokens", 9}}}})));
  output = vorn_test::run(deepseek->invoke("Hi"));
  EXPECT_EQ(output.text(), "ok");
  EXPECT_FALSE(output.token_usage);
  EXPECT_EQ(output.metadata["vorn.usage.status"], "invalid");
}

// Through the test peer, standard_output is called on a parsed body with no network involved. An
// error object with a message raises RawProviderError, with the code as status_code and the object
// as body. An empty error object or a string error is not raised.
TEST(ChatCompletionsOutput, AnEmbeddedErrorIsRaisedForTheTranslation) {
  auto invoker = OpenAIChatCompletionsLMInvoker::create({.model_name = "m", .api_key = "k", .base_url = "http://x/v1"});
  try {
    Peer::standard_output(*invoker, {{"error", {{"message", "Upstream overloaded"}, {"code", 429}}}, {"choices", Json::array()}});
    ADD_FAILURE() << "no error";
  } catch (const exceptions::RawProviderError& error) {
    EXPECT_EQ(std::string(error.what()), "Upstream overloaded");
    EXPECT_EQ(error.attributes()["status_code"], 429);
    EXPECT_EQ(error.attributes()["body"]["message"], "Upstream overloaded");
  }
  EXPECT_NO_THROW(Peer::standard_output(*invoker, {{"error", Json::object()}, {"choices", Json::array()}}));
  EXPECT_NO_THROW(Peer::standard_output(*invoker, {{"error", "text"}}));
}

// Argument values arrive as JSON text. A value is decoded only where the tool schema types it as
// an object or array, or as an anyOf offering one. String-typed, undeclared and unparsable values
// stay as the original text.
TEST(ChatCompletionsOutput, ArgumentsSentAsJsonTextAreDecodedOnlyWhereTheSchemaDeclaresAStructure) {
  ChatCompletionsFake fake;
  auto invoker = vorn_test::generic_invoker(fake, {.tools = {vorn_test::weather_tool()}});
  const Json args = {{"city", "{\"a\": 1}"},       // string-typed: stays text
                     {"options", "{\"units\": \"C\"}"},  // object: decoded
                     {"days", "[1, 2]"},            // array: decoded
                     {"note", "[1, 2]"},            // a type list holding "string": stays text
                     {"filter", "{\"x\": true}"},   // anyOf object | null: decoded
                     {"extra", "42"},               // undeclared: stays text
                     {"broken", "{"}};
  fake.reply(chat_completion(assistant_message(nullptr, {{"tool_calls", {chat_tool_call("c1", "get_weather", args.dump())}}})));
  const auto calls = vorn_test::run(invoker->invoke("Hi")).tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (Json{{"city", "{\"a\": 1}"},
                                 {"options", {{"units", "C"}}},
                                 {"days", {1, 2}},
                                 {"note", "[1, 2]"},
                                 {"filter", {{"x", true}}},
                                 {"extra", "42"},
                                 {"broken", "{"}}));
  // A type list that contains "string" counts as string-typed, while a schema with no type does
  // not.
  EXPECT_TRUE(Peer::is_string_typed({{"type", {"string", "null"}}}));
  EXPECT_FALSE(Peer::is_string_typed(Json::object()));
}

// Truncated JSON, a JSON array instead of an object, and an empty function name each make invoke
// throw InvokerRuntimeError rather than return a partial call.
TEST(ChatCompletionsOutput, MalformedToolCallsAreTypedErrors) {
  ChatCompletionsFake fake;
  auto invoker = vorn_test::generic_invoker(fake, {.tools = {vorn_test::weather_tool()}});
  for (const Json& call : {chat_tool_call("c1", "get_weather", "{\"city\": "), chat_tool_call("c1", "get_weather", "[1]"),
                           chat_tool_call("c1", "", "{}")}) {
    SCOPED_TRACE(call.dump());
    fake.reply(chat_completion(assistant_message(nullptr, {{"tool_calls", {call}}})));
    EXPECT_THROW(vorn_test::run(invoker->invoke("Hi")), exceptions::InvokerRuntimeError);
  }
}

// Annotations from both choices become three citations placed after both text items. The one
// without a type has null content, and each citation keeps the raw annotation as metadata.
TEST(ChatCompletionsOutput, OpenRouterAnnotationsBecomeCitationsAfterEveryOtherItem) {
  vorn_test::SecureEndpoint endpoint("openrouter.ai", "/api/v1");
  auto invoker = OpenRouterLMInvoker::create({.model_name = "a/b", .api_key = "k", .client_config = endpoint.client_config()});
  const Json annotation = {{"type", "url_citation"}, {"url_citation", {{"url", "https://example.com"}}}};
  endpoint.fake.reply(chat_completion(std::vector<Json>{assistant_message("One", {{"annotations", {annotation, {{"x", 1}}}}}),
                                                        assistant_message("Two", {{"annotations", {annotation}}})}));
  const LMOutput output = vorn_test::run(invoker->invoke("Search"));
  const auto citations = output.citations();
  ASSERT_EQ(citations.size(), 3u);
  EXPECT_EQ(citations[0].content, "url_citation");
  EXPECT_EQ(citations[0].metadata, annotation);
  EXPECT_TRUE(citations[1].content.is_null());
  EXPECT_EQ(output.outputs.back().type, "citation");
  EXPECT_EQ(output.outputs.front().type, "text");
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
