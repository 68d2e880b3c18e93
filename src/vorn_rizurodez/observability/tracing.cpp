#include "vorn_rizurodez/observability/tracing.hpp"

#include <atomic>
#include <mutex>

#ifndef VORN_RIZURODEZ_VERSION
#define VORN_RIZURODEZ_VERSION "0.0.0"
#endif

namespace vorn_rizurodez::observability {
namespace {

std::mutex tracer_lock;
std::shared_ptr<otel::Tracer> tracer;
std::atomic<otel::Tracer*> published{nullptr};

}  // namespace

std::shared_ptr<otel::Tracer> get_tracer() {
  // Once made, the tracer is read without the lock; `tracer` never changes afterwards.
  if (published.load(std::memory_order_acquire) != nullptr) return tracer;
  std::lock_guard lock(tracer_lock);
  if (!tracer) {
    tracer = otel::get_tracer(TRACER_NAME, VORN_RIZURODEZ_VERSION);
    published.store(tracer.get(), std::memory_order_release);
  }
  return tracer;
}

}  // namespace vorn_rizurodez::observability
