#include "vorn_rizurodez/realtime_session/input_streamer/keyboard_input_streamer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;

class KeyboardLineReader {
 public:
  KeyboardLineReader(asio::any_io_executor executor, int fd) : descriptor_(executor) {
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) throw std::system_error(errno, std::generic_category(), "dup");
    original_flags_ = ::fcntl(own, F_GETFL);
    descriptor_.assign(own);
  }

  // The duplicate shares the terminal's open file with the rest of the process: leave it
  // blocking again, as it was, for whoever reads it next.
  ~KeyboardLineReader() {
    if (original_flags_ >= 0 && descriptor_.is_open()) ::fcntl(descriptor_.native_handle(), F_SETFL, original_flags_);
  }
  KeyboardLineReader(const KeyboardLineReader&) = delete;
  KeyboardLineReader& operator=(const KeyboardLineReader&) = delete;

  // The next line without its line end; a last line without one is returned at the end of
  // input, after which the end of input is raised (asio::error::eof).
  asio::awaitable<std::string> read_line() {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.ends_with('\r')) line.pop_back();
        co_return line;
      }
      std::array<char, 1024> chunk;
      std::size_t count = 0;
      try {
        count = co_await descriptor_.async_read_some(asio::buffer(chunk), asio::use_awaitable);
      } catch (const boost::system::system_error& failure) {
        if (failure.code() != asio::error::eof || buffer_.empty()) throw;
      }
      if (count == 0) {
        std::string last = std::move(buffer_);
        buffer_.clear();
        co_return last;
      }
      buffer_.append(chunk.data(), count);
    }
  }

 private:
  asio::posix::stream_descriptor descriptor_;
  int original_flags_ = -1;
  std::string buffer_;  // read but not yet handed out: a cancelled read loses nothing
};

KeyboardInputStreamer::KeyboardInputStreamer(std::string quit_command, int input_fd)
    : BaseInputStreamer("KeyboardInputStreamer", "Type and press Enter to send a message."),
      quit_cmd(std::move(quit_command)),
      input_fd_(input_fd) {}

KeyboardInputStreamer::~KeyboardInputStreamer() = default;

asio::awaitable<void> KeyboardInputStreamer::initialize(std::shared_ptr<RealtimeState> shared_state,
                                                        std::shared_ptr<RealtimeEventQueue> queue) {
  co_await BaseInputStreamer::initialize(std::move(shared_state), std::move(queue));
  _session.reset();  // the earlier reader restores the descriptor's flags before the new one reads them
  _session = std::make_shared<KeyboardLineReader>(co_await asio::this_coro::executor, input_fd_);
}

asio::awaitable<void> KeyboardInputStreamer::close() {
  _session.reset();
  co_await BaseInputStreamer::close();
}

asio::awaitable<void> KeyboardInputStreamer::stream_input() {
  vorn_core::LoggerManager()
      .get_logger("vorn_rizurodez.realtime_session.input_streamer.input_streamer")
      ->info("Type " + pystyle::repr(quit_cmd) + " to end the conversation.");
  _validate_initialization();
  const std::string folded_quit_cmd = pystyle::lower(quit_cmd);
  for (;;) {
    std::string text = co_await _read_input_with_termination_check();
    if (pystyle::strip(text).empty()) continue;
    auto queue = checked_queue();
    if (pystyle::lower(text) == folded_quit_cmd) {
      auto current_state = state;
      co_await queue->push(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
      current_state->set_terminated();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_await queue->push(RealtimeEvent::input_text(std::move(text)));
  }
}

asio::awaitable<std::string> KeyboardInputStreamer::_read_input_with_termination_check() {
  auto reader = _session;
  auto current_state = state;
  if (reader == nullptr || current_state == nullptr) {
    throw exceptions::RizurodezAttributeError(STREAMER_NOT_INITIALIZED_MESSAGE);
  }
  auto executor = co_await asio::this_coro::executor;
  // The first of the two to finish decides; the other is cancelled and awaited before the
  // race returns, also when this coroutine itself is cancelled: no read outlives it.
  auto [order, read_error, line, wait_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, reader->read_line(), asio::deferred),
          asio::co_spawn(executor, current_state->wait_terminated(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)wait_error;
  // Termination wins a tie: a line read in the turn the conversation ended is dropped.
  if (order[0] == 1 || current_state->get_terminated()) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (read_error) {
    if (vorn_core::is_cancellation(read_error)) std::rethrow_exception(read_error);
    current_state->set_terminated();
    throw vorn_core::with_cause(
        exceptions::RizurodezRuntimeError(
            "Failed to read keyboard input. Check that the terminal is available, then retry.", nullptr, read_error),
        read_error);
  }
  co_return std::move(line);
}

}  // namespace vorn_rizurodez::realtime_session
