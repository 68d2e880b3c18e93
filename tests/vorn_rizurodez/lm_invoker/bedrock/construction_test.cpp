// Construction of the Bedrock invoker: model id, session, client options, capabilities and
// the built-in tool configuration.
#include <gtest/gtest.h>

#include "support/bedrock_lm_invoker_test_peer.hpp"
#include "support/error_message.hpp"
#include "support/scoped_env.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/schema/bedrock.hpp"

namespace {

using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::lm_invoker::BedrockLMInvoker;
using Json = nlohmann::ordered_json;

// Every tool built here has the description "Describes " plus its name and a function that answers
// "ok". The default schema is an object with no properties, which tools without an explicit schema
// carry into their toolSpec.
vorn_core::Tool tool_named(std::string name, Json schema = {{"type", "object"}, {"properties", Json::object()}}) {
  return vorn_core::Tool::from_function(name, "Describes " + name, std::move(schema), [](Json) -> Json { return "ok"; });
}

// Here there is no region argument and both region variables are cleared for this scope. The
// client falls back to us-east-1, the model id gains the "bedrock/" prefix while model_name stays
// bare, and with no tools and no schema the built-in request config is an empty object.
TEST(BedrockConstruction, ModelNameAloneGivesTheDefaultRegionAndAnEmptySession) {
  vorn_test::ScopedEnv region("AWS_REGION", nullptr);
  vorn_test::ScopedEnv default_region("AWS_DEFAULT_REGION", nullptr);
  auto invoker = BedrockLMInvoker::create({.model_name = "anthropic.claude-v2:1"});
  EXPECT_EQ(invoker->model_id(), "bedrock/anthropic.claude-v2:1");
  EXPECT_EQ(invoker->model_name(), "anthropic.claude-v2:1");
  EXPECT_EQ(invoker->client_kwargs(), (Json{{"service_name", "bedrock-runtime"}, {"region_name", "us-east-1"}}));
  EXPECT_FALSE(invoker->session().aws_access_key_id.has_value());
  EXPECT_FALSE(invoker->session().aws_secret_access_key.has_value());
  EXPECT_EQ(invoker->class_name(), "BedrockLMInvoker");
  vorn_test::BedrockLMInvokerTestPeer peer(*invoker);
  EXPECT_EQ(peer.builtin_config(), Json::object());
}

// The region comes first from the argument, then AWS_REGION, then AWS_DEFAULT_REGION. With only
// the default set the client gets ap-southeast-2; once AWS_REGION is set, eu-north-1 wins although
// the default is still set; an explicit us-west-2 beats both.
TEST(BedrockConstruction, RegionComesFromTheArgumentThenTheEnvironment) {
  vorn_test::ScopedEnv region("AWS_REGION", nullptr);
  vorn_test::ScopedEnv default_region("AWS_DEFAULT_REGION", "ap-southeast-2");
  EXPECT_EQ(BedrockLMInvoker::create({.model_name = "m"})->client_kwargs()["region_name"], "ap-southeast-2");
  // Declared only here so that the first create above still sees AWS_REGION unset.
  vorn_test::ScopedEnv first("AWS_REGION", "eu-north-1");
  EXPECT_EQ(BedrockLMInvoker::create({.model_name = "m"})->client_kwargs()["region_name"], "eu-north-1");
  EXPECT_EQ(BedrockLMInvoker::create({.model_name = "m", .region_name = "us-west-2"})->client_kwargs()["region_name"],
            "us-west-2");
}

// The caller's map is copied: two invokers from one map keep their own regions, and the
// map itself is never written.
TEST(BedrockConstruction, ModelKwargsAreCopiedNeverWritten) {
  // The map's own region_name is overridden by each invoker's region argument; the checks below
  // show neither invoker's region reaches the other or this map.
  const Json model_kwargs{{"region_name", "eu-west-1"}, {"read_timeout", 12.5}};
  auto first = BedrockLMInvoker::create({.model_name = "m", .region_name = "us-east-2", .model_kwargs = model_kwargs});
  auto second = BedrockLMInvoker::create({.model_name = "m", .region_name = "ca-central-1", .model_kwargs = model_kwargs});
  // ordered_json equality also compares key order. The copied kwargs keep their order with
  // region_name overwritten in place, and service_name comes last.
  EXPECT_EQ(first->client_kwargs(),
            (Json{{"region_name", "us-east-2"}, {"read_timeout", 12.5}, {"service_name", "bedrock-runtime"}}));
  EXPECT_EQ(second->client_kwargs()["region_name"], "ca-central-1");
  EXPECT_EQ(model_kwargs, (Json{{"region_name", "eu-west-1"}, {"read_timeout", 12.5}}));
}

// Each bad client option fails at create with RizurodezValueError: a verify flag, a region string
// holding a dot and a slash, and an endpoint URL with an ftp scheme.
TEST(BedrockConstruction, ClientOptionsTheClientCannotTakeAreRefused) {
  EXPECT_THROW(BedrockLMInvoker::create({.model_name = "m", .model_kwargs = Json{{"verify", false}}}), RizurodezValueError);
  EXPECT_THROW(BedrockLMInvoker::create({.model_name = "m", .region_name = "evil.example/x"}), RizurodezValueError);
  EXPECT_THROW(BedrockLMInvoker::create({.model_name = "m", .model_kwargs = Json{{"endpoint_url", "ftp://x"}}}),
               RizurodezValueError);
}

// The key id is stored as given. The secret is wrapped so that get_secret_value returns it and
// to_string does not contain it.
TEST(BedrockConstruction, KeysGoToTheSessionAndStayMasked) {
  auto invoker = BedrockLMInvoker::create({.model_name = "m", .access_key_id = "AKIDX", .secret_access_key = "s3cr3t"});
  EXPECT_EQ(invoker->session().aws_access_key_id, "AKIDX");
  EXPECT_EQ(invoker->session().aws_secret_access_key->get_secret_value(), "s3cr3t");
  EXPECT_EQ(invoker->session().aws_secret_access_key->to_string().find("s3cr3t"), std::string::npos);
}

// Each tool becomes a toolSpec with name, description and its schema under inputSchema.json, in
// the order given. Plain tools set no toolChoice, and set_tools with an empty list takes the
// config back to an empty object rather than an empty tools array.
TEST(BedrockRequestConfig, ToolsBecomeSpecificationsInOrder) {
  const Json schema{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}};
  auto invoker = BedrockLMInvoker::create({.model_name = "m", .tools = {tool_named("weather", schema), tool_named("time")}});
  vorn_test::BedrockLMInvokerTestPeer peer(*invoker);
  const Json& config = peer.builtin_config();
  // ASSERT rather than EXPECT, so the indexing below does not run on a shorter array.
  ASSERT_EQ(config["toolConfig"]["tools"].size(), 2u);
  EXPECT_EQ(config["toolConfig"]["tools"][0],
            (Json{{"toolSpec", {{"name", "weather"}, {"description", "Describes weather"}, {"inputSchema", {{"json", schema}}}}}}));
  EXPECT_EQ(config["toolConfig"]["tools"][1]["toolSpec"]["name"], "time");
  EXPECT_FALSE(config["toolConfig"].contains("toolChoice"));
  invoker->set_tools({});
  EXPECT_EQ(peer.builtin_config(), Json::object());
}

// The schema's title serves as both name and description of a single tool, and toolChoice names
// that tool so the model is forced to call it.
TEST(BedrockRequestConfig, AResponseSchemaIsOneForcedTool) {
  const Json schema{{"title", "Answer"}, {"type", "object"}, {"properties", {{"value", {{"type", "integer"}}}}}};
  auto invoker = BedrockLMInvoker::create({.model_name = "m", .response_schema = schema});
  vorn_test::BedrockLMInvokerTestPeer peer(*invoker);
  EXPECT_EQ(peer.builtin_config(),
            (Json{{"toolConfig",
                   {{"tools", {{{"toolSpec", {{"name", "Answer"}, {"description", "Answer"}, {"inputSchema", {{"json", schema}}}}}}}},
                    {"toolChoice", {{"tool", {{"name", "Answer"}}}}}}}}));
  // An empty schema counts as none.
  auto tools_and_empty = BedrockLMInvoker::create({.model_name = "m", .tools = {tool_named("t")}, .response_schema = Json::object()});
  // An empty response_schema beside a tool is not refused and adds no forced tool, so only the one
  // tool remains.
  EXPECT_EQ(vorn_test::BedrockLMInvokerTestPeer(*tools_and_empty).builtin_config()["toolConfig"]["tools"].size(), 1u);
}

// The refusal message is the same whether tools and a schema meet at create or through set_tools
// on an invoker that already has a schema.
TEST(BedrockRequestConfig, SchemaAndToolsTogetherAreRefused) {
  const Json schema{{"title", "Answer"}, {"type", "object"}};
  const std::string message =
      "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` and "
      "retry.";
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>(
                [&] { BedrockLMInvoker::create({.model_name = "m", .tools = {tool_named("t")}, .response_schema = schema}); }),
            message);
  auto invoker = BedrockLMInvoker::create({.model_name = "m", .response_schema = schema});
  vorn_test::BedrockLMInvokerTestPeer peer(*invoker);
  // Snapshot taken to show that the refused set_tools leaves the config as it was, not half
  // applied.
  const Json before = peer.builtin_config();
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { invoker->set_tools({tool_named("t")}); }), message);
  EXPECT_EQ(peer.builtin_config(), before);
  // Clearing the schema is what lets set_tools through again, and it also removes the forced
  // toolChoice.
  invoker->clear_tools();
  invoker->clear_response_schema();
  invoker->set_tools({tool_named("t")});
  EXPECT_FALSE(peer.builtin_config()["toolConfig"].contains("toolChoice"));
}

// The title supplies the forced tool's name, so a schema without one is refused at create.
TEST(BedrockRequestConfig, ASchemaWithoutATitleIsAClearError) {
  EXPECT_THROW(BedrockLMInvoker::create({.model_name = "m", .response_schema = Json{{"type", "object"}}}),
               RizurodezValueError);
}

}  // namespace
