// The client span around each embedding call, the retry loop and the translation of
// provider errors, read back through the in-memory exporter.

#include <chrono>

#include <gtest/gtest.h>

#include "otel/trace.hpp"
#include "support/em_invoker_test_peer.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "support/scripted_em_invoker.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_rizurodez::exceptions::InvokerRuntimeError;
using vorn_rizurodez::exceptions::ProviderInternalError;
using vorn_rizurodez::exceptions::RawProviderError;
using vorn_rizurodez::exceptions::RizurodezNotImplementedError;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::schema::ModelId;
using vorn_rizurodez::schema::Vector;
using vorn_test::EMStep;
using vorn_test::ScriptedEMInvoker;

// A raw failure typed as an OpenAI server error with status 500. The tests show the invoker
// translates it to ProviderInternalError and retries it.
std::exception_ptr provider_server_error() {
  return std::make_exception_ptr(RawProviderError({.type_name = "openai.InternalServerError",
                                                   .message = "Error code: 500 - {'error': 'boom'}",
                                                   .status_code = 500}));
}

class EMInvocationSpan : public ::testing::Test {
 protected:
  // Each test installs a fresh tracer provider that exports to this fixture's in-memory exporter,
  // so the test's finished spans can be read back.
  void SetUp() override {
    auto provider = std::make_shared<otel::TracerProvider>();
    provider->add_exporter(exporter);
    otel::set_tracer_provider(provider);
  }
  // Clearing the global provider keeps later tests from exporting into this fixture's exporter.
  void TearDown() override { otel::set_tracer_provider(nullptr); }

  // Expects exactly one finished span; when there is none, it returns an empty SpanData instead of
  // taking the front of an empty list.
  otel::SpanData only_span() const {
    auto finished = exporter->finished_spans();
    EXPECT_EQ(finished.size(), 1u);
    return finished.empty() ? otel::SpanData{} : finished.front();
  }
  // Throws if the attribute is missing (at) or is not a string (std::get).
  static std::string text(const otel::SpanData& span, std::string_view key) {
    return std::get<std::string>(span.attributes.at(key));
  }

  std::shared_ptr<otel::InMemorySpanExporter> exporter = std::make_shared<otel::InMemorySpanExporter>();
};

TEST_F(EMInvocationSpan, OneClientSpanWithTheCallersScalarAttributesUnderThePackagesKeys) {
  auto invoker = ScriptedEMInvoker::make();
  // The mix holds scalars of four types, one array, and two keys that the package also sets.
  const Json attributes = {{"tenant", "acme"},
                           {"attempt", 2},
                           {"ratio", 0.5},
                           {"flag", true},
                           {"tags", {"a", "b"}},
                           {"gen_ai.operation.name", "other"},
                           {"error.type", "kept on success"}};
  vorn_test::run(invoker->invoke(std::string("a"), std::nullopt, attributes));
  const auto span = only_span();
  // The span name joins the operation with the model name.
  EXPECT_EQ(span.name, "embeddings embed-test");
  EXPECT_EQ(span.kind, otel::SpanKind::client);
  EXPECT_EQ(span.scope.name, "vorn-inference");
  EXPECT_EQ(text(span, "tenant"), "acme");
  // Integers, doubles and booleans keep their types, while the array "tags" is dropped because
  // only scalar values are copied.
  EXPECT_EQ(std::get<std::int64_t>(span.attributes.at("attempt")), 2);
  EXPECT_EQ(std::get<double>(span.attributes.at("ratio")), 0.5);
  EXPECT_EQ(std::get<bool>(span.attributes.at("flag")), true);
  EXPECT_FALSE(span.attributes.contains("tags"));
  // The package's own value wins over the caller's "other", yet the caller's Json stays as it was.
  // The caller's error.type is kept only because the call succeeded.
  EXPECT_EQ(text(span, "gen_ai.operation.name"), "embeddings");
  EXPECT_EQ(text(span, "gen_ai.provider.name"), "openai");
  EXPECT_EQ(text(span, "gen_ai.request.model"), "embed-test");
  EXPECT_EQ(text(span, "error.type"), "kept on success");
  EXPECT_EQ(attributes.at("gen_ai.operation.name"), "other");
}

TEST_F(EMInvocationSpan, ProviderNameAndModelFollowTheModelId) {
  // The provider "azure-openai" is mapped to "azure.ai.openai", and the id's name "embed" replaces
  // the caller's request model.
  auto azure =
      ScriptedEMInvoker::make_for(ModelId::from_string("azure-openai/https://acme.openai.azure.com/openai/v1:embed"));
  vorn_test::run(azure->invoke(std::string("a"), std::nullopt, Json{{"gen_ai.request.model", "caller's"}}));
  auto span = only_span();
  EXPECT_EQ(text(span, "gen_ai.provider.name"), "azure.ai.openai");
  EXPECT_EQ(text(span, "gen_ai.request.model"), "embed");
  // Three attributes means only the package's keys remain: operation, provider and model, with the
  // caller's model replaced rather than added.
  EXPECT_EQ(span.attributes.size(), 3u);

  exporter->clear();
  ModelId nameless = ModelId::from_string("cohere/x");
  // When the id has no name, the span name is only the operation and the caller's
  // gen_ai.request.model is kept.
  nameless.name.reset();
  auto cohere = ScriptedEMInvoker::make_for(nameless);
  vorn_test::run(cohere->invoke(std::string("a"), std::nullopt, Json{{"gen_ai.request.model", "caller's"}}));
  span = only_span();
  EXPECT_EQ(span.name, "embeddings");
  EXPECT_EQ(text(span, "gen_ai.provider.name"), "cohere");
  EXPECT_EQ(text(span, "gen_ai.request.model"), "caller's");
}

TEST_F(EMInvocationSpan, RetriesATranslatedProviderErrorInsideOneSpan) {
  // fast_retries(2, ...) allows two retries, so two failures and then a reply make three attempts
  // inside one span, with no error recorded.
  auto invoker = ScriptedEMInvoker::make({.retry_config = vorn_test::fast_retries(2, 5.0)});
  invoker->script = {EMStep::failure(provider_server_error()), EMStep::failure(provider_server_error()),
                     EMStep::reply({{7, 7}})};
  EXPECT_EQ(vorn_test::run(invoker->invoke(std::string("a"))), (Vector{7, 7}));
  EXPECT_EQ(invoker->attempts.size(), 3u);
  const auto span = only_span();
  EXPECT_FALSE(span.attributes.contains("error.type"));
  EXPECT_NE(span.status.code, otel::StatusCode::error);
}

TEST_F(EMInvocationSpan, AProviderErrorLeavesTranslatedAndIsRecordedOnTheSpan) {
  // With one retry allowed, the call makes two attempts before ProviderInternalError leaves it.
  // The caller's error.type "x" is replaced by that class name, and the span status becomes error.
  auto invoker = ScriptedEMInvoker::make({.retry_config = vorn_test::fast_retries(1, 5.0)});
  invoker->script = {EMStep::failure(provider_server_error())};
  EXPECT_THROW(vorn_test::run(invoker->invoke(std::string("a"), std::nullopt, Json{{"error.type", "x"}})),
               ProviderInternalError);
  EXPECT_EQ(invoker->attempts.size(), 2u);
  const auto span = only_span();
  EXPECT_EQ(text(span, "error.type"), "ProviderInternalError");
  EXPECT_EQ(span.status.code, otel::StatusCode::error);

  // A failure the extractor does not know becomes InvokerRuntimeError.
  exporter->clear();
  // A logic_error is not a RawProviderError, so no provider rule applies and it leaves as
  // InvokerRuntimeError.
  auto unknown = ScriptedEMInvoker::make();
  const auto odd = std::make_exception_ptr(std::logic_error("odd"));
  unknown->script = {EMStep::failure(odd)};
  EXPECT_THROW(vorn_test::run(unknown->invoke(std::string("a"))), InvokerRuntimeError);
  EXPECT_EQ(text(only_span(), "error.type"), "InvokerRuntimeError");
}

TEST_F(EMInvocationSpan, ATranslatedProviderErrorKeepsTheProvidersFailureAsItsCause) {
  // Resolved by the provider's rules or not, the invoker error leads to the failure it stands for.
  const std::vector<std::pair<std::exception_ptr, std::string>> failures = {
      {provider_server_error(), "ProviderInternalError"},
      {std::make_exception_ptr(std::logic_error("odd")), "InvokerRuntimeError"}};
  // For both kinds of failure, cause() returns the same exception_ptr that the script threw.
  for (const auto& [raw, expected_type] : failures) {
    auto invoker = ScriptedEMInvoker::make();
    invoker->script = {EMStep::failure(raw)};
    try {
      vorn_test::run(invoker->invoke(std::string("a")));
      ADD_FAILURE() << "no error";
    } catch (const vorn_rizurodez::exceptions::BaseInvokerError& error) {
      EXPECT_EQ(error.class_name(), expected_type);
      EXPECT_EQ(error.cause(), raw) << expected_type;
    }
  }
}

TEST_F(EMInvocationSpan, PackageErrorsTimeoutsAndNotImplementedPassUnchanged) {
  auto invoker = ScriptedEMInvoker::make();
  invoker->script = {EMStep::failure(std::make_exception_ptr(RizurodezValueError("bad part")))};
  // The value error comes out with its message as thrown, and its class name still lands in
  // error.type.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { vorn_test::run(invoker->invoke(std::string("a"))); }),
            "bad part");
  EXPECT_EQ(text(only_span(), "error.type"), "RizurodezValueError");

  exporter->clear();
  // With no retries and a 0.05 limit, a hanging step ends in TimeoutError.
  auto slow = ScriptedEMInvoker::make({.retry_config = vorn_test::fast_retries(0, 0.05)});
  slow->script = {EMStep::hang()};
  EXPECT_THROW(vorn_test::run(slow->invoke(std::string("a"))), vorn_core::TimeoutError);
  EXPECT_EQ(text(only_span(), "error.type"), "TimeoutError");

  exporter->clear();
  auto unfinished = ScriptedEMInvoker::make();
  unfinished->script = {EMStep::failure(std::make_exception_ptr(RizurodezNotImplementedError()))};
  EXPECT_THROW(vorn_test::run(unfinished->invoke(std::string("a"))), RizurodezNotImplementedError);
  EXPECT_EQ(text(only_span(), "error.type"), "RizurodezNotImplementedError");
}

// A provider class that leaves the provider call to the base.
class UnfinishedEMInvoker : public vorn_rizurodez::em_invoker::BaseEMInvoker {
 public:
  // The id supplies provider "jina" and name "unfinished", which the span below shows.
  UnfinishedEMInvoker() : BaseEMInvoker(ModelId::from_string("jina/unfinished"), {}, {}) {}

 protected:
  // Forwards to the base, whose provider call throws RizurodezNotImplementedError.
  boost::asio::awaitable<std::vector<Vector>> _invoke(const vorn_rizurodez::em_invoker::EMFormattedContent& content,
                                                      const Json& hyperparameters) override {
    return BaseEMInvoker::_invoke(content, hyperparameters);
  }
};

TEST_F(EMInvocationSpan, TheBaseProviderCallIsNotImplemented) {
  auto invoker = vorn_rizurodez::em_invoker::BaseEMInvoker::create<UnfinishedEMInvoker>();
  EXPECT_EQ(vorn_test::message_of<RizurodezNotImplementedError>(
                [&] { vorn_test::run(invoker->invoke(std::string("a"))); }),
            "This functionality is not implemented. Override it in a subclass.");
  const auto span = only_span();
  EXPECT_EQ(span.name, "embeddings unfinished");
  EXPECT_EQ(text(span, "gen_ai.provider.name"), "jina");
  EXPECT_EQ(text(span, "error.type"), "RizurodezNotImplementedError");
}

TEST_F(EMInvocationSpan, AWrongLengthReplyIsRecordedAndNotRetried) {
  // Two retries are allowed, yet an empty reply for one input fails on the first attempt, because
  // a wrong-length reply is not retried.
  auto invoker = ScriptedEMInvoker::make({.retry_config = vorn_test::fast_retries(2, 5.0)});
  invoker->script = {EMStep::reply({})};
  EXPECT_THROW(vorn_test::run(invoker->invoke(std::string("a"))), ProviderInternalError);
  EXPECT_EQ(invoker->attempts.size(), 1u);
  EXPECT_EQ(text(only_span(), "error.type"), "ProviderInternalError");
}

TEST_F(EMInvocationSpan, FailuresBeforeTheProviderCallOpenNoSpan) {
  auto invoker = ScriptedEMInvoker::make();
  // One content made of a list holding one text, wrapped in a list of contents, is rejected with a
  // value error before any span opens.
  EXPECT_THROW(vorn_test::run(invoker->invoke(std::vector<vorn_rizurodez::em_invoker::EMContent>{
                   std::vector<vorn_rizurodez::schema::EMContentItem>{std::string("a")}})),
               RizurodezValueError);
  EXPECT_TRUE(exporter->finished_spans().empty());
}

}  // namespace
