// LangChain messages: their JSON form both ways, and the adding up of streamed AI chunks.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider_clients/langchain/messages.hpp"

namespace provider_clients::langchain {
namespace {

TEST(LangChainMessageJson, EveryKindRoundTripsAndBadShapesAreRefused) {
  AIMessage ai("", Json::array({{{"name", "f"}, {"args", {{"a", 1}}}, {"id", "c1"}, {"type", "tool_call"}}}));
  ai.usage_metadata = Json{{"input_tokens", 1}, {"output_tokens", 2}, {"total_tokens", 3}};
  ai.response_metadata = {{"finish_reason", "tool_calls"}};
  const std::vector<BaseMessage> messages = {SystemMessage("s"), HumanMessage(Json::array({{{"type", "text"}, {"text", "h"}}})),
                                             ai, ToolMessage("out", "c1")};
  for (const BaseMessage& message : messages) {
    const Json json = message;
    EXPECT_EQ(json["type"], to_string(message.type));
    EXPECT_EQ(json.get<BaseMessage>(), message);
  }
  EXPECT_EQ(Json(ToolMessage("out", "c1")), (Json{{"type", "tool"}, {"content", "out"}, {"tool_call_id", "c1"}}));
  for (const Json& bad : {Json{{"type", "robot"}}, Json{{"content", "x"}}, Json{{"type", "ai"}, {"content", 3}},
                          Json{{"type", "ai"}, {"tool_calls", "x"}}}) {
    EXPECT_THROW(bad.get<BaseMessage>(), std::invalid_argument) << bad.dump();
  }
}

TEST(LangChainChunks, AddingUpJoinsTextToolCallPiecesAndUsage) {
  BaseMessage first = AIMessage("Hel", Json::array({{{"index", 0}, {"id", "c1"}, {"name", "get"}, {"args", "{\"a\": "}}}));
  first.usage_metadata = Json{{"input_tokens", 3}, {"output_tokens", 1}, {"input_token_details", {{"cache_read", 1}}}};
  BaseMessage second = AIMessage("lo", Json::array({{{"index", 0}, {"id", ""}, {"name", ""}, {"args", "1}"}},
                                                    {{"index", 1}, {"id", "c2"}, {"name", "put"}, {"args", "{}"}}}));
  second.usage_metadata = Json{{"input_tokens", 0}, {"output_tokens", 4}, {"input_token_details", {{"cache_read", 2}}}};
  second.response_metadata = {{"finish_reason", "stop"}};

  const BaseMessage sum = first + second;
  EXPECT_EQ(sum.content, "Hello");
  EXPECT_EQ(sum.tool_calls, (Json::array({{{"index", 0}, {"id", "c1"}, {"name", "get"}, {"args", "{\"a\": 1}"}},
                                          {{"index", 1}, {"id", "c2"}, {"name", "put"}, {"args", "{}"}}})));
  EXPECT_EQ(*sum.usage_metadata,
            (Json{{"input_tokens", 3}, {"output_tokens", 5}, {"input_token_details", {{"cache_read", 3}}}}));
  EXPECT_EQ(sum.response_metadata, (Json{{"finish_reason", "stop"}}));

  // A text and a list of blocks become one list.
  const BaseMessage mixed = AIMessage("a") + AIMessage(Json::array({{{"type", "text"}, {"text", "b"}}}));
  EXPECT_EQ(mixed.content, (Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}})));
  // Usage on one side only is kept as it is.
  BaseMessage with_usage = AIMessage("");
  with_usage.usage_metadata = Json{{"input_tokens", 2}};
  EXPECT_EQ(*(AIMessage("x") + with_usage).usage_metadata, (Json{{"input_tokens", 2}}));
  EXPECT_FALSE((AIMessage("x") + AIMessage("y")).usage_metadata);
  EXPECT_THROW(AIMessage("x") + HumanMessage("y"), std::invalid_argument);
}

}  // namespace
}  // namespace provider_clients::langchain
