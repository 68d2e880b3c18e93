// The built-in chat model's translation between LangChain messages and Chat Completions
// shapes, its settings, and the default query forms of the embeddings interface.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider_clients/langchain/builtin_models.hpp"
#include "support/run_coroutine.hpp"
#include "support/scripted_langchain.hpp"

namespace provider_clients::langchain {
namespace {

TEST(ChatOpenAISettings, ClientSettingsAreKeptApartFromRequestDefaults) {
  ChatOpenAI chat(Json{{"model", "gpt-x"}, {"api_key", "secret"}, {"base_url", "http://h/v1"}, {"timeout", 5.0},
                       {"max_retries", 0}, {"temperature", 0.3}, {"model_kwargs", {{"seed", 7}}}});
  EXPECT_EQ(chat.model_dump(), (Json{{"model_name", "gpt-x"}, {"base_url", "http://h/v1"}, {"timeout", 5.0},
                                     {"max_retries", 0}, {"temperature", 0.3}, {"seed", 7}}));
  const Json request = chat.build_request({HumanMessage("Hi")}, Json{{"temperature", 0.9}, {"stream_usage", true}});
  EXPECT_EQ(request, (Json{{"model", "gpt-x"}, {"messages", {{{"role", "user"}, {"content", "Hi"}}}}, {"temperature", 0.9},
                           {"seed", 7}}));
  for (const Json& bad : {Json{{"api_key", "k"}}, Json{{"model", 3}}, Json{{"model", "m"}, {"timeout", "soon"}},
                          Json{{"model", "m"}, {"model_kwargs", "x"}}}) {
    EXPECT_THROW(ChatOpenAI{bad}, std::invalid_argument) << bad.dump();
  }
}

TEST(ChatOpenAIShapes, MessagesAndRepliesTranslateBothWays) {
  const std::vector<BaseMessage> messages = {
      SystemMessage("s"), AIMessage("", Json::array({{{"type", "tool_call"}, {"id", "c1"}, {"name", "f"}, {"args", {{"a", 1}}}}})),
      ToolMessage("out", "c1")};
  EXPECT_EQ(to_openai_messages(messages),
            (Json::array({{{"role", "system"}, {"content", "s"}},
                          {{"role", "assistant"},
                           {"content", nullptr},
                           {"tool_calls", {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{\"a\":1}"}}}}}}},
                          {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "out"}}})));

  const Json completion = {{"id", "r1"},
                           {"model", "gpt-x"},
                           {"choices",
                            {{{"index", 0},
                              {"message",
                               {{"role", "assistant"},
                                {"content", nullptr},
                                {"tool_calls",
                                 {{{"id", "c9"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{\"b\": 2}"}}}}}}}},
                              {"finish_reason", "tool_calls"}}}},
                           {"usage", {{"prompt_tokens", 4}, {"completion_tokens", 2}, {"total_tokens", 6},
                                      {"completion_tokens_details", {{"reasoning_tokens", 1}}}}}};
  const BaseMessage reply = ai_message_from_completion(completion);
  EXPECT_EQ(reply.content, "");
  EXPECT_EQ(reply.tool_calls, (Json::array({{{"name", "f"}, {"args", {{"b", 2}}}, {"id", "c9"}, {"type", "tool_call"}}})));
  EXPECT_EQ(*reply.usage_metadata, (Json{{"input_tokens", 4}, {"output_tokens", 2}, {"total_tokens", 6},
                                         {"output_token_details", {{"reasoning", 1}}}}));
  EXPECT_EQ(reply.response_metadata["finish_reason"], "tool_calls");
  // No usage member: no usage metadata.
  EXPECT_FALSE(ai_message_from_completion({{"choices", {{{"message", {{"content", "x"}}}}}}}).usage_metadata);
}

TEST(EmbeddingsInterface, QueryFormsTakeTheFirstVectorOfTheOneTextList) {
  vorn_test::ScriptedEmbeddings embeddings;
  EXPECT_EQ(vorn_test::run(embeddings.aembed_query("abc", Json{{"k", 1}})), (Vector{0, 3}));
  EXPECT_EQ(embeddings.embed_query("abcd", Json::object()), (Vector{0, 4}));
  EXPECT_EQ(embeddings.embed_documents({"a", "bb"}, Json::object()), (std::vector<Vector>{{0, 1}, {1, 2}}));
  ASSERT_EQ(embeddings.calls.size(), 3u);
  EXPECT_EQ(embeddings.calls[0].kwargs, (Json{{"k", 1}}));
  embeddings.reply = std::vector<Vector>{};
  EXPECT_THROW(embeddings.embed_query("x", Json::object()), std::out_of_range);
}

}  // namespace
}  // namespace provider_clients::langchain
