#pragma once
// Installs a tracer provider with an in-memory exporter for as long as it lives, or
// nothing; for benchmarks that compare calls with and without tracing.
//
//   vorn_test::InMemoryTracing tracing(state.range(0) != 0);
//   for (auto _ : state) { run_one_call(); tracing.drain(); }   // memory stays flat

#include <memory>

#include "otel/trace.hpp"

namespace vorn_test {

class InMemoryTracing {
 public:
  explicit InMemoryTracing(bool traced) {
    if (!traced) return;
    auto provider = std::make_shared<otel::TracerProvider>();
    provider->add_exporter(exporter_);
    otel::set_tracer_provider(provider);
  }
  ~InMemoryTracing() { otel::set_tracer_provider(nullptr); }
  InMemoryTracing(const InMemoryTracing&) = delete;
  InMemoryTracing& operator=(const InMemoryTracing&) = delete;

  void drain() { exporter_->clear(); }

 private:
  std::shared_ptr<otel::InMemorySpanExporter> exporter_ = std::make_shared<otel::InMemorySpanExporter>();
};

}  // namespace vorn_test
