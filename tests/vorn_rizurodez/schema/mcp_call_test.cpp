/*
 * Checks MCPCall, a record of one tool call made to a named server. It covers the record's
 * defaults, its equality, its Python-style text form and its JSON conversion in both directions.
 * An empty JSON object is expected to read back as a default call. A wrongly typed field is
 * expected to raise a ValidationError that names that field.
 */
#include "vorn_rizurodez/schema/mcp.hpp"

#include <gtest/gtest.h>

#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::schema {
namespace {

// Each default call must own its own empty args object, so writing a key into one call's args
// leaves the other call's args untouched.
TEST(MCPCall, DefaultsAreEmptyAndMapsAreNotShared) {
  MCPCall first;
  MCPCall second;
  first.args["query"] = "x";
  EXPECT_EQ(first.id, "");
  EXPECT_EQ(first.server_name, "");
  EXPECT_EQ(first.tool_name, "");
  EXPECT_FALSE(first.output.has_value());
  EXPECT_TRUE(second.args.is_object());
  EXPECT_TRUE(second.args.empty());
}

TEST(MCPCall, EmptyOutputIsNotTheSameAsNoOutput) {
  MCPCall none;
  // An empty-string output counts as a value that is present. It compares unequal to no output,
  // serializes as "" rather than null, and prints quoted instead of as None.
  MCPCall empty{.output = ""};
  EXPECT_NE(none, empty);
  EXPECT_TRUE(Json(none)["output"].is_null());
  EXPECT_EQ(Json(empty)["output"], "");
  EXPECT_EQ(none.to_string(), "MCPCall(id='', server_name='', tool_name='', args={}, output=None)");
  EXPECT_EQ(empty.to_string(), "MCPCall(id='', server_name='', tool_name='', args={}, output='')");
}

TEST(MCPCall, ReprShowsFieldsInOrder) {
  MCPCall call{.id = "mcp_1", .server_name = "docs", .tool_name = "search",
               .args = {{"query", "it's"}, {"limit", 3}}, .output = "done"};
  // A string in args that contains a single quote, such as it's, is printed inside double quotes.
  EXPECT_EQ(call.to_string(),
            "MCPCall(id='mcp_1', server_name='docs', tool_name='search', "
            "args={'query': \"it's\", 'limit': 3}, output='done')");
}

TEST(MCPCall, JsonRoundTripKeepsEveryField) {
  MCPCall call{.id = "mcp_1", .server_name = "docs", .tool_name = "search",
               .args = {{"b", 1}, {"a", 2}}, .output = std::nullopt};
  Json dumped = call;
  // The keys stay in insertion order, b before a, so the JSON form keeps the order given rather
  // than sorting the keys.
  EXPECT_EQ(dumped.dump(), R"({"id":"mcp_1","server_name":"docs","tool_name":"search","args":{"b":1,"a":2},"output":null})");
  EXPECT_EQ(dumped.get<MCPCall>(), call);
  EXPECT_EQ(Json::object().get<MCPCall>(), MCPCall{});
}

TEST(MCPCall, FromJsonRejectsWrongTypes) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"id", 5}}, "id"},
      {{{"tool_name", Json::array()}}, "tool_name"},
      {{{"args", Json::array()}}, "args"},
      {{{"output", 1.5}}, "output"},
  };
  // Each case puts a wrong JSON type into one field. A read that does not throw is recorded as a
  // failure, together with the input that caused it.
  for (const auto& [input, field] : cases) {
    try {
      (void)input.get<MCPCall>();
      ADD_FAILURE() << input.dump();
    } catch (const ValidationError& error) {
      EXPECT_EQ(error.field(), field);
    }
  }
}

}  // namespace
}  // namespace vorn_rizurodez::schema
