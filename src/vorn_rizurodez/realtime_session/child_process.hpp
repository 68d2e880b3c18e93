#pragma once
// A child process with one end of its standard streams piped to us, driven from
// coroutines: the recorder and player programs of the Linux microphone and speaker.
//
//   auto player = ChildProcess::start(executor, {"aplay", "-t", "raw", "-"}, ChildProcess::Piped::INPUT);
//   co_await player->write_all(pcm);            // std::system_error (EPIPE, ...) on failure
//   player->close_pipe();
//   co_await player->stop(2.0);                 // SIGTERM, wait at most 2 s, then SIGKILL
//
// The program is looked up on PATH; no shell is involved. Standard error goes to the null
// device and the stream that is not piped is the host's. The pipe is an I/O object of the
// loop: close it (`close_pipe` or `stop`) on the loop before the loop ends. Writing to a
// player that has gone
// never raises SIGPIPE in the host: the write fails with EPIPE instead. A process that is
// still running when its handle goes away is killed and reaped.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

namespace vorn_rizurodez::realtime_session {

class ChildProcess {
 public:
  enum class Piped { INPUT, OUTPUT };

  // std::system_error when the program cannot be started (ENOENT when it is not on PATH).
  static std::shared_ptr<ChildProcess> start(boost::asio::any_io_executor executor,
                                             const std::vector<std::string>& argv, Piped piped);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // Up to `buffer.size()` bytes of the child's output as soon as some are there; 0 at the
  // end of its output.
  boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buffer);
  // Completes once the pipe has taken every byte (waits while it is full).
  boost::asio::awaitable<void> write_all(std::string_view bytes);
  // Closes our end of the pipe (call it on the loop, before the loop ends); again: nothing.
  void close_pipe();

  // Sends SIGTERM; false when the process was already reaped (no such process).
  bool terminate();
  // The exit status (or 128 + signal) once the process has exited, or nothing after
  // `timeout_seconds`.
  boost::asio::awaitable<std::optional<int>> wait(double timeout_seconds);
  // Closes the pipe, sends SIGTERM, waits at most `timeout_seconds`, then SIGKILL and
  // reaping: the process is gone afterwards.
  // Gives the exit status.
  boost::asio::awaitable<int> stop(double timeout_seconds);
  std::optional<int> exit_status() const noexcept { return exit_status_; }

 private:
  struct Pipe;
  ChildProcess(pid_t pid, std::unique_ptr<Pipe> pipe);
  bool try_reap();

  pid_t pid_;
  std::unique_ptr<Pipe> pipe_;
  std::optional<int> exit_status_;
};

}  // namespace vorn_rizurodez::realtime_session
