// The realtime audio path of the xAI session, per 20 ms chunk:
//   input:  a 16 kHz chunk as its input event -> base64 -> the "input_audio_buffer.append"
//           frame the writer sends (the interface takes 16 kHz PCM as it is);
//   output: a server "response.output_audio.delta" message -> read as a JSON object ->
//           strict base64 decoding -> output audio event on the output queue (and taken
//           off again, as the dispatcher would).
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
#include "vorn_rizurodez/realtime_session/xai_realtime_session.hpp"

namespace {

using namespace vorn_rizurodez::realtime_session;

std::string xai_speech_like_pcm(int rate, int samples) {
  std::mt19937 random(11);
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

void BM_XAIInputChunkToFrame(benchmark::State& state) {
  const std::string chunk = xai_speech_like_pcm(16000, 320);  // 20 ms
  for (auto _ : state) {
    RealtimeEvent event = RealtimeEvent::input_audio(chunk, {{"mime_type", "audio/pcm"}});
    std::string frame = xai_audio_append_frame(pystyle::b64encode(event.data.value()));
    benchmark::DoNotOptimize(frame);
  }
  state.SetLabel("20 ms of 16 kHz PCM in");
}
BENCHMARK(BM_XAIInputChunkToFrame);

void BM_XAIServerAudioEventToOutputEvent(benchmark::State& state) {
  const std::string audio = xai_speech_like_pcm(24000, 480);  // 20 ms
  Json server_event{{"type", "response.output_audio.delta"},
                    {"event_id", "event_4821"},
                    {"response_id", "resp_001"},
                    {"item_id", "item_001"},
                    {"output_index", 0},
                    {"content_index", 0},
                    {"delta", pystyle::b64encode(audio)}};
  const std::string frame = server_event.dump();
  vorn_core::TaskGroup unused_group(boost::asio::system_executor{});
  auto output_queue = std::make_shared<RealtimeEventQueue>();
  XAIRealtimeOrchestrator orchestrator(
      nullptr,
      RealtimeOrchestrator::Parts{.task_group = &unused_group,
                                  .output_queue = output_queue,
                                  .logger = vorn_core::LoggerManager().get_logger("xai-realtime-bench")},
      {});
  for (auto _ : state) {
    std::optional<Json> event = parse_xai_server_message(frame);
    if (event && event->value("type", "") == xai_realtime::EventType::RESPONSE_OUTPUT_AUDIO_DELTA) {
      std::string decoded = orchestrator._decode_audio((*event)["delta"]);
      output_queue->try_push(RealtimeEvent::output_audio(std::move(decoded)));
    }
    auto delivered = output_queue->try_pop();
    benchmark::DoNotOptimize(delivered);
  }
  state.SetLabel("20 ms of 24 kHz PCM out");
}
BENCHMARK(BM_XAIServerAudioEventToOutputEvent);

}  // namespace
