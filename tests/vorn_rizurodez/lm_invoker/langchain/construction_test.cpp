// Construction and configuration of the LangChain invoker: choosing or loading the chat
// model (the invoker's timeout and no retries on a copy of the caller's keyword arguments),
// the model id, and the binding of tools or a response schema, refused reconfigurations
// leaving everything as it was.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "langchain_fixture.hpp"
#include "support/error_message.hpp"
#include "support/lm_invoker_test_peer.hpp"
#include "support/recording_log_sink.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using Json = nlohmann::ordered_json;
using vorn_test::langchain_tool;
using vorn_test::person_schema;
using vorn_test::ScopedModelClass;
using vorn_test::ScriptedChatModel;

// Shared text for both refused reconfigurations, so setting a schema after tools and setting tools
// after a schema are checked against the same message.
constexpr const char* kSchemaWithTools =
    "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` and "
    "retry.";

// Collects every chat model that the factory registered under the class path builds, so tests can
// count the loads and inspect each model's keyword arguments.
struct LoadedChatModels {
  std::vector<std::shared_ptr<ScriptedChatModel>> built;
  // The factory captures `this`, so a LoadedChatModels must stay where it was declared and outlive
  // every create call that loads through it; the tests keep it as a local for the whole test.
  ScopedModelClass registered{"scripted_pkg.sub.ScriptedChatModel", [this](const Json& kwargs) {
                                auto made = std::make_shared<ScriptedChatModel>(kwargs);
                                built.push_back(made);
                                return made;
                              }};
};

// Each case lacks either a ready model or one of class path and model name, and an empty class
// path counts as missing. All four cases must give the same message, whichever piece is absent.
TEST(LangChainLMInvokerConstruction, WithoutAModelOrAClassPathAndNameItIsRefusedFirst) {
  const std::vector<LangChainLMInvoker::Options> cases = {
      {},
      {.model_class_path = "scripted_pkg.sub.ScriptedChatModel"},
      {.model_name = "m"},
      {.model_class_path = "", .model_name = "m"},
  };
  for (const auto& options : cases) {
    EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([&] { LangChainLMInvoker::create(options); }),
              "Either `model` or `model_class_path` with `model_name` must be provided. Provide one of them and retry.");
  }
}

// The caller asks for timeout 5 and max_retries 3, but the built model gets timeout 30.0 and
// max_retries 0: the invoker's values replace the caller's. `given` must still equal
// `caller_kwargs` afterwards, so the override happens on a copy.
TEST(LangChainLMInvokerConstruction, AClassPathGetsTheInvokersTimeoutAndNoRetriesOnACopy) {
  LoadedChatModels loaded;
  const Json caller_kwargs = {{"api_key", "k-1"}, {"timeout", 5}, {"max_retries", 3}};
  Json given = caller_kwargs;
  auto invoker = LangChainLMInvoker::create(
      {.model_class_path = "scripted_pkg.sub.ScriptedChatModel", .model_name = "gpt-5-nano", .model_kwargs = given});
  ASSERT_EQ(loaded.built.size(), 1u);
  // The model name goes in under "model" ahead of the caller's keys, and the timeout becomes the
  // float 30.0, not the caller's integer 5.
  EXPECT_EQ(loaded.built[0]->model_dump(),
            (Json{{"model", "gpt-5-nano"}, {"api_key", "k-1"}, {"timeout", 30.0}, {"max_retries", 0}}));
  EXPECT_EQ(given, caller_kwargs);
  // With no tools or schema, the plain model is the loaded instance itself.
  EXPECT_EQ(invoker->plain_model(), loaded.built[0]);
  // The path is the model class's own: its top-level package and class name.
  EXPECT_EQ(invoker->model_id(), "langchain/scripted_pkg.ScriptedChatModel:gpt-5-nano");

  // A retry_config timeout of 12.5 replaces the default 30.0 in the second model's keyword
  // arguments; only the timeout is checked here.
  LangChainLMInvoker::create({.model_class_path = "scripted_pkg.sub.ScriptedChatModel",
                              .model_name = "m",
                              .retry_config = Json{{"timeout", 12.5}}});
  EXPECT_EQ(loaded.built[1]->model_dump()["timeout"], 12.5);
}

// A ready model given together with a class path and name wins: nothing is loaded. The id still
// shows the class path of the instance, and it takes the instance's "model_id" value "mine" rather
// than its empty "model" or the option's "other".
TEST(LangChainLMInvokerConstruction, AReadyModelWinsAndNamesTheId) {
  LoadedChatModels loaded;
  auto ready = std::make_shared<ScriptedChatModel>(Json{{"model", ""}, {"model_id", "mine"}});
  auto invoker = LangChainLMInvoker::create(
      {.model = ready, .model_class_path = "scripted_pkg.sub.ScriptedChatModel", .model_name = "other"});
  EXPECT_TRUE(loaded.built.empty());
  EXPECT_EQ(invoker->plain_model(), ready);
  EXPECT_EQ(invoker->model(), ready);
  EXPECT_EQ(invoker->model_id(), "langchain/scripted_pkg.ScriptedChatModel:mine");
  // No tools or schema were given, so nothing lands in the built-in configuration.
  EXPECT_TRUE(vorn_test::LMInvokerTestPeer(*invoker).builtin_config().empty());
}

// Loading errors are typed. A path without a package part gives a value error with this exact
// text, an unknown package gives ImportError, a missing class gives AttributeError, and a class of
// the wrong kind gives TypeError.
TEST(LangChainLMInvokerConstruction, LoadingFailuresAreTyped) {
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>(
                [] { LangChainLMInvoker::create({.model_class_path = "ChatOpenAI", .model_name = "m"}); }),
            "Invalid format: 'ChatOpenAI'. Expected '<package>.<class>'. Use the format '<package>.<class>' and retry.");
  EXPECT_THROW(LangChainLMInvoker::create({.model_class_path = "nowhere.ChatModel", .model_name = "m"}),
               vorn_core::ImportError);
  EXPECT_THROW(LangChainLMInvoker::create({.model_class_path = "langchain_openai.ChatNothing", .model_name = "m"}),
               exceptions::RizurodezAttributeError);
  EXPECT_THROW(LangChainLMInvoker::create({.model_class_path = "langchain_openai.OpenAIEmbeddings",
                                           .model_name = "m", .model_kwargs = Json{{"api_key", "k"}}}),
               exceptions::RizurodezTypeError);
  // Tools together with a response schema are refused at construction, just as they are on
  // reconfiguration.
  EXPECT_THROW(LangChainLMInvoker::create({.model = std::make_shared<ScriptedChatModel>(Json{{"model", "m"}}),
                                           .tools = {langchain_tool("t1")}, .response_schema = person_schema()}),
               exceptions::RizurodezValueError);
}

// `bound_tools` records one tool list for each bind call. After creation it holds a single bind of
// t1 and t2, and each later set_tools rebinds from the plain model rather than stacking on the
// earlier binding.
TEST(LangChainLMInvokerConfiguration, ToolsOrASchemaAreBoundFromThePlainModelEachTime) {
  auto chat = std::make_shared<ScriptedChatModel>();
  auto invoker = LangChainLMInvoker::create({.model = chat, .tools = {langchain_tool("t1"), langchain_tool("t2")}});
  EXPECT_EQ(chat->bound_tools, (std::vector<std::vector<std::string>>{{"t1", "t2"}}));
  EXPECT_NE(invoker->model(), invoker->plain_model());
  // Bound LangChain tools do not go into the built-in configuration.
  EXPECT_TRUE(vorn_test::LMInvokerTestPeer(*invoker).builtin_config().empty());

  invoker->set_tools({langchain_tool("t3")});
  EXPECT_EQ(chat->bound_tools.back(), std::vector<std::string>{"t3"});
  // An empty tool list drops the binding, and model() returns the plain model again.
  invoker->set_tools({});
  EXPECT_EQ(invoker->model(), invoker->plain_model());

  // The schema is bound with include_raw set to true, which keeps the raw reply available next to
  // the parsed value.
  invoker->set_response_schema(person_schema());
  EXPECT_EQ(chat->structured_schemas, std::vector<Json>{person_schema()});
  EXPECT_EQ(chat->include_raw_flags, std::vector<bool>{true});
  EXPECT_NE(invoker->model(), invoker->plain_model());
  // Clearing the schema with nullopt also returns model() to the plain model.
  invoker->set_response_schema(std::nullopt);
  EXPECT_EQ(invoker->model(), invoker->plain_model());
}

// A refused set_response_schema leaves the schema unset, the one tool t1 in place, and the same
// bound model object.
TEST(LangChainLMInvokerConfiguration, ARefusedReconfigurationChangesNothing) {
  auto chat = std::make_shared<ScriptedChatModel>();
  auto with_tools = LangChainLMInvoker::create({.model = chat, .tools = {langchain_tool("t1")}});
  const auto bound = with_tools->model();
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([&] { with_tools->set_response_schema(person_schema()); }),
            kSchemaWithTools);
  EXPECT_FALSE(with_tools->response_schema());
  ASSERT_EQ(with_tools->tools().size(), 1u);
  EXPECT_EQ(with_tools->tools()[0].name, "t1");
  EXPECT_EQ(with_tools->model(), bound);

  // The same chat model serves a second invoker, this time bound to a schema; a refused set_tools
  // must keep the schema, the empty tool list and the structured model.
  auto with_schema = LangChainLMInvoker::create({.model = chat, .response_schema = person_schema()});
  const auto structured = with_schema->model();
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([&] { with_schema->set_tools({langchain_tool("t2")}); }),
            kSchemaWithTools);
  EXPECT_TRUE(with_schema->tools().empty());
  EXPECT_EQ(with_schema->response_schema(), person_schema());
  EXPECT_EQ(with_schema->model(), structured);
}

// Even an empty client config is ignored with exactly one warning, and construction still
// succeeds.
TEST(LangChainLMInvokerConfiguration, AClientConfigIsIgnoredWithOneWarningAndNativeToolsAreRefused) {
  vorn_test::LogCapture logs;
  auto chat = std::make_shared<ScriptedChatModel>();
  LangChainLMInvoker::create({.model = chat, .client_config = ClientConfigArg(Json::object())});
  EXPECT_EQ(logs.messages(vorn_core::LogLevel::WARNING).size(), 1u);
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING, "client_config is not supported by 'LangChainLMInvoker'"));
  // A tool built from a plain string name is refused with a value error for this invoker.
  EXPECT_THROW(LangChainLMInvoker::create({.model = chat, .tools = {schema::LMTool(std::string("web_search"))}}),
               exceptions::RizurodezValueError);
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
