#pragma once
// Streaming sample-rate conversion of 16-bit little-endian PCM.
//
//   PcmResampler to_24k(16000, 24000);        // mono
//   std::string out = to_24k.process(chunk);  // about 1.5 times as many samples
//
// One resampler serves one stream: it keeps the filter's state (and a trailing odd byte)
// from chunk to chunk, so chunk edges leave no clicks. The filter holds back a few
// milliseconds of audio; `flush` gives them out at the end of a stream. With equal rates
// the bytes pass through unchanged. Rates outside what audio has (8 kHz to 384 kHz) and
// channel counts outside 1 to 8 are refused with `RizurodezValueError`: rates come from
// peers, and a rate of 1 Hz would turn each sample into thousands.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vorn_rizurodez::realtime_session {

class PcmResampler {
 public:
  static constexpr int LOWEST_RATE = 8000;
  static constexpr int HIGHEST_RATE = 384000;
  static constexpr int MOST_CHANNELS = 8;
  static constexpr bool is_audio_rate(std::int64_t rate) noexcept { return rate >= LOWEST_RATE && rate <= HIGHEST_RATE; }

  PcmResampler(int input_rate, int output_rate, int channels = 1);
  ~PcmResampler();
  PcmResampler(PcmResampler&&) noexcept;
  PcmResampler& operator=(PcmResampler&&) noexcept;

  int input_rate() const noexcept { return input_rate_; }
  int output_rate() const noexcept { return output_rate_; }

  std::string process(std::string_view pcm);
  // Appends the converted samples to `out` (no allocation once `out` has room).
  void process_into(std::string_view pcm, std::string& out);
  std::string flush();

 private:
  struct Impl;
  int input_rate_;
  int output_rate_;
  int channels_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn_rizurodez::realtime_session
