/*
 * Checks the package tracer and stream timing. get_tracer returns one shared tracer for all
 * threads under the vorn-inference scope, and its spans go to whatever provider is installed when
 * they are made, even one installed after the tracer was fetched. SpanAttribute constants are
 * pinned to their key strings. LMStreamTraceState, driven by a hand-set clock, writes time to
 * first chunk in seconds from the latest start_request, once, and not at all without a started
 * attempt.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "vorn_core/clock.hpp"
#include "vorn_rizurodez/observability/lm_stream_trace.hpp"
#include "vorn_rizurodez/observability/tracing.hpp"

namespace observability = vorn_rizurodez::observability;
using observability::SpanAttribute;

namespace {

// A clock that moves only when the test changes at, so elapsed times are exact.
struct ManualClock final : vorn_core::MonotonicClock {
  std::chrono::steady_clock::time_point at{};
  std::chrono::steady_clock::time_point now() const override { return at; }
};

// Collects finished spans from its own provider in memory; only_span expects exactly one.
struct Recording {
  std::shared_ptr<otel::InMemorySpanExporter> exporter = std::make_shared<otel::InMemorySpanExporter>();
  std::shared_ptr<otel::TracerProvider> provider = std::make_shared<otel::TracerProvider>();
  Recording() { provider->add_exporter(exporter); }
  std::shared_ptr<otel::Span> span() { return provider->get_tracer("test")->start_span("chat"); }
  otel::SpanData only_span() {
    auto spans = exporter->finished_spans();
    EXPECT_EQ(spans.size(), 1u);
    return spans.at(0);
  }
};

TEST(Tracer, OneTracerForEveryThreadWithThePackageScope) {
  std::vector<std::thread> threads;
  std::vector<otel::Tracer*> seen(8);
  // Each thread stores the raw tracer pointer it got; a single distinct pointer means all threads
  // share one tracer.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = observability::get_tracer().get(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<otel::Tracer*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0], observability::get_tracer().get());
  EXPECT_EQ(observability::get_tracer()->scope().name, "vorn-inference");
  EXPECT_FALSE(observability::get_tracer()->scope().version.empty());
}

TEST(Tracer, SpansOfThePackageTracerReachAProviderInstalledLater) {
  auto tracer = observability::get_tracer();
  Recording recording;
  otel::set_tracer_provider(recording.provider);
  {
    // The span's lifetime ends with this block, before the provider is reset and the export is
    // read.
    auto span = tracer->start_span("chat gpt-5", {.kind = otel::SpanKind::client});
    span->set_attribute(SpanAttribute::OPERATION_NAME, "chat");
    span->set_attribute(SpanAttribute::REQUEST_STREAM, true);
  }
  // Resetting the global provider keeps later tests from exporting into this recording.
  otel::set_tracer_provider(nullptr);
  auto span = recording.only_span();
  EXPECT_EQ(span.name, "chat gpt-5");
  EXPECT_EQ(span.kind, otel::SpanKind::client);
  EXPECT_EQ(span.scope.name, "vorn-inference");
  EXPECT_EQ(std::get<std::string>(span.attributes.at("gen_ai.operation.name")), "chat");
  EXPECT_EQ(std::get<bool>(span.attributes.at("gen_ai.request.stream")), true);
}

TEST(SpanAttribute, KeysOutsideTheGenAiFamilyAndDottedUsageKeys) {
  EXPECT_EQ(SpanAttribute::RESPONSE_IS_BYOK, "vorn.response.is_byok");
  EXPECT_EQ(SpanAttribute::ERROR_TYPE, "error.type");
  EXPECT_EQ(SpanAttribute::COMPONENT_NAME, "vorn.component.name");
  EXPECT_EQ(SpanAttribute::USAGE_CACHE_READ_INPUT_TOKENS, "gen_ai.usage.cache_read.input_tokens");
  EXPECT_EQ(SpanAttribute::USAGE_CACHE_WRITE_INPUT_TOKENS, "gen_ai.usage.cache_write.input_tokens");
  EXPECT_EQ(SpanAttribute::USAGE_REASONING_OUTPUT_TOKENS, "gen_ai.usage.reasoning.output_tokens");
  EXPECT_EQ(SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK, "gen_ai.response.time_to_first_chunk");
}

using namespace std::chrono_literals;

// Trace: start at 0, restart at 2s, first chunk at 2.35s, so 0.35 seconds is written; the restart
// at 7.35s and the second chunk change nothing.
TEST(LMStreamTraceState, WritesSecondsFromTheLatestAttemptStartOnce) {
  Recording recording;
  ManualClock clock;
  {
    auto span = recording.span();
    observability::LMStreamTraceState state(span, clock);
    state.record_first_chunk();  // no attempt yet: nothing
    state.start_request();
    clock.at += 2s;
    state.start_request();  // a retry restarts the clock
    clock.at += 350ms;
    state.record_first_chunk();
    clock.at += 5s;
    state.start_request();  // after the first chunk the start is frozen
    state.record_first_chunk();
  }
  auto span = recording.only_span();
  EXPECT_NEAR(std::get<double>(span.attributes.at("gen_ai.response.time_to_first_chunk")), 0.35, 1e-9);
}

// Two chunks with no start_request leave the attribute absent once the state and its span go out
// of scope.
TEST(LMStreamTraceState, NothingIsWrittenWithoutAStartedAttempt) {
  Recording recording;
  ManualClock clock;
  {
    observability::LMStreamTraceState state(recording.span(), clock);
    state.record_first_chunk();
    state.record_first_chunk();
  }
  EXPECT_FALSE(recording.only_span().attributes.contains("gen_ai.response.time_to_first_chunk"));
}

}  // namespace
