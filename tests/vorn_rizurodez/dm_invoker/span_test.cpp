// The client span of each decision call, read back through the in-memory exporter.

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "otel/trace.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "support/scripted_dm_invoker.hpp"
#include "support/span_capture.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using vorn_rizurodez::dm_invoker::DMInvokeOptions;
using vorn_test::DMStep;
using vorn_test::ScriptedDMInvoker;
using namespace vorn_rizurodez::schema;

// Each test gets a fresh fixture and so a fresh exporter. Tests that make two calls clear it
// between them, so that only_span counts only the spans of the second call.
class DecisionSpan : public ::testing::Test {
 protected:
  // Records a test failure unless exactly one span finished. When none finished it returns a
  // default SpanData instead of reading the front of an empty list, so a following attributes.at()
  // reports a missing key rather than reading out of range.
  otel::SpanData only_span() const {
    auto finished = exporter.finished_spans();
    EXPECT_EQ(finished.size(), 1u);
    return finished.empty() ? otel::SpanData{} : finished.front();
  }

  // answered() answers the single noul question "q" with 0.5 and copies each top-level key of
  // extra into the reply, overwriting on a clash. For example, answered({"usage": {...}}) gives
  // {"answers": ..., "usage": {...}}.
  static DMQuestions questions() { return {{"q", DMQuestion::noul("Q?")}}; }
  static Json answered(Json extra = Json::object()) {
    Json response{{"answers", {{"q", {{"type", "noul"}, {"noul", 0.5}}}}}};
    for (auto& [key, value] : extra.items()) response[key] = value;
    return response;
  }

  vorn_test::SpanCapture exporter;
};

// The caller's three gen_ai.* keys are overwritten by the invoker's own values, while "tenant"
// survives. The array-valued "tags" entry is not in the expected map. No key for the state's
// "secret" text appears either, because the expected map is compared whole.
TEST_F(DecisionSpan, RequestAttributesOverCallerAttributesAndNothingOfTheContent) {
  auto invoker = ScriptedDMInvoker::make();
  invoker->script = {DMStep::respond(answered())};
  DMInvokeOptions options;
  Json caller{{"tenant", "acme"}, {"gen_ai.operation.name", "chat"}, {"gen_ai.provider.name", "x"},
              {"gen_ai.request.model", "other"}, {"tags", Json::array({"a"})}};
  options.trace_attributes = caller;
  vorn_test::run(invoker->invoke(DMValue::Mapping{{"secret", "state text"}}, questions(), options));

  otel::SpanData span = only_span();
  // The span name is the operation name, a space and the model name: "decisions" + " " +
  // "dm-test".
  EXPECT_EQ(span.name, "decisions dm-test");
  EXPECT_EQ(span.kind, otel::SpanKind::client);
  otel::Attributes expected{{"tenant", std::string("acme")},
                            {"gen_ai.operation.name", std::string("decisions")},
                            {"gen_ai.provider.name", std::string("openai")},
                            {"gen_ai.request.model", std::string("dm-test")}};
  EXPECT_EQ(span.attributes, expected);
  EXPECT_EQ(options.trace_attributes, caller);  // the caller's map is left alone
}

// With an empty model name the span name is plain "decisions" with no trailing space. The invoker
// has no model attribute to put over the caller's, so "mine" stays.
TEST_F(DecisionSpan, NamelessModelKeepsTheCallersModelAttributeAndMappedProvidersAreRenamed) {
  auto traits = ScriptedDMInvoker::default_traits();
  ModelId nameless{.provider = ModelProvider::OPENAI, .name = ""};
  auto invoker = ScriptedDMInvoker::create<ScriptedDMInvoker>(nameless, traits, ScriptedDMInvoker::Options{});
  invoker->script = {DMStep::respond(answered())};
  DMInvokeOptions options;
  options.trace_attributes = Json{{"gen_ai.request.model", "mine"}};
  vorn_test::run(invoker->invoke("s", questions(), options));
  otel::SpanData span = only_span();
  EXPECT_EQ(span.name, "decisions");
  EXPECT_EQ(std::get<std::string>(span.attributes.at("gen_ai.request.model")), "mine");
  // Cleared so that only_span below sees only the second invoker's span.
  exporter.clear();

  // The provider prefix of the model string is recorded under a renamed provider value, not copied
  // as given.
  auto bedrock = ScriptedDMInvoker::make({}, traits, "bedrock/some-model");
  bedrock->script = {DMStep::respond(answered())};
  vorn_test::run(bedrock->invoke("s", questions()));
  EXPECT_EQ(std::get<std::string>(only_span().attributes.at("gen_ai.provider.name")), "aws.bedrock");
}

// Metadata of the wrong JSON kind is dropped rather than converted: a numeric provider, an integer
// is_byok, or is_byok as text. An empty provider string is still recorded. Zero usage is recorded
// as int64 zeros, and absent usage records nothing.
TEST_F(DecisionSpan, ResponseMetadataOfTheRightKindAndUsageAreRecorded) {
  struct Case {
    const char* name;
    Json extra;
    otel::Attributes expected;  // the response attributes only
  };
  const Case cases[] = {
      {"text provider and bool byok", Json{{"metadata", {{"provider", "upstream"}, {"is_byok", true}}}},
       {{"vorn.response.provider.name", std::string("upstream")}, {"vorn.response.is_byok", true}}},
      {"empty provider text", Json{{"metadata", {{"provider", ""}}}}, {{"vorn.response.provider.name", std::string("")}}},
      {"wrong kinds", Json{{"metadata", {{"provider", 3}, {"is_byok", 1}}}}, {}},
      {"byok as text", Json{{"metadata", {{"is_byok", "true"}}}}, {}},
      {"zero usage", Json{{"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}},
       {{"gen_ai.usage.input_tokens", std::int64_t{0}}, {"gen_ai.usage.output_tokens", std::int64_t{0}}}},
      {"no usage", Json::object(), {}},
  };
  for (const auto& c : cases) {
    // The exporter is shared by every case of the loop, so each case starts from an empty list.
    exporter.clear();
    auto invoker = ScriptedDMInvoker::make();
    invoker->script = {DMStep::respond(answered(c.extra))};
    vorn_test::run(invoker->invoke("s", questions()));
    otel::Attributes response;
    // Only response and usage attributes are kept, so the request attributes tested above need not
    // be listed in each case.
    for (const auto& [key, value] : only_span().attributes) {
      if (key.starts_with("vorn.response") || key.starts_with("gen_ai.usage")) response.set(key, value);
    }
    EXPECT_EQ(response, c.expected) << c.name;
  }
}

// With these retry settings the overloaded failure is attempted twice (attempt_count 2), yet
// only_span still demands a single span covering both attempts.
TEST_F(DecisionSpan, OneSpanForAllAttemptsWithTheErrorTypeOnFailure) {
  ScriptedDMInvoker::Options options;
  options.retry_config = vorn_test::fast_retries(1, 5.0);
  auto invoker = ScriptedDMInvoker::make(options);
  auto overloaded = vorn_rizurodez::exceptions::ProviderOverloadedError({.class_name = "ScriptedDMInvoker"});
  invoker->script = {DMStep::failure(std::make_exception_ptr(overloaded))};
  EXPECT_THROW(vorn_test::run(invoker->invoke("s", questions())), vorn_rizurodez::exceptions::ProviderOverloadedError);
  EXPECT_EQ(invoker->attempt_count, 2);
  otel::SpanData span = only_span();
  EXPECT_EQ(std::get<std::string>(span.attributes.at("error.type")), "ProviderOverloadedError");
  EXPECT_EQ(span.status.code, otel::StatusCode::error);
}

TEST_F(DecisionSpan, UnresolvedFailureAndCancellationAreNamed) {
  auto invoker = ScriptedDMInvoker::make();
  invoker->script = {DMStep::failure(std::make_exception_ptr(std::runtime_error("boom")))};
  // A plain std::runtime_error from the script reaches the caller as InvokerRuntimeError, and
  // error.type names that translated class, not the original one.
  EXPECT_THROW(vorn_test::run(invoker->invoke("s", questions())), vorn_rizurodez::exceptions::InvokerRuntimeError);
  EXPECT_EQ(std::get<std::string>(only_span().attributes.at("error.type")), "InvokerRuntimeError");
  exporter.clear();

  invoker->script = {DMStep::hang()};
  // The hang step never completes. run_with_timeout gives up after 50ms, and the abandoned call
  // still finishes its span with error.type "CancelledError".
  EXPECT_THROW(vorn_test::run_with_timeout(invoker->invoke("s", questions()), 50ms), vorn_test::CoroutineTimedOut);
  EXPECT_EQ(std::get<std::string>(only_span().attributes.at("error.type")), "CancelledError");
}

// Empty questions, and an attachment passed as the whole state, both throw. Neither leaves a
// finished span, so these checks happen before a span opens.
TEST_F(DecisionSpan, InputErrorsOpenNoSpan) {
  auto invoker = ScriptedDMInvoker::make();
  EXPECT_ANY_THROW(vorn_test::run(invoker->invoke("s", {})));
  auto png = vorn_rizurodez::schema::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n", 8), "a.png");
  EXPECT_ANY_THROW(vorn_test::run(invoker->invoke(png, questions())));
  EXPECT_TRUE(exporter.finished_spans().empty());
}

}  // namespace
