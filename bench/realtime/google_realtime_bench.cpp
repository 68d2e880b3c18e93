// The realtime audio path of the Google live session, per 20 ms chunk:
//   input:  a 16 kHz chunk as its input event -> the "realtimeInput" audio message the writer
//           sends (base64 written straight into the frame; the interface takes 16 kHz PCM);
//   output: a server "serverContent" message with one inline-data part of 24 kHz PCM -> read
//           as a JSON object -> strict base64 decoding -> output audio event on the output
//           queue (and taken off again, as the dispatcher would).
#include <benchmark/benchmark.h>

#include "pystyle/base64.hpp"
#include "realtime_bench_support.hpp"
#include "vorn_rizurodez/realtime_session/google_realtime_session.hpp"

namespace {

using namespace vorn_rizurodez::realtime_session;
using vorn_bench::speech_like_pcm;

void BM_GoogleInputChunkToFrame(benchmark::State& state) {
  const std::string chunk = speech_like_pcm(16000, 320, 13);  // 20 ms
  for (auto _ : state) {
    RealtimeEvent event = RealtimeEvent::input_audio(chunk, {{"mime_type", "audio/pcm"}});
    std::string frame = google_live_media_frame("audio", event.data.value(), event.metadata["mime_type"].get<std::string>());
    benchmark::DoNotOptimize(frame);
  }
  state.SetLabel("20 ms of 16 kHz PCM in");
}
BENCHMARK(BM_GoogleInputChunkToFrame);

void BM_GoogleServerAudioMessageToOutputEvent(benchmark::State& state) {
  const std::string audio = speech_like_pcm(24000, 480, 13);  // 20 ms
  Json message{{"serverContent",
                {{"modelTurn",
                  {{"role", "model"},
                   {"parts", Json::array({{{"inlineData", {{"mimeType", "audio/pcm;rate=24000"},
                                                           {"data", pystyle::b64encode(audio)}}}}})}}}}}};
  const std::string frame = message.dump();
  vorn_bench::DetachedOrchestratorParts detached("google-realtime-bench");
  auto& output_queue = detached.output_queue;
  GoogleRealtimeOrchestrator orchestrator(nullptr, detached.parts(), {});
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
