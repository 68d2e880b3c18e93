#include "otel/trace.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

struct RecordingProvider {
  std::shared_ptr<otel::InMemorySpanExporter> exporter = std::make_shared<otel::InMemorySpanExporter>();
  std::shared_ptr<otel::TracerProvider> provider = std::make_shared<otel::TracerProvider>();
  RecordingProvider() { provider->add_exporter(exporter); }
};

TEST(Span, RecordsTypedAttributesInFirstSetOrderAndReplacesInPlace) {
  RecordingProvider recording;
  auto tracer = recording.provider->get_tracer("lib", "1.2.3");
  {
    auto span = tracer->start_span("chat gpt-5", {.kind = otel::SpanKind::client});
    span->set_attribute("text", "literal");  // a literal must stay text, never bool
    span->set_attribute("flag", false);
    span->set_attribute("count", 7u);
    span->set_attribute("seconds", 0.35f);
    span->set_attribute("names", std::vector<std::string>{"a", "b"});
    span->set_attribute("flags", std::vector<bool>{true, false});
    span->set_attribute("counts", std::vector<std::int64_t>{1, 2});
    span->set_attribute("ratios", std::vector<double>{0.5});
    span->set_attribute("text", std::string("replaced"));
  }
  auto spans = recording.exporter->finished_spans();
  ASSERT_EQ(spans.size(), 1u);
  const auto& span = spans[0];
  EXPECT_EQ(span.name, "chat gpt-5");
  EXPECT_EQ(span.kind, otel::SpanKind::client);
  EXPECT_EQ(span.scope, (otel::InstrumentationScope{"lib", "1.2.3"}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : span.attributes) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "flag", "count", "seconds", "names", "flags", "counts", "ratios"}));
  EXPECT_EQ(std::get<std::string>(span.attributes.at("text")), "replaced");
  EXPECT_EQ(std::get<bool>(span.attributes.at("flag")), false);
  EXPECT_EQ(std::get<std::int64_t>(span.attributes.at("count")), 7);
  EXPECT_NEAR(std::get<double>(span.attributes.at("seconds")), 0.35, 1e-6);
  EXPECT_EQ(std::get<std::vector<std::string>>(span.attributes.at("names")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(std::get<std::vector<bool>>(span.attributes.at("flags")), (std::vector<bool>{true, false}));
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(span.attributes.at("counts")), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(std::get<std::vector<double>>(span.attributes.at("ratios")), (std::vector<double>{0.5}));
  EXPECT_THROW(span.attributes.at("missing"), std::out_of_range);
  EXPECT_LE(span.start_time, span.end_time);
}

TEST(Span, EventsExceptionsAndStatus) {
  RecordingProvider recording;
  auto span = recording.provider->get_tracer("lib")->start_span("op");
  span->add_event("retry", {{"attempt", std::int64_t{2}}});
  span->record_exception("TimeoutError", "took too long", {{"exception.escaped", true}});
  span->set_status(otel::StatusCode::error, "boom");
  span->set_status(otel::StatusCode::unset);  // unset never overrides
  span->end();
  span->set_attribute("after.end", true);  // ignored
  span->end();                             // a second end exports nothing more

  auto spans = recording.exporter->finished_spans();
  ASSERT_EQ(spans.size(), 1u);
  ASSERT_EQ(spans[0].events.size(), 2u);
  EXPECT_EQ(spans[0].events[0].name, "retry");
  EXPECT_EQ(std::get<std::int64_t>(spans[0].events[0].attributes.at("attempt")), 2);
  const auto& exception = spans[0].events[1];
  EXPECT_EQ(exception.name, "exception");
  EXPECT_EQ(std::get<std::string>(exception.attributes.at("exception.type")), "TimeoutError");
  EXPECT_EQ(std::get<std::string>(exception.attributes.at("exception.message")), "took too long");
  EXPECT_EQ(std::get<bool>(exception.attributes.at("exception.escaped")), true);
  EXPECT_EQ(spans[0].status, (otel::Status{otel::StatusCode::error, "boom"}));
  EXPECT_FALSE(spans[0].attributes.contains("after.end"));
}

TEST(Span, OkStatusIsFinalAndDescriptionOnlyForErrors) {
  RecordingProvider recording;
  auto tracer = recording.provider->get_tracer("lib");
  tracer->start_span("a")->set_status(otel::StatusCode::ok, "ignored");
  {
    auto span = tracer->start_span("b");
    span->set_status(otel::StatusCode::ok);
    span->set_status(otel::StatusCode::error, "late");
  }
  auto spans = recording.exporter->finished_spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].status, (otel::Status{otel::StatusCode::ok, ""}));
  EXPECT_EQ(spans[1].status, (otel::Status{otel::StatusCode::ok, ""}));
}

TEST(Span, ExplicitParentSharesTraceAndRootsStartNewTraces) {
  RecordingProvider recording;
  auto tracer = recording.provider->get_tracer("lib");
  auto parent = tracer->start_span("parent");
  auto child = tracer->start_span("child", {.parent = parent->context()});
  auto other_root = tracer->start_span("root");
  EXPECT_TRUE(parent->context().is_valid());
  EXPECT_EQ(child->context().trace_id, parent->context().trace_id);
  EXPECT_NE(child->context().span_id, parent->context().span_id);
  EXPECT_NE(other_root->context().trace_id, parent->context().trace_id);
  child->end();
  parent->end();
  auto spans = recording.exporter->finished_spans();
  ASSERT_EQ(spans.size(), 2u);  // in end order; the open root is not exported
  EXPECT_EQ(spans[0].name, "child");
  EXPECT_EQ(spans[0].parent_span_id, parent->context().span_id);
  EXPECT_EQ(spans[1].parent_span_id, "");
}

TEST(Tracer, GlobalTracerFollowsTheProviderInstalledLater) {
  auto tracer = otel::get_tracer("late-bound", "0.0.0");
  {
    auto span = tracer->start_span("before");
    EXPECT_FALSE(span->is_recording());
    EXPECT_FALSE(span->context().is_valid());
    const otel::SpanContext caller{.trace_id = std::string(32, 'a'), .span_id = std::string(16, 'b')};
    EXPECT_EQ(tracer->start_span("under the caller's span", {.parent = caller})->context(), caller);
    span->set_attribute("ignored", 1);
  }
  RecordingProvider recording;
  otel::set_tracer_provider(recording.provider);
  {
    auto span = tracer->start_span("after", {.attributes = {{"given.at.start", "yes"}}});
    EXPECT_TRUE(span->is_recording());
  }
  otel::set_tracer_provider(nullptr);
  auto spans = recording.exporter->finished_spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "after");
  EXPECT_EQ(spans[0].scope, (otel::InstrumentationScope{"late-bound", "0.0.0"}));
  EXPECT_EQ(std::get<std::string>(spans[0].attributes.at("given.at.start")), "yes");
}

TEST(TracerProvider, SameScopeSameTracerAndShutdownStopsExport) {
  RecordingProvider recording;
  EXPECT_EQ(recording.provider->get_tracer("lib", "1"), recording.provider->get_tracer("lib", "1"));
  EXPECT_NE(recording.provider->get_tracer("lib", "1"), recording.provider->get_tracer("lib", "2"));
  auto span = recording.provider->get_tracer("lib")->start_span("late");
  recording.provider->shutdown();
  span->end();
  EXPECT_TRUE(recording.exporter->finished_spans().empty());
}

TEST(TracerProvider, SpansEndedOnManyThreadsAreAllExported) {
  RecordingProvider recording;
  auto tracer = recording.provider->get_tracer("lib");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&tracer] {
      for (int i = 0; i < 100; ++i) tracer->start_span("s")->set_attribute("i", i);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(recording.exporter->finished_spans().size(), 800u);
}

}  // namespace
