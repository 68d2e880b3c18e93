// Construction options beyond the core ones (content policy, client configuration, the
// deprecated analytics switch, error resolution) and the operation namespaces, prompt
// operations included.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/loaded_libraries.hpp"
#include "support/scripted_invoker.hpp"
#include "support/lm_invoker_test_peer.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/data_store_operations/data_store_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/file_operations/file_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/skill_operations/skill_operations.hpp"
#include "vorn_rizurodez/prompt_builder/prompt_builder.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "support/error_message.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_rizurodez::exceptions::BaseInvokerError;
using vorn_rizurodez::exceptions::OperationUnsupportedError;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::lm_invoker::operations::PromptBuilderKwargs;
using vorn_rizurodez::lm_invoker::operations::PromptInvokeOptions;
using vorn_rizurodez::lm_invoker::operations::PromptTemplates;
using vorn_rizurodez::prompt_builder::PromptBuilder;
using vorn_rizurodez::schema::ClientConfig;
using vorn_rizurodez::schema::ClientLifecycle;
using vorn_rizurodez::schema::LMOutput;
using vorn_rizurodez::schema::Message;
using vorn_test::LMInvokerTestPeer;
using vorn_test::ScriptedInvoker;

// The policy limits each text item to 5 characters on its own, so "abcdefgh" must be cut to
// "abcde" while "xyz", already within the limit, is sent as it is.
TEST(ContentPolicy, EachTextIsConstrainedOnItsOwnAndTheCallersMessagesStayUnchanged) {
  ScriptedInvoker::Options options;
  // A content policy maps a content kind to a list of rules; here there is one text rule with a
  // max_size of 5.
  options.content_policy = Json{{"text", Json::array({{{"max_size", 5}}})}};
  auto invoker = ScriptedInvoker::make(std::move(options));
  std::vector<Message> messages{Message::user(std::vector<vorn_rizurodez::schema::MessageContent>{
      std::string("abcdefgh"), std::string("xyz")})};
  vorn_test::run(invoker->invoke(messages));
  ASSERT_EQ(invoker->attempts.size(), 1u);
  // The attempt records the formatted messages as JSON, so the checks below search its dump for
  // quoted strings.
  std::string sent = invoker->attempts[0].messages.dump();
  EXPECT_NE(sent.find("\"abcde\""), std::string::npos) << sent;
  // "abcdef" must be absent, which shows the cut stops at exactly 5 characters, not 6.
  EXPECT_EQ(sent.find("abcdef"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\"xyz\""), std::string::npos) << sent;
  // The caller's message still holds all 8 characters, so the policy works on what is sent and
  // never writes back into the caller's vector.
  EXPECT_EQ(std::get<std::string>(messages[0].contents[0]), "abcdefgh");

  // A text left alone by an invoker without a policy.
  auto plain = ScriptedInvoker::make();
  // The same messages go through an invoker made without content_policy, and the full text reaches
  // its attempt.
  vorn_test::run(plain->invoke(messages));
  EXPECT_NE(plain->attempts[0].messages.dump().find("abcdefgh"), std::string::npos);
}

// A non-numeric max_size is rejected while the invoker is being made, not at its first call.
TEST(ContentPolicy, ABadPolicyMappingEndsConstruction) {
  ScriptedInvoker::Options options;
  options.content_policy = Json{{"text", Json::array({{{"max_size", "many"}}})}};
  EXPECT_ANY_THROW(ScriptedInvoker::make(std::move(options)));
}

TEST(ContentPolicy, AnInvokerProgramMapsNoMediaLibraryAndNeedsOneOnlyToOpenMedia) {
  // This program links the invoker core as a text-only application does, without
  // vr_content_policy_codecs.
  EXPECT_THAT(vorn_test::loaded_media_libraries(), testing::IsEmpty());
  // An image rule alone does not need the codec library: the text-only call below goes through and
  // records one attempt.
  ScriptedInvoker::Options options;
  options.content_policy = Json{{"image", Json::array({{{"unit", "pixels"}, {"max_size", 512}}})}};
  auto invoker = ScriptedInvoker::make(std::move(options));
  vorn_test::run(invoker->invoke(std::vector<Message>{Message::user("hello")}));
  EXPECT_EQ(invoker->attempts.size(), 1u);

  // The mime_type assertion requires from_bytes to classify these 32 bytes as image/png, so the
  // message carries an image that the policy has to open.
  auto photo = vorn_rizurodez::schema::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0'));
  ASSERT_EQ(photo->mime_type, "image/png");
  std::vector<Message> with_photo{
      Message::user(std::vector<vorn_rizurodez::schema::MessageContent>{std::string("look"), photo})};
  // Opening the image is the first step that needs the codec library, so the call fails with an
  // ImportError whose message names the target to link.
  EXPECT_THAT(vorn_test::message_of<vorn_core::ImportError>([&] { vorn_test::run(invoker->invoke(with_photo)); }),
              testing::HasSubstr("Link the target vr_content_policy_codecs (libvips)"));
  // The count stays at 1 from the text-only call, so the failure happens before any attempt is
  // recorded.
  EXPECT_EQ(invoker->attempts.size(), 1u) << "nothing is sent when the policy cannot run";
}

// Each case sets what the caller passes and whether the traits claim client_config support, then
// checks the resulting lifecycle and whether exactly one warning is logged.
TEST(ClientConfigOption, ValidatedForEveryInvokerAndWarnedAboutWhereUnsupported) {
  struct Case {
    std::string name;
    std::optional<vorn_rizurodez::lm_invoker::ClientConfigArg> given;
    bool supports;
    ClientLifecycle lifecycle;
    bool warns;
  };
  // A prebuilt persistent record, shared so that the unsupported case can compare by pointer.
  auto shared = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT});
  // No argument gives an ephemeral config, a mapping is turned into a record, an empty mapping
  // falls back to ephemeral, and a record given to an invoker without support is still kept but
  // warned about.
  const std::vector<Case> cases = {
      {"none", std::nullopt, false, ClientLifecycle::EPHEMERAL, false},
      {"record, unsupported", shared, false, ClientLifecycle::PERSISTENT, true},
      {"mapping, supported", Json{{"lifecycle", "persistent"}}, true, ClientLifecycle::PERSISTENT, false},
      {"empty mapping", Json::object(), true, ClientLifecycle::EPHEMERAL, false},
  };
  for (const auto& entry : cases) {
    vorn_test::LogCapture logs;
    auto traits = ScriptedInvoker::default_traits();
    traits.supports_client_config = entry.supports;
    ScriptedInvoker::Options options;
    options.client_config = entry.given;
    auto invoker = ScriptedInvoker::make(std::move(options), traits);
    // client_config() is never null after construction, even when nothing was given.
    ASSERT_NE(invoker->client_config(), nullptr) << entry.name;
    EXPECT_EQ(invoker->client_config()->lifecycle(), entry.lifecycle) << entry.name;
    auto warnings = logs.messages(vorn_core::LogLevel::WARNING);
    if (entry.warns) {
      ASSERT_EQ(warnings.size(), 1u) << entry.name;
      EXPECT_EQ(warnings[0], "client_config is not supported by 'ScriptedInvoker'. Ignoring client_config.");
      // Although the warning says the option is ignored, the stored record is the very pointer
      // that was passed in.
      EXPECT_EQ(invoker->client_config(), shared);  // kept, by identity
    } else {
      EXPECT_TRUE(warnings.empty()) << entry.name;
    }
  }
  ScriptedInvoker::Options ephemeral_with_manager_fields;
  ephemeral_with_manager_fields.client_config = Json{{"lifecycle", "sometimes"}};
  // An unknown lifecycle string in the mapping fails validation and makes construction throw.
  EXPECT_ANY_THROW(ScriptedInvoker::make(std::move(ephemeral_with_manager_fields)));
}

TEST(OutputAnalytics, AnyGivenValueWarnsAndIsDropped) {
  // The three inputs are unset, false and true; only the two set values must warn.
  for (std::optional<bool> given : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    vorn_test::LogCapture logs;
    ScriptedInvoker::Options options;
    options.output_analytics = given;
    auto invoker = ScriptedInvoker::make(std::move(options));
    // The peer reads the stored option, which ends up unset whatever value was given.
    EXPECT_FALSE(LMInvokerTestPeer(*invoker).output_analytics().has_value());
    EXPECT_EQ(logs.contains(vorn_core::LogLevel::WARNING,
                            "The `output_analytics` parameter is deprecated and will be removed in v0.7.0. LM "
                            "invocation output metadata is always included."),
              given.has_value());
  }
}

TEST(ErrorResolution, ForeignFailuresBecomeInvokerErrorsNamingTheInvoker) {
  auto invoker = ScriptedInvoker::make();
  // Error resolution relies on an extractor that construction must already have set.
  ASSERT_NE(LMInvokerTestPeer(*invoker).error_extractor(), nullptr);
  // resolve_invoker_error returns a new exception_ptr, and rethrowing it must land in
  // BaseInvokerError carrying the invoker's class name.
  auto resolved = invoker->resolve_invoker_error(std::make_exception_ptr(std::runtime_error("connection reset")));
  try {
    std::rethrow_exception(resolved);
  } catch (const BaseInvokerError& error) {
    EXPECT_EQ(error.invoker_class_name(), "ScriptedInvoker");
  } catch (...) {
    FAIL() << "not an invoker error";
  }
}

// Each accessor returns the same object on repeated calls, and two invokers never share one.
TEST(OperationNamespaces, MadeOnceKeptPerInvokerAndRefusingInTheBase) {
  auto invoker = ScriptedInvoker::make();
  auto other = ScriptedInvoker::make();
  EXPECT_EQ(&invoker->batch(), &invoker->batch());
  EXPECT_EQ(&invoker->file(), &invoker->file());
  EXPECT_EQ(&invoker->data_store(), &invoker->data_store());
  EXPECT_EQ(&invoker->skill(), &invoker->skill());
  EXPECT_EQ(&invoker->prompt(), &invoker->prompt());
  EXPECT_NE(&invoker->batch(), &other->batch());
  EXPECT_NE(&invoker->prompt(), &other->prompt());

  // The base batch and file namespaces refuse list() with OperationUnsupportedError, whose message
  // names the invoker and the method path.
  std::string refusal = vorn_test::message_of<OperationUnsupportedError>([&] { vorn_test::run(invoker->batch().list()); });
  EXPECT_NE(refusal.find("'ScriptedInvoker' does not support `batch.list()`"), std::string::npos) << refusal;
  refusal = vorn_test::message_of<OperationUnsupportedError>([&] { vorn_test::run(invoker->file().list()); });
  EXPECT_NE(refusal.find("'ScriptedInvoker' does not support `file.list()`"), std::string::npos) << refusal;
}

// build checks its inputs before replacing prompt_builder, so each refused call leaves the builder
// from the last successful call in place.
TEST(PromptOperations, BuildRefusalsLeaveTheEarlierBuilderInPlace) {
  auto invoker = ScriptedInvoker::make();
  auto& prompt = invoker->prompt();
  auto builder = std::make_shared<PromptBuilder>(PromptBuilder::Options{.user_template = "{query}"});

  // A call with neither a builder nor templates is refused.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { prompt.build(nullptr); }),
            "Prompt builder input is required. Provide prompt_builder or at least one template.");
  // build returns the invoker itself so calls can be chained, and a default PromptTemplates counts
  // as giving no templates.
  EXPECT_EQ(&prompt.build(builder, PromptTemplates{}), invoker.get());  // explicit empty templates are fine
  EXPECT_EQ(prompt.prompt_builder, builder);

  // Each entry sets only one field, a single template or just the kwargs, and any one of them
  // combined with a builder is refused.
  const std::vector<PromptTemplates> with_templates = {
      {.system_template = "Be brief."}, {.user_template = "{q}"}, {.prompt_builder_kwargs = PromptBuilderKwargs{}}};
  for (const auto& templates : with_templates) {
    EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { prompt.build(builder, templates); }),
              "Provide either prompt_builder or prompt templates, not both.");
  }
  // Only builder settings, no template: the builder itself refuses.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>(
                [&] { prompt.build(nullptr, {.prompt_builder_kwargs = PromptBuilderKwargs{.use_jinja = true}}); }),
            "At least one of `system_template` or `user_template` must be provided. Provide at least one template "
            "and retry.");
  // After all these refusals, the builder set by the successful call above is still in place.
  EXPECT_EQ(prompt.prompt_builder, builder);
  // clear drops the builder and returns the invoker; calling it again when nothing is set is
  // allowed and returns the invoker too.
  EXPECT_EQ(&prompt.clear(), invoker.get());
  EXPECT_EQ(prompt.prompt_builder, nullptr);
  EXPECT_EQ(&prompt.clear(), invoker.get());
  // Exactly these three method names are reported as supported.
  EXPECT_EQ(prompt.supported_methods(), (std::set<std::string>{"build", "clear", "invoke"}));
}

TEST(PromptOperations, InvokeFormatsThePromptThenCallsTheInvoker) {
  auto invoker = ScriptedInvoker::make();
  auto& prompt = invoker->prompt();

  PromptInvokeOptions call;
  call.prompt_kwargs = Json{{"query", "Why?"}};
  // Invoking before build fails and makes no provider attempt.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { vorn_test::run(prompt.invoke(call)); }),
            "Prompt builder is not set. Call lm_invoker.prompt.build(...) before lm_invoker.prompt.invoke(...).");
  EXPECT_TRUE(invoker->attempts.empty());

  // With no builder passed, build makes one from these two templates.
  prompt.build(std::nullopt, {.system_template = "Be brief.", .user_template = "Q: {query}"});
  call.hyperparameters = Json{{"temperature", 0}};
  // prompt_kwargs fill "{query}", so the system message "Be brief." is followed by the user
  // message "Q: Why?", and the hyperparameters reach the attempt as its config unchanged.
  LMOutput output = vorn_test::run(prompt.invoke(call));
  EXPECT_EQ(output.text(), "ok");
  ASSERT_EQ(invoker->attempts.size(), 1u);
  const Json& sent = invoker->attempts[0].messages;
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].dump().find("Be brief."), std::string::npos);
  EXPECT_NE(sent[1].dump().find("Q: Why?"), std::string::npos);
  EXPECT_EQ(invoker->attempts[0].config, (Json{{"temperature", 0}}));

  // The formatting error comes first; with complete variables the invoker's own check runs.
  PromptInvokeOptions missing;
  // missing has no prompt_kwargs, so "{query}" cannot be filled; max_calls of 0 is invalid too,
  // but the error names only query, which shows formatting runs first.
  missing.max_calls = 0;
  std::string formatting_error = vorn_test::message_of<RizurodezValueError>([&] { vorn_test::run(prompt.invoke(missing)); });
  EXPECT_NE(formatting_error.find("query"), std::string::npos) << formatting_error;
  EXPECT_EQ(formatting_error.find("max_calls"), std::string::npos) << formatting_error;
  // The failed call added no attempt, so the count stays at 1.
  EXPECT_EQ(invoker->attempts.size(), 1u);
  // This copy of call keeps the query and hyperparameters, so formatting succeeds and the
  // invoker's own max_calls check does the refusing.
  PromptInvokeOptions no_calls = call;
  no_calls.max_calls = 0;
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { vorn_test::run(prompt.invoke(no_calls)); }),
            "`max_calls` cannot be lower than 1. Set `max_calls` to 1 or higher and retry.");
}

}  // namespace
