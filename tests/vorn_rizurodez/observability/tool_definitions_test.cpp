/*
 * Tests how the span attribute setter writes the gen_ai.tool.definitions attribute. record runs
 * set_tool_definitions with a context built from the given flags, and captured gives a
 * configuration with only tool definitions on and a chosen byte limit. Function tools are written
 * first with name, parameters and description, then native tools reduced to type and name. A
 * definition that cannot be serialized or is over the limit is skipped with a warning naming it,
 * while a list that fits no limit as a whole is dropped with an error log.
 */
#include <gtest/gtest.h>

#include "trace_test_support.hpp"
#include "vorn_rizurodez/observability/lm_trace_content.hpp"

namespace observability = vorn_rizurodez::observability;
namespace schema = vorn_rizurodez::schema;
using observability::LMSpanAttributeSetter;
using observability::LMTraceContentConfig;
using observability::LMTraceContext;
using schema::NativeTool;
using vorn_core::Tool;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kToolDefinitions = "gen_ai.tool.definitions";
constexpr std::string_view kTooLarge =
    "Serialized trace content exceeds the configured attribute size limit. Reduce the content size or raise the "
    "size limit, then retry.";

// The schema defaults to an empty object, which is written as empty parameters.
Tool function_tool(std::string name, std::optional<std::string> description, Json schema = Json::object()) {
  return Tool{.name = std::move(name), .description = std::move(description), .input_schema = std::move(schema)};
}

struct ToolDefinitions : ::testing::Test {
  trace_test::RecordedLog log;
  LMSpanAttributeSetter setter{log.logger};
  trace_test::RecordedSpan recorded;

  otel::Attributes record(const LMTraceContentConfig& config, const std::vector<Tool>& tools,
                          const std::vector<NativeTool>& native_tools = {}) {
    setter.set_tool_definitions(*recorded.span, LMTraceContext({}, config), tools, native_tools);
    return recorded.finish();
  }
  // Only tool_definitions is on, so any attribute written comes from this flag.
  static LMTraceContentConfig captured(std::int64_t max_attribute_bytes = observability::DEFAULT_MAX_ATTRIBUTE_BYTES) {
    LMTraceContentConfig config;
    config.tool_definitions = true;
    config.max_attribute_bytes = max_attribute_bytes;
    return config;
  }
};

TEST_F(ToolDefinitions, FunctionToolsThenNativeToolsInCanonicalForm) {
  Json schema = Json::parse(R"({"type":"object","properties":{"city":{"type":"string","description":"Zürich"}},)"
                            R"("required":["city"]})");
  // Non-ASCII text in names and descriptions is written as is, not escaped.
  std::vector<Tool> tools = {function_tool("get_weather", "Wetter für eine Stadt", schema),
                             function_tool("no_description", std::nullopt),
                             function_tool("empty_description", "")};
  std::vector<NativeTool> native_tools = {
      NativeTool::web_search({{"search_context_size", "high"}}),
      NativeTool::mcp_connector("connector_drive", "drive", vorn_core::SecretString("sk-secret-token")),
      NativeTool::mcp_server("https://mcp.example.com/private", "docs")};
  auto attributes = record(captured(), tools, native_tools);
  // A nullopt description leaves the key out, while an empty one is kept; native tools show only
  // type and name, so their options, token and server address never reach the span.
  EXPECT_EQ(std::get<std::string>(attributes.at(kToolDefinitions)),
            R"([{"type":"function","name":"get_weather","parameters":{"type":"object","properties":)"
            R"({"city":{"type":"string","description":"Zürich"}},"required":["city"]},)"
            R"("description":"Wetter für eine Stadt"},)"
            R"({"type":"function","name":"no_description","parameters":{}},)"
            R"({"type":"function","name":"empty_description","parameters":{},"description":""},)"
            R"({"type":"web_search","name":"web_search"},)"
            R"({"type":"mcp_connector","name":"mcp_connector"},)"
            R"({"type":"mcp_server","name":"mcp_server"}])");
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ToolDefinitions, NothingWrittenWhenOffOrWhenThereAreNoTools) {
  LMTraceContentConfig everything_else;
  everything_else.system_instructions = true;
  everything_else.input_text = true;
  everything_else.output_text = true;
  // Other flags on, tool definitions off: nothing is written for any tool.
  EXPECT_TRUE(record(everything_else, {function_tool("f", "d")}, {NativeTool::web_search()}).empty());

  trace_test::RecordedSpan empty;
  // Flag on but both lists empty: no attribute and no log.
  setter.set_tool_definitions(*empty.span, LMTraceContext({}, captured()), {}, {});
  EXPECT_TRUE(empty.finish().empty());
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ToolDefinitions, ADefinitionWithNoJsonFormIsSkippedByNameAndTheOthersKept) {
  // The binary value has no JSON text form, so serializing any schema holding it fails.
  Json unwritable = {{"type", "object"}, {"default", Json::binary({0xde, 0xad})}};
  auto attributes = record(captured(), {function_tool("broken", "x", unwritable), function_tool("", std::nullopt, unwritable),
                                        function_tool("fine", std::nullopt)});
  EXPECT_EQ(std::get<std::string>(attributes.at(kToolDefinitions)),
            R"([{"type":"function","name":"fine","parameters":{}}])");
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].rfind("warning|Skipping tool definition 'broken': ", 0), 0u) << records[0];
  // A tool with an empty name is named 'tool' in the warning; the valid tool after both is still
  // written.
  EXPECT_EQ(records[1].rfind("warning|Skipping tool definition 'tool': ", 0), 0u) << records[1];
}

// The limit applies to each definition and again to the written list, which adds two bracket
// bytes. At size + 2 the list fits exactly; at size + 1 or size the definition fits but the list
// does not, so nothing is written and an error is logged; at size - 1 the definition itself is
// over, so it alone is skipped with a warning and the empty list logs nothing more.
TEST_F(ToolDefinitions, ByteLimitOnEachDefinitionAndOnTheWholeList) {
  const std::string definition = R"({"type":"function","name":"ab","parameters":{}})";
  const auto size = static_cast<std::int64_t>(definition.size());
  // A list that fails as a whole is logged at error level, unlike per-definition warnings.
  const std::string list_failed = "error|Failed to serialize optional LM trace content for gen_ai.tool.definitions.\n";
  struct Case {
    std::string name;
    std::int64_t limit;
    bool written;
    std::string log_prefix;  // empty: nothing logged
  };
  const Case cases[] = {
      {"list exactly at the limit", size + 2, true, ""},
      {"definition fits, its list does not", size + 1, false, list_failed},
      {"definition exactly at the limit", size, false, list_failed},
      {"definition one byte over", size - 1, false,
       "warning|Skipping tool definition 'ab': " + std::string(kTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log, setter and span per case keep the counts separate.
    trace_test::RecordedLog case_log;
    LMSpanAttributeSetter case_setter(case_log.logger);
    trace_test::RecordedSpan span;
    case_setter.set_tool_definitions(*span.span, LMTraceContext({}, captured(c.limit)), {function_tool("ab", std::nullopt)},
                                     {});
    auto attributes = span.finish();
    if (c.written) {
      EXPECT_EQ(std::get<std::string>(attributes.at(kToolDefinitions)), "[" + definition + "]");
    } else {
      EXPECT_TRUE(attributes.empty());
    }
    auto records = case_log.records();
    if (c.log_prefix.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].rfind(c.log_prefix, 0), 0u) << records[0];
    }
  }
}

TEST_F(ToolDefinitions, NativeToolOverTheLimitIsNamedByItsType) {
  const std::string small = R"({"type":"function","name":"f","parameters":{}})";
  // The code interpreter definition is 53 bytes, the small function definition 46.
  auto attributes = record(captured(static_cast<std::int64_t>(small.size()) + 4), {function_tool("f", std::nullopt)},
                           {NativeTool::code_interpreter()});
  EXPECT_EQ(std::get<std::string>(attributes.at(kToolDefinitions)), "[" + small + "]");
  // A native tool is named in the warning by its type.
  EXPECT_EQ(log.records(),
            std::vector<std::string>{"warning|Skipping tool definition 'code_interpreter': " + std::string(kTooLarge)});
}

}  // namespace
