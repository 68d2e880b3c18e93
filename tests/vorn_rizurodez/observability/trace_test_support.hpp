#pragma once
// A span that records into memory and a logger whose lines a test can read.

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "otel/trace.hpp"
#include "support/recording_log_sink.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/observability/lm_trace_content.hpp"

namespace trace_test {

// A capture configuration with exactly the given flags on.
inline vorn_rizurodez::observability::LMTraceContentConfig flags(
    std::initializer_list<bool vorn_rizurodez::observability::LMTraceContentConfig::*> on) {
  vorn_rizurodez::observability::LMTraceContentConfig config;
  for (auto flag : on) config.*flag = true;
  return config;
}

struct RecordedLog {
  vorn_test::LogCapture capture;
  std::shared_ptr<vorn_core::Logger> logger = vorn_core::LoggerManager().get_logger("trace_test.invoker");
  // The records of this logger as "level|message" (level: warning, error).
  std::vector<std::string> records() const {
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
      if (record.logger != logger->name()) continue;
      std::string level = record.level == vorn_core::LogLevel::ERROR ? "error"
                          : record.level == vorn_core::LogLevel::WARNING ? "warning"
                                                                         : "other";
      lines.push_back(level + "|" + record.message);
    }
    return lines;
  }
};

struct RecordedSpan {
  std::shared_ptr<otel::InMemorySpanExporter> exporter = std::make_shared<otel::InMemorySpanExporter>();
  std::shared_ptr<otel::TracerProvider> provider = std::make_shared<otel::TracerProvider>();
  std::shared_ptr<otel::Span> span;
  RecordedSpan() {
    provider->add_exporter(exporter);
    span = provider->get_tracer("test")->start_span("chat");
  }
  // Ends the span and returns its attributes.
  otel::Attributes finish() {
    span->end();
    return exporter->finished_spans().at(0).attributes;
  }
  std::string text(std::string_view key) { return std::get<std::string>(finish().at(key)); }
};

}  // namespace trace_test
