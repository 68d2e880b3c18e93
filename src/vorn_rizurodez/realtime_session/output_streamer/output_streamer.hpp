#pragma once
// The contract of realtime output streamers (beta): sinks that receive every output and
// activity event of a conversation (console, files, speakers, event emitters).
//
//   class Printer : public BaseOutputStreamer {
//    public:
//     Printer() : BaseOutputStreamer("Printer") {}
//     boost::asio::awaitable<void> handle(const RealtimeEvent& event) override {
//       check_initialized();                          // RizurodezAttributeError when closed
//       std::cout << event << "\n";
//       co_return;
//     }
//   };
//
// The orchestrator initializes every output streamer before any event flows, awaits
// `handle` once per delivered event (in list order, one event at a time) and closes each
// streamer at the end. An error from `handle` ends the conversation.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn_rizurodez/realtime_session/schema/realtime_event.hpp"

namespace vorn_rizurodez::realtime_session {

class RealtimeState;

class BaseOutputStreamer {
 public:
  virtual ~BaseOutputStreamer();
  BaseOutputStreamer(const BaseOutputStreamer&) = delete;
  BaseOutputStreamer& operator=(const BaseOutputStreamer&) = delete;

  // Yields to the loop once, keeps the state, and logs "Starting '<class>'. " followed by
  // the additional message.
  virtual boost::asio::awaitable<void> initialize(std::shared_ptr<RealtimeState> state);
  virtual boost::asio::awaitable<void> handle(const RealtimeEvent& event) = 0;
  // Yields to the loop once and lets go of the state.
  virtual boost::asio::awaitable<void> close();

  const std::string& class_name() const noexcept { return class_name_; }
  bool is_initialized() const noexcept { return state != nullptr; }

  std::shared_ptr<RealtimeState> state;

 protected:
  explicit BaseOutputStreamer(std::string class_name, std::string additional_message = {});
  // RizurodezAttributeError with STREAMER_NOT_INITIALIZED_MESSAGE when not initialized.
  void check_initialized() const;
  void _validate_initialization() const { check_initialized(); }

  std::string _additional_message;

 private:
  std::string class_name_;
};

using OutputStreamers = std::vector<std::shared_ptr<BaseOutputStreamer>>;

}  // namespace vorn_rizurodez::realtime_session
