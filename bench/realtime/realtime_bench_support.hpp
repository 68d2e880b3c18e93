#pragma once
// What the realtime audio path benchmarks share: speech-like PCM, and the parts of an
// orchestrator that runs without a connection (its output queue is read back by the
// benchmark, as the dispatcher would).
//
//   const std::string chunk = speech_like_pcm(16000, 320, /*seed=*/7);   // 20 ms
//   DetachedOrchestratorParts detached("realtime-bench");
//   OpenAIRealtimeOrchestrator orchestrator(nullptr, detached.parts(), std::nullopt);

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>

#include <boost/asio/system_executor.hpp>

#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/realtime_session/realtime_orchestrator.hpp"

namespace vorn_bench {

// 16-bit PCM of two voiced partials and some noise, the same for the same seed.
inline std::string speech_like_pcm(int rate, int samples, unsigned seed) {
  std::mt19937 random(seed);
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

// A task group that never runs a task, an output queue and a named logger.
class DetachedOrchestratorParts {
 public:
  explicit DetachedOrchestratorParts(const char* logger_name) : logger_name_(logger_name) {}

  vorn_rizurodez::realtime_session::RealtimeOrchestrator::Parts parts() {
    return {.task_group = &unused_group_,
            .output_queue = output_queue,
            .logger = vorn_core::LoggerManager().get_logger(logger_name_)};
  }

  std::shared_ptr<vorn_rizurodez::realtime_session::RealtimeEventQueue> output_queue =
      std::make_shared<vorn_rizurodez::realtime_session::RealtimeEventQueue>();

 private:
  vorn_core::TaskGroup unused_group_{boost::asio::system_executor{}};
  const char* logger_name_;
};

}  // namespace vorn_bench
