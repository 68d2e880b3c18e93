// The realtime audio path of the xAI session, per 20 ms chunk:
//   input:  a 16 kHz chunk as its input event -> base64 -> the "input_audio_buffer.append"
//           frame the writer sends (the interface takes 16 kHz PCM as it is);
//   output: a server "response.output_audio.delta" message -> read as a JSON object ->
//           strict base64 decoding -> output audio event on the output queue (and taken
//           off again, as the dispatcher would).
#include <benchmark/benchmark.h>

#include "pystyle/base64.hpp"
#include "realtime_bench_support.hpp"
#include "vorn_rizurodez/realtime_session/xai_realtime_session.hpp"

namespace {

using namespace vorn_rizurodez::realtime_session;
using vorn_bench::speech_like_pcm;

void BM_XAIInputChunkToFrame(benchmark::State& state) {
  const std::string chunk = speech_like_pcm(16000, 320, 11);  // 20 ms
  for (auto _ : state) {
    RealtimeEvent event = RealtimeEvent::input_audio(chunk, {{"mime_type", "audio/pcm"}});
    std::string frame = xai_audio_append_frame(pystyle::b64encode(event.data.value()));
    benchmark::DoNotOptimize(frame);
  }
  state.SetLabel("20 ms of 16 kHz PCM in");
}
BENCHMARK(BM_XAIInputChunkToFrame);

void BM_XAIServerAudioEventToOutputEvent(benchmark::State& state) {
  const std::string audio = speech_like_pcm(24000, 480, 11);  // 20 ms
  Json server_event{{"type", "response.output_audio.delta"},
                    {"event_id", "event_4821"},
                    {"response_id", "resp_001"},
                    {"item_id", "item_001"},
                    {"output_index", 0},
                    {"content_index", 0},
                    {"delta", pystyle::b64encode(audio)}};
  const std::string frame = server_event.dump();
  vorn_bench::DetachedOrchestratorParts detached("xai-realtime-bench");
  auto& output_queue = detached.output_queue;
  XAIRealtimeOrchestrator orchestrator(nullptr, detached.parts(), {});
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
