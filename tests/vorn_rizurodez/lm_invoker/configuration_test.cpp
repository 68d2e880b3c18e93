// Construction and the configuration side: thinking, deprecated transformers, tools and
// response schemas.

#include <gtest/gtest.h>

#include "support/scripted_invoker.hpp"
#include "support/lm_invoker_test_peer.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "support/error_message.hpp"

namespace {

using Json = nlohmann::ordered_json;

using vorn_rizurodez::exceptions::RizurodezTypeError;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::schema::NativeToolType;
using vorn_rizurodez::schema::ThinkingConfig;
using vorn_test::LMInvokerTestPeer;
using vorn_test::ScriptedInvoker;

TEST(Construction, IdentityDefaultsAndBuildConfigRunsOnceAfterConstruction) {
  auto invoker = ScriptedInvoker::make();
  // The model id splits at the slash into provider and name.
  EXPECT_EQ(invoker->model_id(), "openai/gpt-test");
  EXPECT_EQ(invoker->model_provider(), "openai");
  EXPECT_EQ(invoker->model_name(), "gpt-test");
  // The config is built exactly once during make.
  EXPECT_EQ(invoker->built_configs, 1);
  EXPECT_EQ(invoker->retry_config().timeout, 30.0);
  EXPECT_EQ(invoker->retry_config().max_retries, 0);
  // Defaults: a 30-second timeout, no retries, and one error translator that the invoker adds.
  EXPECT_EQ(invoker->retry_config().error_translators.size(), 1u);
  EXPECT_FALSE(invoker->thinking().enabled);
  // release_resources is called twice to show that a second release raises no error.
  vorn_test::run(invoker->release_resources());
  vorn_test::run(invoker->release_resources());
}

TEST(Construction, CallersRetryConfigIsNotChanged) {
  vorn_core::RetryConfig mine;
  mine.max_retries = 2;
  ScriptedInvoker::Options options;
  options.retry_config = mine;
  auto invoker = ScriptedInvoker::make(std::move(options));
  // The caller's config gains no translator, while the invoker's copy has one and keeps
  // max_retries 2.
  EXPECT_TRUE(mine.error_translators.empty());
  EXPECT_EQ(invoker->retry_config().max_retries, 2);
  EXPECT_EQ(invoker->retry_config().error_translators.size(), 1u);
}

TEST(Construction, ThinkingForms) {
  auto thinking_of = [](vorn_rizurodez::lm_invoker::ThinkingInput input) {
    ScriptedInvoker::Options options;
    options.thinking = std::move(input);
    return ScriptedInvoker::make(std::move(options))->thinking();
  };
  EXPECT_TRUE(thinking_of(true).enabled);
  // The object {"enabled": true} equals plain true, and an empty object also enables thinking.
  EXPECT_EQ(thinking_of(Json{{"enabled", true}}), thinking_of(true));
  EXPECT_TRUE(thinking_of(Json::object()).enabled);
  EXPECT_EQ(thinking_of(ThinkingConfig({.enabled = true, .effort = "low"})).effort, "low");
  // Null and numbers are type errors. The unknown key "budget" must throw, with any exception
  // type.
  EXPECT_THROW(thinking_of(Json(nullptr)), RizurodezTypeError);
  EXPECT_THROW(thinking_of(Json(1)), RizurodezTypeError);
  EXPECT_ANY_THROW(thinking_of(Json{{"budget", 3}}));
}

TEST(Construction, DeprecatedSingleTransformers) {
  {
    vorn_test::LogCapture logs;
    ScriptedInvoker::Options options;
    // A single non-empty name becomes a one-element list and logs the deprecation warning.
    options.input_transformer = std::string("identity");
    auto invoker = ScriptedInvoker::make(std::move(options));
    EXPECT_EQ(LMInvokerTestPeer(*invoker).input_transformers().size(), 1u);
    EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING,
                              "The `input_transformer` parameter is deprecated and will be removed in v0.7. Please "
                              "use the `input_transformers` parameter instead."));
  }
  {
    vorn_test::LogCapture logs;
    ScriptedInvoker::Options options;
    // An empty string counts as absent: no transformer and no warning.
    options.input_transformer = std::string("");
    auto invoker = ScriptedInvoker::make(std::move(options));
    EXPECT_TRUE(LMInvokerTestPeer(*invoker).input_transformers().empty());
    EXPECT_TRUE(logs.messages(vorn_core::LogLevel::WARNING).empty());
  }
  // Setting the plural and the singular output forms together throws with this exact text.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] {
              ScriptedInvoker::Options options;
              options.output_transformers = {std::string("identity")};
              options.output_transformer = std::string("identity");
              ScriptedInvoker::make(std::move(options));
            }),
            "The `output_transformers` parameter cannot be used together with the deprecated `output_transformer` "
            "parameter. Please remove the `output_transformer` parameter.");
}

TEST(Tools, SortingNativeSupportAndLaterNameWins) {
  auto first = vorn_core::Tool::from_function("t", "first", Json{{"type", "object"}}, [](Json) { return Json(1); });
  auto second = vorn_core::Tool::from_function("t", "second", Json{{"type", "object"}}, [](Json) { return Json(2); });
  auto traits = ScriptedInvoker::default_traits();
  traits.supported_native_tools = {NativeToolType::CODE_INTERPRETER};
  ScriptedInvoker::Options options;
  // The native tool given by name goes into native_tools. The two function tools share the name
  // "t", and both stay in tools() while dispatch uses the later one.
  options.tools = std::vector<vorn_rizurodez::schema::LMTool>{first, std::string("code_interpreter"), second};
  auto invoker = ScriptedInvoker::make(std::move(options), traits);
  EXPECT_EQ(invoker->tools().size(), 2u);
  ASSERT_EQ(invoker->native_tools().size(), 1u);
  LMInvokerTestPeer peer(*invoker);
  EXPECT_TRUE(peer.has_native_tool(NativeToolType::CODE_INTERPRETER));
  // Invoking "t" runs second, which returns 2; the result output is that value as the string "2".
  auto result = vorn_test::run(peer.invoke_tool(vorn_rizurodez::schema::ToolCall({.id = "x", .name = "t"})));
  EXPECT_EQ(std::get<vorn_rizurodez::schema::ToolResult>(result.contents[0]).output, "2");

  // web_search is outside the supported set, so setting it throws and builds no config.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { invoker->set_tools({std::string("web_search")}); }),
            "Unsupported native tool type: 'web_search'. Remove the native tool or use a model that supports it.");
  // Clearing rebuilds the config, so built_configs rises again.
  invoker->clear_tools();
  // Clearing empties the function tools, the native tools and the dispatch map together.
  EXPECT_TRUE(invoker->tools().empty() && invoker->native_tools().empty() && peer.tool_dict().empty());
  EXPECT_EQ(invoker->built_configs, 2);  // construction, then the clear; the refused set built nothing
}

TEST(ResponseSchema, InvalidSchemasAreRefusedAndThePreviousOneKept) {
  auto invoker = ScriptedInvoker::make();
  Json good{{"title", "Answer"}, {"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}};
  invoker->set_response_schema(good);
  struct Case {
    Json schema;
    std::string expected_start;
  };
  // Only the prefix of each message is compared, so text after the path may vary. The cases are:
  // not an object, an unknown type, a negative minLength, a repeated required name, an empty
  // anyOf, and a pattern with an open bracket.
  for (const auto& c : std::vector<Case>{
           {Json("text"),
            "Response schema must be a valid JSON schema or a valid Pydantic BaseModel class. Provide a valid "
            "response schema and retry."},
           {Json{{"type", "strin"}}, "Invalid response schema: at /type: 'strin' is not valid under any of the given schemas"},
           {Json{{"properties", {{"n", {{"minLength", -1}}}}}}, "Invalid response schema: at /properties/n/minLength:"},
           {Json{{"required", {"a", "a"}}}, "Invalid response schema: at /required:"},
           {Json{{"anyOf", Json::array()}}, "Invalid response schema: at /anyOf:"},
           {Json{{"pattern", "("}}, "Invalid response schema: at /pattern:"},
       }) {
    std::string message = vorn_test::message_of<RizurodezValueError>([&] { invoker->set_response_schema(c.schema); });
    EXPECT_EQ(message.substr(0, c.expected_start.size()), c.expected_start) << message;
  }
  // After six refused schemas, the earlier good schema is still stored.
  EXPECT_EQ(invoker->response_schema(), good);
  invoker->clear_response_schema();
  EXPECT_FALSE(invoker->response_schema().has_value());
}

TEST(ResponseSchema, ToolFromSchemaAndStructuredOutput) {
  Json schema{{"title", "Answer"}, {"type", "object"}};
  // The tool's name and description both come from the title, and its input schema is the schema
  // as given.
  auto tool = LMInvokerTestPeer::create_response_schema_tool(schema);
  EXPECT_EQ(tool.name, "Answer");
  EXPECT_EQ(tool.description, "Answer");
  EXPECT_EQ(tool.input_schema, schema);
  // A schema without a title cannot become a tool.
  EXPECT_ANY_THROW(LMInvokerTestPeer::create_response_schema_tool(Json{{"type", "object"}}));

  auto invoker = ScriptedInvoker::make();
  LMInvokerTestPeer peer(*invoker);
  // An object passes through unchanged; an array throws a type error with this exact text.
  EXPECT_EQ(peer.extract_structured_output(Json{{"n", 1}}), (Json{{"n", 1}}));
  try {
    peer.extract_structured_output(Json::array({1}));
    FAIL();
  } catch (const RizurodezTypeError& error) {
    EXPECT_STREQ(error.what(),
                 "Expected structured_output to be a dictionary, got <class 'list'>. Return a dictionary as the "
                 "structured output and retry.");
  }
}

TEST(ResponseSchema, StrictFormIsMadeOnACopy) {
  const Json original = Json::parse(R"({"type": "object", "properties": {
      "name": {"type": "string", "default": "x"},
      "nick": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "title": "Nick"},
      "either": {"anyOf": [{"type": "string"}, {"type": "integer"}, {"type": "null"}]}},
      "required": ["name"]})");
  Json caller = original;
  // The rewrite drops defaults and collapses a null-or-type anyOf into that one type, keeping
  // siblings such as title. It removes null from a longer anyOf, requires every property in
  // declared order, and sets additionalProperties to false.
  Json strict = LMInvokerTestPeer::handle_json_schema_optional_field(caller);
  EXPECT_EQ(caller, original);
  EXPECT_EQ(strict, Json::parse(R"({"type": "object", "properties": {
      "name": {"type": "string"},
      "nick": {"title": "Nick", "type": "string"},
      "either": {"anyOf": [{"type": "string"}, {"type": "integer"}]}},
      "required": ["name", "nick", "either"], "additionalProperties": false})"));
}

}  // namespace
