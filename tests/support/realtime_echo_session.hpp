#pragma once
// A realtime session over an in-memory provider that echoes its input (header-only: only
// realtime tests include it). Text input comes back as "echo: <text>" followed by a
// text-complete activity, audio input as the same bytes of output audio; a termination
// event ends the conversation.
//
//   vorn_test::EchoSession session(std::nullopt);
//   co_await session.start(InputStreamers{keyboard}, OutputStreamers{speaker});
//
// The session records each attempt's state, input count and streamer class names, and can
// fail attempts, call the base `_start`, or only record.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn_core/async.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/realtime_session/realtime_orchestrator.hpp"
#include "vorn_rizurodez/realtime_session/realtime_session.hpp"
#include "vorn_rizurodez/realtime_session/schema.hpp"

namespace vorn_test {
namespace echo_session_detail {

using namespace vorn_rizurodez::realtime_session;

class EchoOrchestrator : public RealtimeOrchestrator {
 public:
  using RealtimeOrchestrator::_stream_output;
  using RealtimeOrchestrator::RealtimeOrchestrator;

 protected:
  boost::asio::awaitable<void> _send_model_input() override {
    for (;;) {
      auto event = co_await input_queue->pop();
      if (event->is_activity(RealtimeActivityType::TERMINATION)) raise_conversation_end();
      if (event->data_type == RealtimeDataType::AUDIO) {
        output_queue->try_push(RealtimeEvent::output_audio(event->data.value()));
      } else {
        output_queue->try_push(RealtimeEvent::output_text("echo: " + event->data.value()));
        output_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE));
      }
    }
  }
  boost::asio::awaitable<void> _receive_model_output() override { co_await never_.wait(); }

 private:
  vorn_core::AsyncEvent never_;
};

// A session over the echo provider; the caller of `start` sees how the conversation ended.
class EchoSession : public BaseRealtimeSession {
 public:
  explicit EchoSession(std::optional<vorn_core::RetryConfig> config) : BaseRealtimeSession(std::move(config)) {}
  std::vector<std::shared_ptr<RealtimeState>> states;
  std::vector<std::size_t> input_counts;
  std::vector<std::string> streamer_classes;  // of every attempt: inputs, then outputs
  int failures_before_success = 0;
  bool calls_base = false;
  bool only_records = false;  // returns before any conversation

 protected:
  boost::asio::awaitable<void> _start(const InputStreamers& inputs, const OutputStreamers& outputs,
                               std::shared_ptr<RealtimeState> state) override {
    states.push_back(state);
    input_counts.push_back(inputs.size());
    for (const auto& input : inputs) streamer_classes.push_back(input->class_name());
    for (const auto& output : outputs) streamer_classes.push_back(output->class_name());
    if (only_records) co_return;
    if (calls_base) co_await BaseRealtimeSession::_start(inputs, outputs, state);
    if (failures_before_success-- > 0) throw std::runtime_error("connection dropped");
    auto conversation = [&](vorn_core::TaskGroup& group) -> boost::asio::awaitable<void> {
      auto orchestrator = std::make_shared<EchoOrchestrator>(RealtimeOrchestrator::Parts{
          .task_group = &group,
          .input_queue = std::make_shared<RealtimeEventQueue>(),
          .output_queue = std::make_shared<RealtimeEventQueue>(),
          .input_streamers = inputs,
          .output_streamers = outputs,
          .state = state,
          .logger = _logger});
      co_await orchestrator->start();
    };
    std::function<boost::asio::awaitable<void>(vorn_core::TaskGroup&)> body = conversation;
    co_await _run_in_task_group(std::move(body));
  }
};

}  // namespace echo_session_detail

using echo_session_detail::EchoOrchestrator;
using echo_session_detail::EchoSession;

}  // namespace vorn_test
