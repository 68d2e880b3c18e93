#pragma once
// A span that records into memory and a logger whose lines a test can read.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "otel/trace.hpp"

namespace trace_test {

struct RecordedLog {
  std::ostringstream stream;
  std::shared_ptr<spdlog::logger> logger;
  RecordedLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream);
    sink->set_pattern("%l|%v");
    logger = std::make_shared<spdlog::logger>("trace_test", sink);
    logger->set_level(spdlog::level::trace);
  }
  // Lines as "level|message"; continuation lines of one record stay in that record.
  std::vector<std::string> records() const {
    std::vector<std::string> lines;
    std::istringstream in(stream.str());
    for (std::string line; std::getline(in, line);) {
      if (line.find('|') != std::string::npos || lines.empty()) {
        lines.push_back(line);
      } else {
        lines.back() += "\n" + line;
      }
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
