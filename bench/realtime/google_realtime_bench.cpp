// The realtime audio path of the Google live session, per 20 ms chunk:
//   input:  a 16 kHz chunk as its input event -> the "realtimeInput" audio message the writer
//           sends (base64 written straight into the frame; the interface takes 16 kHz PCM);
//   output: a server "serverContent" message with one inline-data part of 24 kHz PCM -> read
//           as a JSON object -> strict base64 decoding -> output audio event on the output
//           queue (and taken off again, as the dispatcher would).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>

#include <boost/asio/system_executor.hpp>

#include "pystyle/base64.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/realtime_session/google_realtime_session.hpp"

namespace {

using namespace vorn_rizurodez::realtime_session;

std::string google_speech_like_pcm(int rate, int samples) {
  std::mt19937 random(13);
  std::normal_distribution<double> noise(0.0, 300.0);
  std::string pcm(static_cast<std::size_t>(samples) * 2, '\0');
  for (int i = 0; i < samples; ++i) {
    double t = static_cast<double>(i) / rate;
    double value = 6000 * std::sin(2 * std::numbers::pi * 180 * t) + 2500 * std::sin(2 * std::numbers::pi * 720 * t) +
                   noise(random);
    auto sample = static_cast<std::int16_t>(std::lround(value));
    std::memcpy(pcm.data() + 2 * i, &sample, 2);
  }
  return pcm;
}

void BM_GoogleInputChunkToFrame(benchmark::State& state) {
  const std::string chunk = google_speech_like_pcm(16000, 320);  // 20 ms
  for (auto _ : state) {
    RealtimeEvent event = RealtimeEvent::input_audio(chunk, {{"mime_type", "audio/pcm"}});
    std::string frame = google_live_media_frame("audio", event.data.value(), event.metadata["mime_type"].get<std::string>());
    benchmark::DoNotOptimize(frame);
  }
  state.SetLabel("20 ms of 16 kHz PCM in");
}
BENCHMARK(BM_GoogleInputChunkToFrame);

void BM_GoogleServerAudioMessageToOutputEvent(benchmark::State& state) {
  const std::string audio = google_speech_like_pcm(24000, 480);  // 20 ms
  Json message{{"serverContent",
                {{"modelTurn",
                  {{"role", "model"},
                   {"parts", Json::array({{{"inlineData", {{"mimeType", "audio/pcm;rate=24000"},
                                                           {"data", pystyle::b64encode(audio)}}}}})}}}}}};
  const std::string frame = message.dump();
  vorn_core::TaskGroup unused_group(boost::asio::system_executor{});
  auto output_queue = std::make_shared<RealtimeEventQueue>();
  GoogleRealtimeOrchestrator orchestrator(
      nullptr,
      RealtimeOrchestrator::Parts{.task_group = &unused_group,
                                  .output_queue = output_queue,
                                  .logger = vorn_core::LoggerManager().get_logger("google-realtime-bench")},
      {});
  for (auto _ : state) {
    std::optional<Json> parsed = parse_google_live_message(frame);
    if (parsed) {
      auto content = parsed->find("serverContent");
      if (content != parsed->end()) orchestrator._process_audio_output(*content);
    }
    auto delivered = output_queue->try_pop();
    benchmark::DoNotOptimize(delivered);
  }
  state.SetLabel("20 ms of 24 kHz PCM out");
}
BENCHMARK(BM_GoogleServerAudioMessageToOutputEvent);

}  // namespace
