/*
 * Wraps one libsoxr stream resampler for interleaved 16-bit PCM. It is created in the constructor
 * and kept across calls, so filter state carries over between chunks. `process` and `process_into`
 * feed whole frames to soxr and keep any leftover partial frame in `Impl::carry`, which is put in
 * front of the next chunk. `flush` drains what the filter still holds. With equal rates no soxr
 * object exists: bytes are appended unchanged and `flush` returns nothing.
 */
#include "vorn_rizurodez/realtime_session/pcm_resampler.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <soxr.h>

#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::realtime_session {

struct PcmResampler::Impl {
  soxr_t soxr = nullptr;
  // With more than one channel this can hold up to frame_bytes - 1 bytes, not just one.
  std::string carry;  // a byte of a sample whose other byte is still to come
  ~Impl() {
    if (soxr != nullptr) soxr_delete(soxr);
  }
};

PcmResampler::PcmResampler(int input_rate, int output_rate, int channels)
    : input_rate_(input_rate), output_rate_(output_rate), channels_(channels), impl_(std::make_unique<Impl>()) {
  if (!is_audio_rate(input_rate) || !is_audio_rate(output_rate) || channels < 1 || channels > MOST_CHANNELS) {
    throw exceptions::RizurodezValueError(
        "Cannot resample audio from " + std::to_string(input_rate) + " Hz to " + std::to_string(output_rate) +
        " Hz with " + std::to_string(channels) + " channels. Use rates from " + std::to_string(LOWEST_RATE) + " to " +
        std::to_string(HIGHEST_RATE) + " Hz and 1 to " + std::to_string(MOST_CHANNELS) + " channels and retry.");
  }
  // With equal rates `soxr` stays null, which `process_into` and `flush` both test to pass bytes
  // through.
  if (input_rate == output_rate) return;
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;  // the same input gives the same output
  // Medium quality keeps the filter short: speech loses nothing and the delay stays low.
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ | SOXR_MINIMUM_PHASE, 0);
  soxr_error_t error = nullptr;
  // Impl owns the handle and deletes it in its destructor; the defaulted moves hand `impl_` over,
  // so only one object owns it.
  impl_->soxr = soxr_create(input_rate, output_rate, static_cast<unsigned>(channels), &error, &io, &quality, nullptr);
  if (error != nullptr) {
    throw exceptions::RizurodezValueError("Cannot resample audio from " + std::to_string(input_rate) + " Hz to " +
                                          std::to_string(output_rate) + " Hz: " + error + ".");
  }
}

PcmResampler::~PcmResampler() = default;
PcmResampler::PcmResampler(PcmResampler&&) noexcept = default;
PcmResampler& PcmResampler::operator=(PcmResampler&&) noexcept = default;

std::string PcmResampler::process(std::string_view pcm) {
  std::string out;
  process_into(pcm, out);
  return out;
}

void PcmResampler::process_into(std::string_view pcm, std::string& out) {
  if (impl_->soxr == nullptr) {
    out.append(pcm);
    return;
  }
  const std::size_t frame_bytes = 2 * static_cast<std::size_t>(channels_);
  std::string joined;
  if (!impl_->carry.empty()) {
    joined = impl_->carry;
    joined.append(pcm);
    pcm = joined;
    impl_->carry.clear();
  }
  // Example: with 2 channels (frame_bytes 4) and 10 joined bytes, frames is 2, and the last 2
  // bytes go to carry for the next call.
  const std::size_t frames = pcm.size() / frame_bytes;
  impl_->carry.assign(pcm.substr(frames * frame_bytes));
  // soxr takes input only while it has room for output: go on until it took every frame.
  const char* input = pcm.data();
  std::size_t remaining = frames;
  do {
    // The room is the remaining frames scaled by output_rate / input_rate, plus 256 frames of
    // slack. For example, 160 frames from 16000 to 24000 Hz give 240 + 256 = 496.
    const std::size_t capacity =
        remaining * static_cast<std::size_t>(output_rate_) / static_cast<std::size_t>(input_rate_) + 256;
    const std::size_t start = out.size();
    out.resize(start + capacity * frame_bytes);
    std::size_t used = 0;
    std::size_t made = 0;
    soxr_error_t error = soxr_process(impl_->soxr, input, remaining, &used, out.data() + start, capacity, &made);
    // `out` is shrunk to what soxr actually produced, so the reserved but unused bytes never reach
    // the caller, even when an error follows.
    out.resize(start + made * frame_bytes);
    if (error != nullptr) throw std::runtime_error(std::string("PcmResampler: ") + error);
    // The input advances by the frames soxr consumed; the loop repeats with the rest.
    input += used * frame_bytes;
    remaining -= used;
  } while (remaining > 0);
}

std::string PcmResampler::flush() {
  std::string out;
  if (impl_->soxr == nullptr) return out;
  const std::size_t frame_bytes = 2 * static_cast<std::size_t>(channels_);
  for (;;) {
    const std::size_t capacity = 1024;
    const std::size_t start = out.size();
    out.resize(start + capacity * frame_bytes);
    std::size_t made = 0;
    // A null input tells soxr that the input has ended, so it emits the samples its filter still
    // holds.
    soxr_error_t error = soxr_process(impl_->soxr, nullptr, 0, nullptr, out.data() + start, capacity, &made);
    out.resize(start + made * frame_bytes);
    if (error != nullptr) throw std::runtime_error(std::string("PcmResampler: ") + error);
    // A call that fills fewer than 1024 frames means soxr has nothing left. A full buffer may mean
    // more is pending, so the loop goes on.
    if (made < capacity) break;
  }
  return out;
}

}  // namespace vorn_rizurodez::realtime_session
