#pragma once
// The base of every realtime session (beta): live audio, image and text conversations with
// a provider, fed by input streamers and played to output streamers.
//
//   OpenAIRealtimeSession session({.model_name = "gpt-realtime", .api_key = key});
//   co_await session.start({microphone}, {speaker});   // runs until the conversation ends
//
// `start` checks the streamer lists (an empty list is an error; an absent one gets the
// default streamer), makes the conversation's RealtimeState and awaits the provider's
// `_start` under the session's retry configuration (by default a 3600-second limit and no
// retry). Every session logs through the logger "vorn_rizurodez.realtime_session.realtime_session".

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vorn_core/retry_config.hpp"
#include "vorn_rizurodez/realtime_session/input_streamer/input_streamer.hpp"
#include "vorn_rizurodez/realtime_session/output_streamer/output_streamer.hpp"

namespace vorn_core {
class Logger;
class TaskGroup;
}  // namespace vorn_core

namespace vorn_rizurodez::realtime_session {

class RealtimeState;

// The streamers a session uses when the caller gives none: a new KeyboardInputStreamer
// and a new ConsoleOutputStreamer, unless other factories are registered here (an empty
// factory restores the keyboard or the console).
using InputStreamerFactory = std::function<std::shared_ptr<BaseInputStreamer>()>;
using OutputStreamerFactory = std::function<std::shared_ptr<BaseOutputStreamer>()>;
void set_default_input_streamer(InputStreamerFactory factory);
void set_default_output_streamer(OutputStreamerFactory factory);

class BaseRealtimeSession {
 public:
  virtual ~BaseRealtimeSession();
  BaseRealtimeSession(const BaseRealtimeSession&) = delete;
  BaseRealtimeSession& operator=(const BaseRealtimeSession&) = delete;

  // Overloads rather than defaulted arguments (g++ 12 and coroutine parameters).
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> start(std::optional<InputStreamers> input_streamers,
                                     std::optional<OutputStreamers> output_streamers);

  vorn_core::RetryConfig retry_config;

 protected:
  explicit BaseRealtimeSession(std::optional<vorn_core::RetryConfig> retry_config);

  // The provider's conversation, awaited once per attempt with the same lists and state.
  // The base version raises RizurodezNotImplementedError.
  virtual boost::asio::awaitable<void> _start(const InputStreamers& input_streamers,
                                              const OutputStreamers& output_streamers,
                                              std::shared_ptr<RealtimeState> state) = 0;

  // RizurodezValueError "IO streamers cannot be empty. ..." for an empty list.
  template <class Streamers>
  static void _validate_streamers(const std::optional<Streamers>& streamers) {
    if (streamers && streamers->empty()) throw_empty_streamers();
  }

  // Runs one connection's task group the way every session does: `body` gets the group
  // and runs the orchestrator in it. When the body ends (by returning, or by the
  // cancellation that ends a conversation) the group's remaining tasks are cancelled and
  // awaited. Then: failures of tasks (and a body failure that is not a cancellation) leave
  // as one vorn_core::ExceptionGroup; otherwise the cancellation leaves, which is the
  // conversation's normal end.
  static boost::asio::awaitable<void> _run_in_task_group(
      std::function<boost::asio::awaitable<void>(vorn_core::TaskGroup&)> body);

  std::shared_ptr<vorn_core::Logger> _logger;

 private:
  [[noreturn]] static void throw_empty_streamers();
};

}  // namespace vorn_rizurodez::realtime_session
