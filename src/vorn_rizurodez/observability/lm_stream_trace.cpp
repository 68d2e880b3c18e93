/*
 * Measures the time to the first streamed chunk. start_request stamps the clock for each attempt
 * until a chunk has been recorded. record_first_chunk then writes the elapsed seconds onto the
 * span at most once.
 */
#include "vorn_rizurodez/observability/lm_stream_trace.hpp"

#include <algorithm>

#include "vorn_rizurodez/observability/tracing.hpp"

namespace vorn_rizurodez::observability {

LMStreamTraceState::LMStreamTraceState(std::shared_ptr<otel::Span> span, const vorn_core::MonotonicClock& clock)
    : span_(std::move(span)), clock_(clock) {}

void LMStreamTraceState::start_request() {
  if (first_chunk_recorded_) return;
  request_start_time_ = clock_.now();
}

void LMStreamTraceState::record_first_chunk() {
  if (first_chunk_recorded_ || !request_start_time_) return;
  // Set before writing, so a failing write is not attempted again.
  first_chunk_recorded_ = true;
  std::chrono::duration<double> elapsed = clock_.now() - *request_start_time_;
  // The duration is clamped at zero, so a clock reading earlier than the stamped start writes 0.0
  // rather than a negative figure; a null span skips the write but still marks the chunk recorded.
  if (span_) span_->set_attribute(SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK, std::max(0.0, elapsed.count()));
}

}  // namespace vorn_rizurodez::observability
