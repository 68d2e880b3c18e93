#pragma once
// Time from the start of a streamed provider attempt to its first chunk, written once on
// the call's span as "gen_ai.response.time_to_first_chunk" (seconds).
//
//   LMStreamTraceState timing(span);
//   auto chain = OutputTransformerChain::from_configs(configs, emitter,
//                                                     [&timing] { timing.record_first_chunk(); });
//   timing.start_request();            // before each attempt; a retry restarts the clock
//   co_await provider_call(chain);      // the chain reports the first chunk
//
// Measured on a monotonic clock, so a wall clock set back or forward mid-stream does not
// distort the figure.

#include <chrono>
#include <memory>
#include <optional>

#include "otel/trace.hpp"
#include "vorn_core/clock.hpp"

namespace vorn_rizurodez::observability {

// Track streaming metrics for one language-model operation span.
class LMStreamTraceState {
 public:
  explicit LMStreamTraceState(std::shared_ptr<otel::Span> span,
                              const vorn_core::MonotonicClock& clock = vorn_core::system_monotonic_clock());

  // Starts (or restarts) timing the current attempt; does nothing once recorded.
  void start_request();
  // Records the elapsed time at the first chunk; later calls, and calls before any
  // attempt started, do nothing.
  void record_first_chunk();

 private:
  std::shared_ptr<otel::Span> span_;
  const vorn_core::MonotonicClock& clock_;
  std::optional<std::chrono::steady_clock::time_point> request_start_time_;
  bool first_chunk_recorded_ = false;
};

}  // namespace vorn_rizurodez::observability
