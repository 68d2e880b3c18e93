// The decision invoker base, driven through the scripted decision invoker: construction,
// the question check, input preparation and attachment checks, the retried call, output
// assembly and the duration.

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/dm_invoker_test_peer.hpp"
#include "support/error_message.hpp"
#include "support/recording_log_sink.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "support/scripted_dm_invoker.hpp"
#include "vorn_core/clock.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"
#include "vorn_rizurodez/schema/config.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using vorn_core::LogLevel;
using vorn_rizurodez::dm_invoker::DMInvokeOptions;
using vorn_rizurodez::dm_invoker::DMInvokerTraits;
using vorn_rizurodez::exceptions::InvokerRuntimeError;
using vorn_rizurodez::exceptions::RizurodezNotImplementedError;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_test::DMInvokerTestPeer;
using vorn_test::DMStep;
using vorn_test::ScriptedDMInvoker;
using namespace vorn_rizurodez::schema;

// A single noul question named "spam", enough for most invoke tests to get past the
// empty-questions check.
DMQuestions one_question() { return {{"spam", DMQuestion::noul("Is it spam?")}}; }

// Builds the raw reply that output assembly reads: an "answers" object keyed by question name,
// each answer tagged with its type.
Json noul_response(double probability) {
  return Json{{"answers", {{"spam", {{"type", "noul"}, {"noul", probability}}}}}};
}

// The capture must be live before make(), because the beta notice is logged during construction.
TEST(DMInvokerConstruction, BetaNoticeRetryAndClientDefaults) {
  vorn_test::LogCapture logs;
  auto invoker = ScriptedDMInvoker::make();
  auto notices = logs.messages(LogLevel::INFO, "ScriptedDMInvoker");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            "The 'BaseDMInvoker' class is currently in beta and may be subject to changes in the future.\n"
            "Please exercise caution when using it in production environments.");
  // With no retry config given, the base uses a 30 s timeout and no retries, and adds exactly one
  // error translator of its own.
  EXPECT_EQ(invoker->retry_config().timeout, 30.0);
  EXPECT_EQ(invoker->retry_config().max_retries, 0);
  EXPECT_EQ(invoker->retry_config().error_translators.size(), 1u);
  // The default client lifecycle is ephemeral, and no client config was passed, so no warning is
  // logged.
  EXPECT_EQ(invoker->client_config()->lifecycle(), ClientLifecycle::EPHEMERAL);
  EXPECT_TRUE(logs.messages(LogLevel::WARNING).empty());
  // The id splits at the first slash: "openai" becomes the provider and "dm-test" the name.
  EXPECT_EQ(invoker->model_id(), "openai/dm-test");
  EXPECT_EQ(invoker->model_provider(), "openai");
  EXPECT_EQ(invoker->model_name(), "dm-test");
}

TEST(DMInvokerConstruction, RetryConfigurationsAreValidatedAndNeverChanged) {
  vorn_core::RetryConfig shared = vorn_test::fast_retries(2, 5.0);
  ScriptedDMInvoker::Options first_options;
  first_options.retry_config = shared;
  auto first = ScriptedDMInvoker::make(first_options);
  auto second = ScriptedDMInvoker::make(first_options);
  // The caller's config keeps an empty translator list, so each invoker adds its translator to its
  // own copy. If it were appended in place, the second invoker would hold two.
  EXPECT_TRUE(shared.error_translators.empty());
  EXPECT_EQ(first->retry_config().error_translators.size(), 1u);
  EXPECT_EQ(second->retry_config().error_translators.size(), 1u);
  EXPECT_EQ(first->retry_config().max_retries, 2);

  ScriptedDMInvoker::Options mapping;
  // A JSON mapping is also accepted. Keys it leaves out take the core RetryConfig defaults, not
  // the invoker's 30 s default.
  mapping.retry_config = Json{{"max_retries", 3}};
  auto from_mapping = ScriptedDMInvoker::make(mapping);
  EXPECT_EQ(from_mapping->retry_config().max_retries, 3);
  EXPECT_EQ(from_mapping->retry_config().timeout, vorn_core::RetryConfig().timeout);  // the core default, not 30 s
}

TEST(DMInvokerConstruction, DefaultHyperparametersAndClientConfigWarning) {
  auto traits = ScriptedDMInvoker::default_traits();
  // default_config on the traits is the class-level default for hyperparameters.
  traits.default_config = Json{{"temperature", 0.1}};
  auto first = ScriptedDMInvoker::make({}, traits);
  auto second = ScriptedDMInvoker::make({}, traits);
  // Changing the first invoker's defaults leaves the second at 0.1, so each instance holds its own
  // copy of the traits default.
  first->set_default_config(Json{{"temperature", 0.9}});
  EXPECT_EQ(second->default_config(), Json({{"temperature", 0.1}}));
  ScriptedDMInvoker::Options empty;
  // An explicitly empty default_hyperparameters map replaces the traits default instead of falling
  // back to it.
  empty.default_hyperparameters = Json::object();
  EXPECT_EQ(ScriptedDMInvoker::make(empty, traits)->default_config(), Json::object());

  vorn_test::LogCapture logs;
  ScriptedDMInvoker::Options with_client;
  // Any client_config, even an empty one, triggers the warning, because this class lacks the
  // persistent client mixin. The config is still stored, as the last check shows.
  with_client.client_config = Json::object();
  auto invoker = ScriptedDMInvoker::make(with_client);
  EXPECT_TRUE(logs.contains(LogLevel::WARNING,
                            "client_config lifecycle settings are not applied by 'ScriptedDMInvoker' because it "
                            "does not use PersistentClientMixin."));
  EXPECT_NE(invoker->client_config(), nullptr);
}

TEST(DMInvoke, NoQuestionsIsRefusedBeforeAnythingElse) {
  auto invoker = ScriptedDMInvoker::make();
  vorn_test::LogCapture logs;
  // Empty questions are refused before retries or logging start. No attempt is made and no log
  // record is written, not even the "Invoking" line.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { vorn_test::run(invoker->invoke("state", {})); }),
            "`questions` must contain at least one question. Provide at least one question and retry.");
  EXPECT_EQ(invoker->attempt_count, 0);
  EXPECT_TRUE(logs.records().empty());
}

TEST(DMInvoke, OneInputServesEveryAttemptAndTheAnswersComeBack) {
  ScriptedDMInvoker::Options options;
  options.retry_config = vorn_test::fast_retries(2, 5.0);
  auto invoker = ScriptedDMInvoker::make(options);
  // The overloaded error is scripted first so the retry path runs; the second step answers.
  auto unavailable = vorn_rizurodez::exceptions::ProviderOverloadedError({.class_name = "ScriptedDMInvoker"});
  invoker->script = {DMStep::failure(std::make_exception_ptr(unavailable)), DMStep::respond(noul_response(0.75))};
  vorn_test::LogCapture logs;

  // fast_retries(2, 5.0) allows two retries, so the overloaded first attempt is retried and the
  // second one returns 0.75.
  DMOutput output = vorn_test::run(invoker->invoke(DMValue::Mapping{{"email", "Win a prize"}}, one_question()));
  EXPECT_DOUBLE_EQ(std::get<NoulAnswer>(output.answer("spam")).noul, 0.75);
  ASSERT_EQ(invoker->attempts.size(), 2u);
  // The two recorded inputs are equal as JSON, which shows the input is prepared once and reused
  // for each attempt.
  EXPECT_EQ(Json(invoker->attempts[0]), Json(invoker->attempts[1]));
  EXPECT_TRUE(logs.contains(LogLevel::INFO, "Invoking 'openai/dm-test'"));
  ASSERT_TRUE(output.duration.has_value());
  // The provider step sets no duration, so the base measures one, and it must be present and
  // non-negative.
  EXPECT_GE(*output.duration, 0.0);
}

TEST(DMInvoke, UnresolvedProviderFailureBecomesInvokerRuntimeErrorCausedByIt) {
  auto invoker = ScriptedDMInvoker::make();
  // A plain runtime_error must come out wrapped in InvokerRuntimeError, and its cause must be this
  // same exception_ptr.
  const auto raw = std::make_exception_ptr(std::runtime_error("socket closed"));
  invoker->script = {DMStep::failure(raw)};
  try {
    vorn_test::run(invoker->invoke("state", one_question()));
    // Reached only if invoke returns normally.
    ADD_FAILURE() << "no error";
  } catch (const InvokerRuntimeError& error) {
    // The provider's own failure stays reachable, not only as debug text.
    EXPECT_EQ(error.cause(), raw);
  }
}

TEST(DMInvoke, TimedOutAttemptReachesTheCallerAsTheTimeout) {
  ScriptedDMInvoker::Options options;
  // No retries and a 0.05 s timeout per attempt.
  options.retry_config = vorn_test::fast_retries(0, 0.05);
  auto invoker = ScriptedDMInvoker::make(options);
  // The hanging step never finishes, so only the retry timeout can end it. The outer 2 s bound
  // fails the test instead of blocking if that timeout is not enforced, and the TimeoutError must
  // reach the caller unwrapped.
  invoker->script = {DMStep::hang()};
  EXPECT_THROW(vorn_test::run_with_timeout(invoker->invoke("state", one_question()), 2s), vorn_core::TimeoutError);
}

TEST(DMInvoke, DurationIsMonotonicElapsedTimeUnlessTheProviderSetsIt) {
  vorn_core::FakeClock clock;
  auto invoker = ScriptedDMInvoker::make();
  // The peer replaces the invoker's clock with the fake monotonic source, so elapsed time is
  // exact.
  DMInvokerTestPeer(*invoker).set_clock(clock.monotonic());
  invoker->respond_with = [&clock](const DMInput&) {
    // Advancing 2500 ms inside the provider call gives a duration of 2.5 s.
    clock.advance(2500ms);
    clock.set_wall_time(std::chrono::system_clock::time_point{});  // a wall clock set back changes nothing
    return noul_response(0.5);
  };
  DMOutput output = vorn_test::run(invoker->invoke("state", one_question()));
  EXPECT_DOUBLE_EQ(*output.duration, 2.5);

  // Clearing respond_with makes the invoker read the script again.
  invoker->respond_with = nullptr;
  DMStep reported = DMStep::respond(noul_response(0.5));
  // The fake clock is not advanced in this call, so a measured duration would be 0. Getting 0.125
  // shows the provider's own duration is kept.
  reported.duration = 0.125;
  invoker->script = {reported};
  EXPECT_DOUBLE_EQ(*vorn_test::run(invoker->invoke("state", one_question())).duration, 0.125);
}

TEST(DMInvoke, InvokerStaysAliveWhileTheCallRuns) {
  auto invoker = ScriptedDMInvoker::make();
  invoker->script = {DMStep::respond(noul_response(0.3))};
  std::weak_ptr<ScriptedDMInvoker> watch = invoker;
  // invoke returns a call that has not run yet. Dropping the test's last pointer must not destroy
  // the invoker, because the call keeps it alive.
  auto call = invoker->invoke("state", one_question());
  invoker.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_NO_THROW(vorn_test::run(std::move(call)));
  // The call was moved into run and destroyed there, which released the last reference.
  EXPECT_TRUE(watch.expired());
}

TEST(DMInputPreparation, HyperparametersReplaceDefaultsAndOverwriteBuiltinsWithAWarning) {
  // Each case gives the call-time hyperparameters, the merged map the provider must see, and the
  // expected warning.
  struct Case {
    const char* name;
    std::optional<Json> call;
    Json expected;
    const char* warning;  // "" when none
  };
  // No call map: the default temperature 0.2 merges over the builtins. An empty call map replaces
  // the defaults, so temperature disappears and only the builtins remain. {seed 7, top_k 3} also
  // replaces the defaults; seed collides with the builtin, so 7 wins and the warning names 'seed'.
  const Case cases[] = {
      {"defaults", std::nullopt, Json{{"model_version", "v1"}, {"seed", 1}, {"temperature", 0.2}}, ""},
      {"empty call map drops defaults", Json::object(), Json{{"model_version", "v1"}, {"seed", 1}}, ""},
      {"call key over builtin", Json{{"seed", 7}, {"top_k", 3}}, Json{{"model_version", "v1"}, {"seed", 7}, {"top_k", 3}},
       "The following config keys will overwrite the builtin config: {'seed'}. Please note that this may alter the "
       "behavior defined during init time."},
  };
  for (const auto& c : cases) {
    auto traits = ScriptedDMInvoker::default_traits();
    traits.default_config = Json{{"temperature", 0.2}};
    // make() is bypassed so that builtin can be assigned before initialize() is called.
    auto invoker = std::make_shared<ScriptedDMInvoker>(ModelId::from_string("openai/dm-test"), traits,
                                                       ScriptedDMInvoker::Options{});
    invoker->builtin = Json{{"model_version", "v1"}, {"seed", 1}};
    invoker->initialize();
    vorn_test::LogCapture logs;
    DMInvokeOptions options;
    options.hyperparameters = c.call;
    vorn_test::run(invoker->invoke("state", one_question(), options));
    // attempts[0] records the input the provider received on the first attempt.
    EXPECT_EQ(*invoker->attempts.at(0).hyperparameters, c.expected) << c.name;
    auto warnings = logs.messages(LogLevel::WARNING);
    // An empty warning string means no warning is expected.
    if (std::string(c.warning).empty()) {
      EXPECT_TRUE(warnings.empty()) << c.name;
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.name;
    }
  }
}

TEST(DMInputPreparation, TraceAttributesOfOtherTypesAreDroppedWithAWarning) {
  auto invoker = ScriptedDMInvoker::make();
  vorn_test::LogCapture logs;
  DMInvokeOptions options;
  // Only the scalar values survive. The list under "tags" is dropped, and the remaining keys keep
  // their order.
  options.trace_attributes = Json{{"tenant", "acme"}, {"tags", Json::array({"a"})}, {"attempt", 2}};
  vorn_test::run(invoker->invoke("state", one_question(), options));
  EXPECT_EQ(*invoker->attempts.at(0).trace_attributes, Json({{"tenant", "acme"}, {"attempt", 2}}));
  // The warning names the dropped key and calls its type 'list'.
  EXPECT_TRUE(logs.contains(LogLevel::WARNING, "Skipping trace attribute 'tags' with unsupported value type 'list'."));
}

TEST(DMAttachmentChecks, EachPlaceAndFormHasItsOwnRule) {
  // An inline attachment named chart.png, used below wherever an image is needed.
  auto png = Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n", 8), "chart.png");
  auto pdf = std::make_shared<Attachment>(
      Attachment::Options{.data = "%PDF-1.4", .filename = "a.pdf", .mime_type = "application/pdf", .extension = "pdf"});
  // The MIME type "pdf" has no slash; it is used for the MIME-format case.
  auto bare = std::make_shared<Attachment>(
      Attachment::Options{.data = "x", .filename = "a", .mime_type = "pdf", .extension = ""});
  auto url_image = std::make_shared<URLAttachment>(URLAttachment::Options{
      .url = "https://example.com/a.png", .mime_type = "image/png"});
  auto uploaded = std::make_shared<UploadedAttachment>(UploadedAttachment::Options{
      .id = "file-1", .provider = ModelProvider::OPENAI});

  // Three trait sets: inline images allowed only in state, inline images allowed only in
  // questions, and all four kinds allowed in all four places (inline and URL, in state and in
  // questions).
  DMInvokerTraits images_in_state = ScriptedDMInvoker::default_traits();
  images_in_state.supported_state_attachments = {AttachmentType::IMAGE};
  DMInvokerTraits images_in_questions = ScriptedDMInvoker::default_traits();
  images_in_questions.supported_question_attachments = {AttachmentType::IMAGE};
  DMInvokerTraits everything = ScriptedDMInvoker::default_traits();
  for (auto* set : {&everything.supported_state_attachments, &everything.supported_state_url_attachments,
                    &everything.supported_question_attachments, &everything.supported_question_url_attachments}) {
    *set = {AttachmentType::AUDIO, AttachmentType::DOCUMENT, AttachmentType::IMAGE, AttachmentType::VIDEO};
  }

  struct Case {
    const char* name;
    DMInvokerTraits traits;
    DMContent content;
    bool is_question;
    std::string error;  // "" when accepted
  };
  // Points the cases make: with no inline set, the message quotes the attachment's to_string; an
  // empty URL set is reported as "Supported types: None"; a PDF counts as a document and is
  // refused when only images are allowed; uploaded attachments are refused even when every set is
  // full; a MIME type without a slash is refused whatever the sets hold; attachments are found
  // through shared values and through sequences nested in mappings; a question set does not cover
  // state.
  const std::vector<Case> cases = {
      {"inline image, no sets", ScriptedDMInvoker::default_traits(), png, false,
       "The 'ScriptedDMInvoker' does not support attachments in state content: " + png->to_string() +
           ". Remove the attachments or use an invoker that supports them."},
      {"url image, no url sets", ScriptedDMInvoker::default_traits(), url_image, false,
       "Unsupported URL attachment type in state content: image. Supported types: None. Use a supported URL "
       "attachment type and retry."},
      {"inline image in state set", images_in_state, png, false, ""},
      {"pdf as document outside the set", images_in_state, pdf, false,
       "Unsupported attachment type in state content: document. Supported types: image. Use a supported attachment "
       "type and retry."},
      {"uploaded file, every set full", everything, DMValue::Sequence{uploaded}, true,
       "The 'ScriptedDMInvoker' does not support uploaded attachments in question content. Remove the uploaded "
       "attachments or use an invoker that supports them."},
      {"mime type without slash", everything, bare, false,
       "Attachment MIME type must have a valid type/subtype: 'pdf'. Provide a valid MIME type such as 'image/png' "
       "and retry."},
      {"inside a shared value", ScriptedDMInvoker::default_traits(),
       DMValue::Sequence{DMValue::shared(DMValue::Mapping{{"photo", png}})}, false,
       "The 'ScriptedDMInvoker' does not support attachments in state content: " + png->to_string() +
           ". Remove the attachments or use an invoker that supports them."},
      {"nested in a list in a mapping", ScriptedDMInvoker::default_traits(),
       DMValue::Mapping{{"files", DMValue::Sequence{"x", png}}}, false,
       "The 'ScriptedDMInvoker' does not support attachments in state content: " + png->to_string() +
           ". Remove the attachments or use an invoker that supports them."},
      {"image in question, question set", images_in_questions, png, true, ""},
      {"image in state, question set only", images_in_questions, png, false,
       "The 'ScriptedDMInvoker' does not support attachments in state content: " + png->to_string() +
           ". Remove the attachments or use an invoker that supports them."},
  };
  for (const auto& c : cases) {
    auto invoker = ScriptedDMInvoker::make({}, c.traits);
    DMInvokerTestPeer peer(*invoker);
    // validate_content is called through the peer, without invoke, so each case tests a single
    // place, and "<no error>" stands for acceptance.
    std::string got = vorn_test::message_of<RizurodezValueError>([&] { peer.validate_content(c.content, c.is_question); });
    EXPECT_EQ(got, c.error.empty() ? "<no error>" : c.error) << c.name;
  }
}

TEST(DMAttachmentChecks, TheStateIsCheckedFirstThenEachQuestionsInstructionsAndCriteria) {
  auto png = Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n", 8), "chart.png");
  auto invoker = ScriptedDMInvoker::make();
  // The score rubric holds an image, which the default traits refuse in question content.
  DMQuestions questions{{"level", DMQuestion::score("How bad?", {"fine", png})}};
  std::string error = vorn_test::message_of<RizurodezValueError>(
      [&] { vorn_test::run(invoker->invoke(DMValue::Mapping{{"img", png}}, questions)); });
  // State and question both hold an image, and the state error is the one reported, so state is
  // checked first.
  EXPECT_NE(error.find("in state content"), std::string::npos) << error;
  error = vorn_test::message_of<RizurodezValueError>([&] { vorn_test::run(invoker->invoke("state", questions)); });
  EXPECT_NE(error.find("in question content"), std::string::npos) << error;
  // Neither failing call reached the provider.
  EXPECT_EQ(invoker->attempt_count, 0);
  // A noul description of none is skipped.
  DMQuestions described{{"q", DMQuestion::noul("Spam?", DMCriteriaMapping{{"false", std::nullopt}})}};
  EXPECT_NO_THROW(vorn_test::run(invoker->invoke("state", described)));
}

TEST(DMOutputAssembly, HooksRunInOrderAndAFailureBecomesAParseError) {
  auto invoker = ScriptedDMInvoker::make();
  DMInvokerTestPeer peer(*invoker);
  // The hooks run for answers, usage and metadata in that order, and the raw "usage" counts become
  // token_usage.
  DMOutput output = peer.process_output(Json{{"answers", Json::object()}, {"usage", {{"input_tokens", 4}, {"output_tokens", 2}}},
                                             {"metadata", {{"provider", "p"}}}});
  EXPECT_EQ(invoker->hook_calls, (std::vector<std::string>{"answers", "usage", "metadata"}));
  EXPECT_EQ(output.token_usage->input_tokens, 4);
  // process_output leaves duration unset; invoke fills it in, as the earlier duration test shows.
  EXPECT_FALSE(output.duration.has_value());

  const char* parse_message = "The decision model returned output that could not be parsed. Retry the request.";
  struct Case {
    const char* name;
    Json response;
    bool base_answers;
  };
  // Each of these cases fails output assembly: the "answers" key is missing; a noul value of 3 is
  // out of range; 9 cached tokens exceed 4 input tokens; the base answer hook is not implemented.
  // Each must become InvokerRuntimeError with the parse message and a kept cause.
  const Case cases[] = {
      {"missing key", Json::parse(R"({"other": 1})"), false},
      {"no valid answer", Json::parse(R"({"answers": {"q": {"type": "noul", "noul": 3}}})"), false},
      {"usage that does not add up",
       Json::parse(R"({"answers": {}, "usage": {"input_tokens": 4, "input_token_details": {"cached_tokens": 9}}})"),
       false},
      {"base answer hook", Json::parse(R"({"answers": {}})"), true},
  };
  for (const auto& c : cases) {
    invoker->hook_calls.clear();
    invoker->call_base_answers = c.base_answers;
    try {
      peer.process_output(c.response);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const InvokerRuntimeError& error) {
      EXPECT_NE(std::string(error.what()).find(parse_message), std::string::npos) << c.name << ": " << error.what();
      EXPECT_TRUE(error.cause() != nullptr) << c.name;
    }
    // In the usage case the usage hook runs after answers and fails, so two hooks were called. In
    // every other case only the answers hook ran.
    if (std::string(c.name) != "usage that does not add up") {
      EXPECT_EQ(invoker->hook_calls, std::vector<std::string>{"answers"}) << c.name;
    }
  }
  // The cause behind the base answer hook's failure is the not-implemented error itself.
  invoker->call_base_answers = true;
  try {
    peer.process_output(Json{{"answers", Json::object()}});
  } catch (const InvokerRuntimeError& error) {
    EXPECT_THROW(std::rethrow_exception(error.cause()), RizurodezNotImplementedError);
  }
}

TEST(DMInvokerHooks, BaseHooksAndRelease) {
  auto invoker = ScriptedDMInvoker::make();
  DMInvokerTestPeer peer(*invoker);
  // Questions are an ordered sequence of pairs, and "b" comes first here.
  DMQuestions questions{{"b", DMQuestion::noul("B?")}, {"a", DMQuestion::choice("A?", {{"x", "y"}})}};
  Json formatted = peer.format_questions(questions);
  // The formatted JSON keeps insertion order, so "b" stays first rather than being sorted.
  EXPECT_EQ(formatted.begin().key(), "b");
  EXPECT_EQ(formatted["a"], Json(questions[1].second));
  // The default state formatting writes the mapping out unchanged as JSON.
  EXPECT_EQ(peer.format_state(DMValue::Mapping{{"k", 1}}), Json({{"k", 1}}));
  // The base release completes without throwing.
  EXPECT_NO_THROW(vorn_test::run(invoker->release_resources()));

  // With the base invoke path, the not-implemented error reaches the caller as
  // RizurodezNotImplementedError, unlike the wrapped provider failure above.
  invoker->call_base_invoke = true;
  EXPECT_EQ(vorn_test::message_of<RizurodezNotImplementedError>(
                [&] { vorn_test::run(invoker->invoke("state", one_question())); }),
            "This functionality is not implemented. Override it in a subclass.");
}

}  // namespace
