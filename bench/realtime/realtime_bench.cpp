// The realtime audio path of the OpenAI session, per 20 ms chunk:
//   input:  a 16 kHz chunk as its input event -> resampled to 24 kHz -> base64 -> the
//           "input_audio_buffer.append" frame the writer sends;
//   output: a server "response.output_audio.delta" text frame -> parsed and checked ->
//           strict base64 decoding -> output audio event on the output queue (and taken
//           off again, as the dispatcher would).
#include <benchmark/benchmark.h>

#include "pystyle/base64.hpp"
#include "realtime_bench_support.hpp"
#include "vorn_rizurodez/realtime_session/openai_realtime_session.hpp"

namespace {

using namespace vorn_rizurodez::realtime_session;
using vorn_bench::speech_like_pcm;

void BM_InputChunkToFrame(benchmark::State& state) {
  const std::string chunk = speech_like_pcm(16000, 320, 7);  // 20 ms
  PcmResampler resampler(16000, openai_realtime::PCM_SAMPLE_RATE);
  std::string resampled;
  for (auto _ : state) {
    RealtimeEvent event = RealtimeEvent::input_audio(chunk, {{"mime_type", "audio/pcm"}});
    resampled.clear();
    resampler.process_into(event.data.value(), resampled);
    std::string frame = openai_audio_append_frame(pystyle::b64encode(resampled));
    benchmark::DoNotOptimize(frame);
  }
  state.SetLabel("20 ms of 16 kHz PCM in");
}
BENCHMARK(BM_InputChunkToFrame);

void BM_ServerAudioEventToOutputEvent(benchmark::State& state) {
  const std::string audio = speech_like_pcm(24000, 480, 7);  // 20 ms
  Json server_event{{"type", "response.output_audio.delta"},
                    {"event_id", "event_4821"},
                    {"response_id", "resp_001"},
                    {"item_id", "item_001"},
                    {"output_index", 0},
                    {"content_index", 0},
                    {"delta", pystyle::b64encode(audio)}};
  const std::string frame = server_event.dump();
  vorn_bench::DetachedOrchestratorParts detached("realtime-bench");
  auto& output_queue = detached.output_queue;
  OpenAIRealtimeOrchestrator orchestrator(nullptr, detached.parts(), std::nullopt);
  for (auto _ : state) {
    std::optional<Json> event = parse_openai_server_event(frame);
    if (event && (*event)["type"].get_ref<const std::string&>() == openai_realtime::OutputType::OUTPUT_AUDIO) {
      std::string decoded = orchestrator._decode_audio((*event)["delta"]);
      output_queue->try_push(RealtimeEvent::output_audio(std::move(decoded)));
    }
    auto delivered = output_queue->try_pop();
    benchmark::DoNotOptimize(delivered);
  }
  state.SetLabel("20 ms of 24 kHz PCM out");
}
BENCHMARK(BM_ServerAudioEventToOutputEvent);

// The two steps of the output path apart: reading the frame, and decoding its audio.
void BM_ServerAudioFrameParse(benchmark::State& state) {
  const std::string audio = speech_like_pcm(24000, 480, 7);
  const std::string frame =
      Json{{"type", "response.output_audio.delta"}, {"delta", pystyle::b64encode(audio)}}.dump();
  for (auto _ : state) benchmark::DoNotOptimize(parse_openai_server_event(frame));
}
BENCHMARK(BM_ServerAudioFrameParse);

void BM_ServerAudioDeltaDecode(benchmark::State& state) {
  const std::string encoded = pystyle::b64encode(speech_like_pcm(24000, 480, 7));
  for (auto _ : state) benchmark::DoNotOptimize(pystyle::b64decode(encoded, true));
}
BENCHMARK(BM_ServerAudioDeltaDecode);

}  // namespace

BENCHMARK_MAIN();
