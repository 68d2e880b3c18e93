// A finished reply read without its JSON (provider_clients/openai/response_reply.hpp) gives
// the output its JSON gives: replies of the shapes the reader takes, the shapes it leaves to
// the JSON, every one-byte change of a reply, and plain calls through the invoker.

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "output_support.hpp"
#include "provider_clients/common/event_data.hpp"
#include "provider_clients/openai/response_reply.hpp"
#include "support/fake_server.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using provider_clients::openai::ResponseReply;
using provider_clients::openai::read_response_reply;
using schema::LMOutput;
using vorn_test::ReplyStateInvoker;

// Everything the processor makes of a reply (items, usage, finish details), or the error it raises.
std::string reply_outcome(const std::function<LMOutput()>& process) {
  try {
    const LMOutput output = process();
    std::string text;
    for (const auto& item : output.outputs) text += item.to_string() + "\n";
    text += output.token_usage ? output.token_usage->to_string() : "no usage";
    return text + "\n" + output.finish_details.dump();
  } catch (const std::exception& error) {
    return std::string("error ") + typeid(error).name() + ": " + error.what();
  }
}

std::string reply_through_json(const BaseLMInvoker& invoker, std::string_view body) {
  const std::vector<OutputHooks> no_hooks;
  const std::vector<StreamingHooks> no_streaming_hooks;
  OpenAIOutputProcessor processor(invoker, no_hooks, no_streaming_hooks);
  return reply_outcome([&] { return processor._process_standard_output(Json::parse(body)); });
}

// Nothing when the reader leaves the body to the JSON.
std::optional<std::string> reply_through_reader(const BaseLMInvoker& invoker, std::string_view body) {
  ResponseReply reply;
  if (!read_response_reply(body, reply)) return std::nullopt;
  const std::vector<OutputHooks> no_hooks;
  const std::vector<StreamingHooks> no_streaming_hooks;
  OpenAIOutputProcessor processor(invoker, no_hooks, no_streaming_hooks);
  return reply_outcome([&] { return processor._process_read_reply(reply); });
}

// A text answer as the provider sends it, with a refusal part and a part without text.
constexpr std::string_view kTextReply = R"({"id":"resp_1","object":"response","created_at":1741476542,"status":"completed",
"error":null,"incomplete_details":null,"model":"gpt-4.1-2025-04-14","output":[{"type":"message","id":"msg_1",
"status":"completed","role":"assistant","content":[{"type":"output_text","text":"H\u00e9llo, w\u00f6rld \ud83c\udf0d \"q\"",
"annotations":[],"logprobs":[]},{"type":"refusal","refusal":"No.","annotations":7},{"type":"output_text","text":null}]}],
"reasoning":{"effort":null,"summary":null},"temperature":1.0,"text":{"format":{"type":"text"}},"tools":[],"top_p":1.0,
"usage":{"input_tokens":36,"input_tokens_details":{"cached_tokens":4},"output_tokens":87,
"output_tokens_details":{"reasoning_tokens":0},"total_tokens":123},"user":null,"metadata":{}})";

TEST(OpenAIReadReply, TakenRepliesGiveTheOutputOfTheirJson) {
  struct Case {
    std::string name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"text answer", std::string(kTextReply)},
      {"refusal fixture", vorn_test::openai_fixture("responses/refusal.json")},
      {"two messages, one empty",
       R"({"output":[{"type":"message","content":[{"type":"output_text","text":"a"}]},{"content":[],"type":"message"}],"status":null})"},
      {"no output items, incomplete",
       R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[],"usage":{"input_tokens":1,"output_tokens":2}})"},
      {"incomplete details without a reason, usage null", R"({"output":[],"incomplete_details":{},"usage":null})"},
      {"incomplete details of another kind", R"({"output":[],"incomplete_details":"x","status":"completed"})"},
      {"details that are no objects count nothing",
       R"({"output":[],"usage":{"input_tokens":5,"input_tokens_details":[1],"output_tokens_details":"x"}})"},
      {"null counts and a negative one", R"({"output":[],"usage":{"input_tokens":null,"output_tokens":-1}})"},
      {"cache counts above the input total",
       R"({"output":[],"usage":{"input_tokens":1,"output_tokens":0,"input_tokens_details":{"cached_tokens":9}}})"},
      {"whitespace everywhere", " {\n \"output\" : [ { \"type\" : \"message\" , \"content\" : [ { \"text\" : \"x\" , "
                                "\"annotations\" : [ ] } ] } ] , \"usage\" : { } }\r\n"},
  };
  const auto plain = ReplyStateInvoker::make();
  const Json schema = {{"title", "Answer"}, {"type", "object"}, {"properties", {{"answer", {{"type", "string"}}}}}};
  const auto structured = ReplyStateInvoker::make({.response_schema = schema});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto* invoker : {plain.get(), structured.get()}) {
      const std::optional<std::string> read = reply_through_reader(*invoker, c.body);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, reply_through_json(*invoker, c.body));
    }
  }
  // The text answer itself, as a caller sees it.
  ResponseReply reply;
  ASSERT_TRUE(read_response_reply(kTextReply, reply));
  const std::vector<OutputHooks> no_hooks;
  const std::vector<StreamingHooks> no_streaming_hooks;
  const LMOutput output = OpenAIOutputProcessor(*plain, no_hooks, no_streaming_hooks)._process_read_reply(reply);
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"Héllo, wörld 🌍 \"q\"", "No."}));
  EXPECT_EQ(output.token_usage->input_token_details->cached_tokens, 4);
  EXPECT_EQ(output.finish_details.dump(), R"({"status":"completed","incomplete_details":{"reason":null}})");
}

TEST(OpenAIReadReply, OtherShapesAreLeftToTheJson) {
  const std::vector<std::string> bodies = {
      vorn_test::openai_fixture("responses/function_calls.json"),  // items other than messages
      vorn_test::openai_fixture("responses/web_search.json"),      // annotations
      vorn_test::openai_fixture("responses/failed.json").substr(1),  // no object
      R"({"status":"completed"})",                                  // no output
      R"({"output":{}})",
      R"({"output":[{"type":"message"}]})",                        // a message without content
      R"({"output":[{"type":"message","content":[1]}]})",          // a part that is no object
      R"({"output":[{"type":"message","content":[{"text":5}]}]})",
      R"({"output":[{"type":"message","content":[{"type":"refusal","refusal":null}]}]})",
      R"({"output":[{"type":"message","content":[{"text":"a","annotations":{}}]}]})",
      R"({"output":[{"type":"mess\u0061ge","content":[]}]})",      // an escaped type
      R"({"output":[],"usage":{"input_tokens":1.0}})",
      R"({"output":[],"usage":{"input_tokens":"1"}})",
      R"({"output":[],"usage":{"input_tokens":1234567890123456789}})",  // more digits than the strict reader takes
      R"({"output":[],"usage":7})",
      R"({"output":[],"status":1})",
      R"({"output":[],"incomplete_details":{"reason":["x"]}})",
      R"({"output":[],"output":[]})",                               // repeated keys, at any level
      R"({"output":[],"metadata":{"a":1,"a":2}})",
      R"({"output":[],"st\u0061tus":"x"})",                         // an escaped key
      R"({"output":[]} x)",
      R"({"output":[],"x":[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]})",     // deeper than the strict reader goes
  };
  for (const std::string& body : bodies) {
    ResponseReply reply;
    EXPECT_FALSE(read_response_reply(body, reply)) << body;
  }
}

// Every byte of a reply changed to each byte the grammar cares about: whatever the reader
// takes, the strict reader takes too, and the output (or the error) is that of the JSON.
TEST(OpenAIReadReply, EveryOneByteChangeReadsAsItsJsonOrIsLeftToIt) {
  const std::string original(kTextReply);
  const std::string replacements = "\"\\{}[],:0-1.en \x01\xc3\x80";
  const auto invoker = ReplyStateInvoker::make();
  std::size_t taken = 0;
  for (std::size_t at = 0; at < original.size(); ++at) {
    for (const char replacement : replacements) {
      std::string body = original;
      body[at] = replacement;
      const std::optional<std::string> read = reply_through_reader(*invoker, body);
      if (!read) continue;
      ++taken;
      Json strict;
      ASSERT_TRUE(provider_clients::parse_event_data(body, strict)) << body;
      ASSERT_EQ(*read, reply_through_json(*invoker, body)) << body;
    }
  }
  // Most changes inside texts and skipped members still read: the comparison above ran.
  EXPECT_GT(taken, original.size());
}

std::shared_ptr<OpenAILMInvoker> hooked_invoker_on(const vorn_test::FakeServer& server, std::vector<OutputHooks> hooks) {
  OpenAILMInvoker::Options options;
  options.model_name = "gpt-test";
  options.api_key = "sk-test";
  options.base_url = server.url("/v1");
  options.output_hooks = std::move(hooks);
  options.client_config = schema::ClientConfig::create(
      {.lifecycle = schema::ClientLifecycle::PERSISTENT,
       .http_client = std::make_shared<vorn_net::HttpClient>(
           vorn_net::ClientOptions{.lifecycle = vorn_net::Lifecycle::one_shot})});
  return OpenAILMInvoker::create(std::move(options));
}

// Through the invoker: without hooks the reply is read directly; output hooks (which take each
// item's JSON) and replies the reader leaves read it as JSON; a body that is no JSON object is
// the same connection error either way.
TEST(OpenAIReadReply, PlainCallsGiveTheSameOutputWithOrWithoutTheJson) {
  vorn_test::FakeServer server;
  server.on("POST", "/v1/responses", vorn_test::FakeReply::text(std::string(kTextReply), 200, "application/json"));
  std::vector<std::string> hooked_items;
  const OutputHooks hook = [&hooked_items](const Json& item, LMOutput&) { hooked_items.push_back(item.at("id").get<std::string>()); };

  const std::string direct = reply_outcome([&] { return vorn_test::run(hooked_invoker_on(server, {})->invoke("Hi")); });
  const std::string hooked = reply_outcome([&] { return vorn_test::run(hooked_invoker_on(server, {hook})->invoke("Hi")); });
  EXPECT_EQ(direct, hooked);
  EXPECT_EQ(direct, reply_through_json(*ReplyStateInvoker::make(), kTextReply));
  EXPECT_EQ(hooked_items, (std::vector<std::string>{"msg_1"}));

  vorn_test::FakeServer garbled;
  garbled.on("POST", "/v1/responses", vorn_test::FakeReply::text("{\"output\": [", 200, "application/json"));
  try {
    vorn_test::run(hooked_invoker_on(garbled, {})->invoke("Hi"));
    FAIL() << "no error";
  } catch (const exceptions::APIConnectionError& error) {
    EXPECT_NE(error.verbose().find("The reply is not a JSON object."), std::string::npos) << error.verbose();
  }
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
