// Construction of an embedding invoker: the configuration builders, the retry
// configuration's translator, the client-configuration warning and the identity.

#include <gtest/gtest.h>

#include "support/error_message.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "support/scripted_em_invoker.hpp"
#include "vorn_rizurodez/em_invoker/vector_fuser.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_rizurodez::em_invoker::BaseEMInvoker;
using vorn_rizurodez::em_invoker::vector_fuser::AverageVectorFuser;
using vorn_rizurodez::em_invoker::vector_fuser::BaseVectorFuser;
using vorn_rizurodez::em_invoker::vector_fuser::SumVectorFuser;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::schema::ModelId;
using vorn_rizurodez::schema::TruncateSide;
using vorn_rizurodez::schema::TruncationConfig;
using vorn_rizurodez::schema::VectorFuserType;
using vorn_test::ScriptedEMInvoker;

// Without options an invoker gets empty hyperparameters, a 30 s timeout, no retries and one
// translator of its own. It has no truncation, fuser or content policy, and gets a client config
// object of its own. Hyperparameters that are not an object raise RizurodezTypeError.
TEST(EMInvokerConstruction, DefaultsAreTheInvokersOwn) {
  auto first = ScriptedEMInvoker::make({.default_hyperparameters = Json::object()});
  auto second = ScriptedEMInvoker::make();
  EXPECT_EQ(first->default_hyperparameters(), Json::object());
  EXPECT_EQ(second->default_hyperparameters(), Json::object());
  EXPECT_EQ(first->retry_config().timeout, 30.0);
  EXPECT_EQ(first->retry_config().max_retries, 0);
  EXPECT_EQ(first->retry_config().error_translators.size(), 1u);
  EXPECT_FALSE(first->truncation_config());
  EXPECT_EQ(first->vector_fuser(), nullptr);
  EXPECT_FALSE(first->content_policy());
  EXPECT_NE(first->client_config(), nullptr);
  // The two pointers differ, so no default client config is shared between invokers.
  EXPECT_NE(first->client_config(), second->client_config());
  EXPECT_THROW(ScriptedEMInvoker::make({.default_hyperparameters = Json::array({1})}),
               vorn_rizurodez::exceptions::RizurodezTypeError);
}

// Each invoker copies the given RetryConfig and appends its own translator to the copy. The
// caller's config keeps 1 translator, and each invoker ends with 2: the caller's plus its own.
TEST(EMInvokerConstruction, SharedRetryConfigGetsOneTranslatorPerInvoker) {
  vorn_core::RetryConfig shared;
  shared.max_retries = 2;
  shared.error_translators.push_back([](std::exception_ptr error) { return error; });
  auto first = ScriptedEMInvoker::make({.retry_config = shared});
  auto second = ScriptedEMInvoker::make({.retry_config = shared});
  EXPECT_EQ(shared.error_translators.size(), 1u);
  EXPECT_EQ(first->retry_config().error_translators.size(), 2u);
  EXPECT_EQ(second->retry_config().error_translators.size(), 2u);
  EXPECT_EQ(first->retry_config().max_retries, 2);

  // A mapping builds the RetryConfig from its values. The integer timeout 5 becomes 5.0, and only
  // the invoker's own translator is present.
  auto from_mapping = ScriptedEMInvoker::make({.retry_config = Json{{"timeout", 5}, {"max_retries", 3}}});
  EXPECT_EQ(from_mapping->retry_config().timeout, 5.0);
  EXPECT_EQ(from_mapping->retry_config().max_retries, 3);
  EXPECT_EQ(from_mapping->retry_config().error_translators.size(), 1u);
}

// Truncation is accepted as a record or as a mapping whose truncate_side is given by name. A
// max_length of 0 is refused at construction.
TEST(EMInvokerConstruction, TruncationConfigFromRecordOrMapping) {
  auto from_record = ScriptedEMInvoker::make({.truncation_config = TruncationConfig({.max_length = 8})});
  EXPECT_EQ(from_record->truncation_config()->max_length, 8);
  auto from_mapping =
      ScriptedEMInvoker::make({.truncation_config = Json{{"max_length", 4}, {"truncate_side", "LEFT"}}});
  EXPECT_EQ(from_mapping->truncation_config()->max_length, 4);
  EXPECT_EQ(from_mapping->truncation_config()->truncate_side, TruncateSide::LEFT);
  EXPECT_ANY_THROW(ScriptedEMInvoker::make({.truncation_config = Json{{"max_length", 0}}}));
}

// A fuser can be an instance, which is kept as the same pointer, an enum value, a lower-case name,
// or a mapping with a type and its weights.
TEST(EMInvokerConstruction, VectorFuserFromEveryAcceptedForm) {
  auto given = std::make_shared<const SumVectorFuser>();
  EXPECT_EQ(ScriptedEMInvoker::make({.vector_fuser = given})->vector_fuser(), given);
  EXPECT_NE(std::dynamic_pointer_cast<const SumVectorFuser>(
                ScriptedEMInvoker::make({.vector_fuser = VectorFuserType::SUM})->vector_fuser()),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<const SumVectorFuser>(
                ScriptedEMInvoker::make({.vector_fuser = std::string("sum")})->vector_fuser()),
            nullptr);

  const Json mapping = {{"type", "average"}, {"weights", {0.7, 0.3}}};
  auto averaging = std::dynamic_pointer_cast<const AverageVectorFuser>(
      ScriptedEMInvoker::make({.vector_fuser = mapping})->vector_fuser());
  ASSERT_NE(averaging, nullptr);
  EXPECT_EQ(averaging->weights, (std::vector<double>{0.7, 0.3}));
  // Building from the mapping does not consume it: its "type" key is still there.
  EXPECT_TRUE(mapping.contains("type"));

  const std::string missing = "Missing the 'type' key in the vector fuser configuration. Add the 'type' key and retry.";
  // An empty mapping and a mapping with only other keys give the same missing-type message.
  EXPECT_EQ(
      vorn_test::message_of<RizurodezValueError>([] { ScriptedEMInvoker::make({.vector_fuser = Json::object()}); }),
      missing);
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] {
              ScriptedEMInvoker::make({.vector_fuser = Json{{"weights", {1}}}});
            }),
            missing);
  // Names are case-sensitive: "SUM" is refused, although "sum" was accepted above.
  EXPECT_NE(vorn_test::message_of<RizurodezValueError>([] {
              ScriptedEMInvoker::make({.vector_fuser = std::string("SUM")});
            }).find("Invalid vector fuser type: 'SUM'."),
            std::string::npos);
}

// The warning appears only when client_config is passed to a class whose traits lack client
// support. It is logged once, and the config is still stored.
TEST(EMInvokerConstruction, ClientConfigOnAClassWithoutAClientIsWarnedAboutOnce) {
  vorn_test::LogCapture logs;
  auto quiet = ScriptedEMInvoker::make();
  EXPECT_TRUE(logs.messages(vorn_core::LogLevel::WARNING).empty());

  auto warned = ScriptedEMInvoker::make({.client_config = Json::object()});
  EXPECT_EQ(logs.messages(vorn_core::LogLevel::WARNING),
            std::vector<std::string>{"client_config is not supported by 'ScriptedEMInvoker'. Ignoring client_config."});
  EXPECT_NE(warned->client_config(), nullptr);

  logs.clear();
  // A copy of the traits with support switched on lets the same call pass without a warning.
  auto traits = ScriptedEMInvoker::default_traits();
  traits.supports_client_config = true;
  ScriptedEMInvoker::make({.client_config = Json::object()}, traits);
  EXPECT_TRUE(logs.messages(vorn_core::LogLevel::WARNING).empty());
}

// The "provider/name" id splits into provider "cohere" and name "embed-v4.0". Calling
// release_resources a second time must not throw.
TEST(EMInvokerConstruction, IdentityComesFromTheModelId) {
  auto invoker = ScriptedEMInvoker::make_for(ModelId::from_string("cohere/embed-v4.0"));
  EXPECT_EQ(invoker->model_id(), "cohere/embed-v4.0");
  EXPECT_EQ(invoker->model_provider(), "cohere");
  EXPECT_EQ(invoker->model_name(), "embed-v4.0");
  vorn_test::run(invoker->release_resources());
  vorn_test::run(invoker->release_resources());
}

}  // namespace
