#pragma once
// What the realtime targets share: streamers that take part in a conversation without a
// device (the user says nothing; what the model says is dropped), and running one session
// against the loopback server's frames. The conversation ends when the server closes,
// which is a cancellation; any other end must be the package's errors.
#include <cstdlib>
#include <memory>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fuzz_support.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/realtime_session/realtime_session.hpp"

namespace vorn_fuzz {

namespace realtime = vorn_rizurodez::realtime_session;

// Feeds nothing until the conversation cancels it.
class SilentInput : public realtime::BaseInputStreamer {
 public:
  SilentInput() : BaseInputStreamer("SilentInput") {}
  boost::asio::awaitable<void> stream_input() override {
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
    co_await forever.async_wait(boost::asio::use_awaitable);
  }
};

// Drops every event, after checking it was initialised as the session promises.
class DroppingOutput : public realtime::BaseOutputStreamer {
 public:
  DroppingOutput() : BaseOutputStreamer("DroppingOutput") {}
  boost::asio::awaitable<void> handle(const realtime::RealtimeEvent&) override {
    check_initialized();
    co_return;
  }
};

inline boost::asio::awaitable<void> converse(realtime::BaseRealtimeSession& session) {
  std::optional<realtime::InputStreamers> inputs = realtime::InputStreamers{std::make_shared<SilentInput>()};
  std::optional<realtime::OutputStreamers> outputs = realtime::OutputStreamers{std::make_shared<DroppingOutput>()};
  co_await session.start(std::move(inputs), std::move(outputs));
}

// The sessions log every start and warning: keep the formatting, drop the console
// (VORN_FUZZ_LOGS=1 keeps it, to see what a session did with an input).
inline void quiet_logs() {
  static const bool done = [] {
    const char* keep = std::getenv("VORN_FUZZ_LOGS");
    if (!keep || std::string_view(keep) != "1") vorn_core::LoggerManager::set_console_output(false);
    return true;
  }();
  (void)done;
}

}  // namespace vorn_fuzz
