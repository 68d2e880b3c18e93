/*
 * Starts a program with posix_spawnp, wires one end of a pipe to its standard input or output, and
 * keeps the other end, non-blocking, as an Asio stream descriptor. Reads go through that
 * descriptor; writes call write() directly under a SIGPIPE mask and wait for writability on
 * EAGAIN. The exit status is cached once waitpid reaps the child. `wait` polls with a growing
 * timer, `stop` escalates from SIGTERM to SIGKILL, and the destructor kills and reaps any child
 * that has not been reaped yet.
 */
#include "vorn_rizurodez/realtime_session/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

// Passed to posix_spawnp so that the child inherits the host's environment.
extern char** environ;

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;

struct ChildProcess::Pipe {
  explicit Pipe(asio::any_io_executor executor) : descriptor(std::move(executor)) {}
  asio::posix::stream_descriptor descriptor;
};

namespace {

[[noreturn]] void throw_errno(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

// Owns the file actions and attributes of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// One write with SIGPIPE held back for this thread: a pipe without reader gives EPIPE and
// the signal it raised is taken off the thread again.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size, int& error) {
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // The signal is blocked before the pending set is read, so a SIGPIPE that was already pending is
  // recognised below and not consumed.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t written = ::write(fd, data, size);
  error = written < 0 ? errno : 0;
  if (error == EPIPE && !was_pending) {
    timespec no_wait{};
    // A zero timeout takes the SIGPIPE raised by this write off the thread without waiting, so
    // restoring the old mask cannot deliver it; the loop retries only on EINTR.
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, std::unique_ptr<Pipe> pipe) : pid_(pid), pipe_(std::move(pipe)) {}

std::shared_ptr<ChildProcess> ChildProcess::start(asio::any_io_executor executor, const std::vector<std::string>& argv,
                                                  Piped piped) {
  int ends[2];
  // O_CLOEXEC keeps both pipe ends out of the child, except the copy that dup2 places on its
  // standard stream, which does not inherit the flag.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
  // With INPUT the child reads the pipe on stdin and we keep the write end; with OUTPUT the child
  // writes the pipe on stdout and we keep the read end.
  const int child_end = piped == Piped::INPUT ? ends[0] : ends[1];
  const int our_end = piped == Piped::INPUT ? ends[1] : ends[0];
  const int child_fd = piped == Piped::INPUT ? STDIN_FILENO : STDOUT_FILENO;

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, child_end, child_fd);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child starts with no signal blocked and the usual reactions to the signals a
  // player or recorder must obey.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> arguments;
  for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, arguments[0], &setup.actions, &setup.attributes, arguments.data(), environ);
  ::close(child_end);
  if (spawned != 0) {
    ::close(our_end);
    throw_errno(spawned, argv[0].c_str());
  }
  auto pipe = std::make_unique<Pipe>(executor);
  int flags = ::fcntl(our_end, F_GETFL);
  ::fcntl(our_end, F_SETFL, flags | O_NONBLOCK);
  pipe->descriptor.assign(our_end);
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, std::move(pipe)));
}

ChildProcess::~ChildProcess() {
  close_pipe();
  // Only a child not yet reaped through try_reap is killed, and waitpid is retried on EINTR so
  // that no zombie is left behind.
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

asio::awaitable<std::size_t> ChildProcess::read_some(asio::mutable_buffer buffer) {
  if (pipe_ == nullptr) co_return 0;
  try {
    co_return co_await pipe_->descriptor.async_read_some(buffer, asio::use_awaitable);
  } catch (const boost::system::system_error& failure) {
    // End of output and a descriptor already closed both read as 0 bytes; any other error
    // propagates to the caller.
    if (failure.code() != asio::error::eof && failure.code() != asio::error::bad_descriptor) throw;
  }
  co_return 0;
}

asio::awaitable<void> ChildProcess::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // This is checked on every pass, so a pipe closed between writability waits fails with EPIPE.
    if (pipe_ == nullptr) throw_errno(EPIPE, "write");
    int error = 0;
    ssize_t written = write_without_sigpipe(pipe_->descriptor.native_handle(), bytes.data(), bytes.size(), error);
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (error == EAGAIN || error == EWOULDBLOCK) {
      co_await pipe_->descriptor.async_wait(asio::posix::stream_descriptor::wait_write, asio::use_awaitable);
    } else if (error != EINTR) {
      throw_errno(error, "write");
    }
  }
}

void ChildProcess::close_pipe() {
  // The descriptor object goes too: it belongs to the loop, which may end before this
  // handle (a streamer keeps its process after `close`).
  pipe_.reset();
}

bool ChildProcess::try_reap() {
  if (exit_status_) return true;
  int status = 0;
  pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
  if (reaped == pid_) {
    // A normal exit gives its exit code; a signal gives 128 plus the signal number, e.g. SIGTERM
    // (15) gives 143.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  if (reaped < 0 && errno == ECHILD) {
    exit_status_ = -1;  // reaped elsewhere
    return true;
  }
  return false;
}

bool ChildProcess::terminate() {
  if (exit_status_) return false;
  if (::kill(pid_, SIGTERM) != 0) {
    if (errno == ESRCH) return false;
    throw_errno(errno, "kill");
  }
  return true;
}

asio::awaitable<std::optional<int>> ChildProcess::wait(double timeout_seconds) {
  // Polled: the wait is short (the process was asked to end) and needs no signal handler.
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  // The pause doubles while it is below 20 ms (1, 2, 4, 8, 16, 32) and then stays at 32 ms.
  auto pause = std::chrono::milliseconds(1);
  while (!try_reap()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    asio::steady_timer timer(executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  co_return exit_status_;
}

asio::awaitable<int> ChildProcess::stop(double timeout_seconds) {
  close_pipe();
  // The result of terminate is ignored: for an already-reaped child the wait below returns at once
  // with the cached status.
  terminate();
  auto status = co_await wait(timeout_seconds);
  if (!status) {
    ::kill(pid_, SIGKILL);
    status = co_await wait(5.0);
    if (!status) throw_errno(ETIMEDOUT, "waitpid");
  }
  co_return *status;
}

}  // namespace vorn_rizurodez::realtime_session
