#pragma once
// Captures the spans a test makes: installs a tracer provider with an in-memory exporter
// for its lifetime and removes it again.
//
//   vorn_test::SpanCapture capture;
//   run(invoker->invoke(...));
//   auto spans = capture.finished_spans();
//
// Header-only; a test program that includes it links vorn_otel (every invoker does).

#include <memory>
#include <vector>

#include "otel/trace.hpp"

namespace vorn_test {

class SpanCapture {
 public:
  SpanCapture() {
    auto provider = std::make_shared<otel::TracerProvider>();
    provider->add_exporter(exporter_);
    otel::set_tracer_provider(provider);
  }
  ~SpanCapture() { otel::set_tracer_provider(nullptr); }
  SpanCapture(const SpanCapture&) = delete;
  SpanCapture& operator=(const SpanCapture&) = delete;

  std::vector<otel::SpanData> finished_spans() const { return exporter_->finished_spans(); }
  void clear() { exporter_->clear(); }

 private:
  std::shared_ptr<otel::InMemorySpanExporter> exporter_ = std::make_shared<otel::InMemorySpanExporter>();
};

}  // namespace vorn_test
