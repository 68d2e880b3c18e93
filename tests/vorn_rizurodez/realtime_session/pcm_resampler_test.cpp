/*
 * Checks PcmResampler on 16-bit PCM. A stream converted from 16 kHz to 24 kHz keeps its duration
 * and its pitch, and chunk edges that split a sample do not change the bytes produced. Equal rates
 * pass bytes through unchanged, and rates or channel counts outside the allowed limits are refused
 * with RizurodezValueError. sine_pcm builds the input and zero_crossings measures the output's
 * pitch. Output is gathered by calling process_into on each chunk and then appending flush, which
 * returns what the resampler still holds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/pcm_resampler.hpp"

namespace vorn_rizurodez::realtime_session {
namespace {

// Builds samples × 2 bytes of a sine wave at amplitude 12000. Each int16 is copied in the host's
// byte order.
std::string sine_pcm(int rate, double frequency, int samples) {
  std::string pcm(static_cast<std::size_t>(samples) * 2, '\0');
  for (int i = 0; i < samples; ++i) {
    auto value = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2 * std::numbers::pi * frequency * i / rate)));
    std::memcpy(pcm.data() + 2 * i, &value, 2);
  }
  return pcm;
}

// Counts sign changes between consecutive int16 samples. The sample before the first counts as 0
// (non-negative), and a trailing odd byte is skipped because the loop needs i + 1 < size.
int zero_crossings(const std::string& pcm) {
  int crossings = 0;
  std::int16_t previous = 0;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    std::int16_t value;
    std::memcpy(&value, pcm.data() + i, 2);
    if ((previous < 0 && value >= 0) || (previous >= 0 && value < 0)) ++crossings;
    previous = value;
  }
  return crossings;
}

TEST(PcmResampler, StreamedChunksKeepLengthAndPitch) {
  const std::string input = sine_pcm(16000, 440.0, 16000);  // one second
  PcmResampler resampler(16000, 24000);
  std::string output;
  // 640 bytes is 320 samples, 20 ms at 16 kHz.
  for (std::size_t offset = 0; offset < input.size(); offset += 640) {
    resampler.process_into(std::string_view(input).substr(offset, 640), output);
  }
  // Without the flush, the samples still held in the resampler would be missing from the length
  // check.
  output += resampler.flush();
  // 16000 samples × 24000 / 16000 = 24000 output samples, within 24 samples (0.1%).
  EXPECT_NEAR(static_cast<double>(output.size()) / 2, 24000.0, 24.0);
  // 440 Hz has 880 crossings a second at any rate.
  EXPECT_NEAR(zero_crossings(output), 880, 4);
}

TEST(PcmResampler, ChunkEdgesInsideASampleChangeNothing) {
  const std::string input = sine_pcm(16000, 300.0, 4000);
  PcmResampler even(16000, 24000);
  PcmResampler odd(16000, 24000);
  std::string from_even;
  std::string from_odd;
  for (std::size_t offset = 0; offset < input.size(); offset += 640) {
    even.process_into(std::string_view(input).substr(offset, 640), from_even);
  }
  // Chunks alternate between 641 and 639 bytes, so every other boundary (641, 1921, ...) falls
  // inside a sample. Each pair sums to 1280, keeping the offsets in step with the even run.
  for (std::size_t offset = 0, step = 641; offset < input.size(); offset += step, step = step == 641 ? 639 : 641) {
    odd.process_into(std::string_view(input).substr(offset, step), from_odd);
  }
  from_even += even.flush();
  from_odd += odd.flush();
  EXPECT_EQ(from_even.size(), from_odd.size());
  EXPECT_TRUE(from_even == from_odd);
}

TEST(PcmResampler, EqualRatesPassThrough) {
  PcmResampler same(24000, 24000);
  // Three bytes, not a whole number of samples, come back as given.
  EXPECT_EQ(same.process("abc"), "abc");
}

// Rates come from peers: one that no audio has is the package's value error, before any
// filter is made for it (from 1 Hz, each sample would become 24000).
TEST(PcmResampler, RefusesRatesAndChannelCountsNoAudioHas) {
  struct Case {
    int input_rate, output_rate, channels;
  };
  // Rates 0, 1 and 7999 sit below the range, 384001 above it, and the most negative int in range
  // of nothing. Output rate 1, zero channels and nine channels are refused too.
  for (const auto& c : std::vector<Case>{{0, 24000, 1}, {1, 24000, 1}, {7999, 24000, 1}, {384001, 24000, 1},
                                         {-2147483647 - 1, 24000, 1}, {24000, 1, 1}, {24000, 24000, 0},
                                         {48000, 24000, 9}}) {
    EXPECT_THROW(PcmResampler(c.input_rate, c.output_rate, c.channels), exceptions::RizurodezValueError)
        << c.input_rate << " " << c.output_rate << " " << c.channels;
  }
  // The limits themselves are accepted, and the highest rate gives an output rate of 384000.
  PcmResampler lowest(PcmResampler::LOWEST_RATE, PcmResampler::HIGHEST_RATE, PcmResampler::MOST_CHANNELS);
  EXPECT_EQ(lowest.output_rate(), 384000);
}

}  // namespace
}  // namespace vorn_rizurodez::realtime_session
