// Loading LangChain models by class path from the registry (never by name), and reading a
// model back into the name and path of a model id.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider_clients/langchain/builtin_models.hpp"
#include "provider_clients/langchain/registry.hpp"
#include "support/error_message.hpp"
#include "support/scripted_langchain.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/utils/langchain.hpp"

namespace vorn_rizurodez::utils {
namespace {

using Json = nlohmann::ordered_json;
using vorn_test::ScopedModelClass;
using vorn_test::ScriptedChatModel;
using vorn_test::ScriptedEmbeddings;

TEST(LoadLangChainModel, TheClassIsFoundByItsWholePathAndGetsTheModelNameAndKeywords) {
  ScopedModelClass registered("a.b.C", ScriptedEmbeddings::factory());
  const Json kwargs = {{"temperature", 0.5}};
  auto model = load_langchain_model("a.b.C", "m", kwargs);
  EXPECT_EQ(model->model_dump(), (Json{{"model", "m"}, {"temperature", 0.5}}));
  EXPECT_EQ(kwargs, (Json{{"temperature", 0.5}}));

  auto chat = load_langchain_model("langchain_openai.ChatOpenAI", "gpt-4o-mini", Json{{"api_key", "k"}});
  EXPECT_NE(std::dynamic_pointer_cast<provider_clients::langchain::ChatOpenAI>(chat), nullptr);
}

TEST(LoadLangChainModel, BadPathsAndKeywordsAreTypedErrors) {
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([] { load_langchain_model("ChatOpenAI", "m", Json::object()); }),
            "Invalid format: 'ChatOpenAI'. Expected '<package>.<class>'. Use the format '<package>.<class>' and retry.");
  EXPECT_THROW(load_langchain_model("not_registered.Chat", "m", Json::object()), vorn_core::ImportError);
  EXPECT_THROW(load_langchain_model("langchain_openai.", "m", Json::object()), exceptions::RizurodezAttributeError);
  EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezTypeError>(
                [] { load_langchain_model("langchain_openai.ChatOpenAI", "m", Json{{"model", "other"}}); }),
            "ChatOpenAI() got multiple values for keyword argument 'model'");
  // A package left out of the build is reported before the registry is read.
  vorn_core::mark_optional_package_unavailable("a.b", "VORN_WITH_A");
  ScopedModelClass registered("a.b.C", ScriptedEmbeddings::factory());
  EXPECT_THROW(load_langchain_model("a.b.C", "m", Json::object()), vorn_core::ImportError);
  vorn_core::mark_optional_package_available("a.b");
  // The class's own refusal passes unchanged.
  EXPECT_THROW(load_langchain_model("langchain_openai.ChatOpenAI", "m", Json{{"max_retries", 2}}), std::invalid_argument);
}

TEST(ParseModelData, TheNameIsProbedInAFixedOrderAndThePathIsPackageDotClass) {
  struct Case {
    Json settings;
    Json expected_name;
  };
  const std::vector<Case> cases = {
      {{{"model_name", "a"}}, "a"},
      {{{"model", ""}, {"model_id", "b"}}, "b"},
      {{{"model_id", "c"}, {"model", "d"}, {"model_name", "e"}}, "e"},
      {{{"model_id", "c"}, {"model", "d"}}, "d"},
  };
  for (const auto& c : cases) {
    ScriptedChatModel model(c.settings, {.module = "pkg.deep.module.base", .class_name = "ChatThing"});
    EXPECT_EQ(parse_model_data(model), (Json{{"name", c.expected_name}, {"path", "pkg.ChatThing"}})) << c.settings.dump();
  }
  for (const Json& settings : {Json::object(), Json{{"model", nullptr}, {"model_name", ""}, {"model_id", false}}}) {
    ScriptedChatModel model(settings);
    EXPECT_EQ(vorn_test::message_of<exceptions::RizurodezValueError>([&] { parse_model_data(model); }),
              "The model name is not found in the model data. Use a model name that exists and retry.");
  }
}

TEST(ModelRegistry, ClassesAreAddedReplacedAndRemoved) {
  namespace lc = provider_clients::langchain;
  const auto paths = lc::registered_model_classes();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "langchain_openai.ChatOpenAI"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "langchain_openai.OpenAIEmbeddings"), paths.end());
  {
    ScopedModelClass registered("mine.Model", ScriptedEmbeddings::factory());
    EXPECT_TRUE(lc::find_model_class("mine.Model"));
    EXPECT_TRUE(lc::has_model_module("mine"));
  }
  EXPECT_FALSE(lc::find_model_class("mine.Model"));
  EXPECT_FALSE(lc::has_model_module("mine"));
  EXPECT_FALSE(lc::unregister_model_class("mine.Model"));
  EXPECT_THROW(lc::register_model_class("", ScriptedEmbeddings::factory()), std::invalid_argument);
}

}  // namespace
}  // namespace vorn_rizurodez::utils
