#include "net/detail/phase_deadline.hpp"

#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "net/detail/transport.hpp"

namespace vorn_net::detail {
namespace asio = boost::asio;

// Shared by the connection and the pending wait's handler, so either may go first. The
// mutex keeps the two apart when several threads run the connection's io_context.
struct PhaseDeadline::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {
    if (const auto* context = executor.target<asio::io_context::executor_type>()) uncounted_work.emplace(*context);
  }

  std::mutex mutex;
  asio::steady_timer timer;
  // Set on an io_context: each wait is taken off the context's count of outstanding work
  // when it starts and put back when its handler runs, which the context then takes off.
  std::optional<asio::io_context::executor_type> uncounted_work;
  Clock::time_point expiry;
  Socket* socket = nullptr;
  std::uint64_t generation = 0;
  bool is_waiting = false;
  bool is_phase_running = false;
  bool has_expired = false;
};

struct PhaseDeadline::Expiry {
  std::shared_ptr<State> state;
  std::uint64_t generation;

  void operator()(boost::system::error_code error) const {
    if (state->uncounted_work) state->uncounted_work->on_work_started();
    std::lock_guard lock(state->mutex);
    if (error || generation != state->generation) return;  // cancelled or superseded
    state->is_waiting = false;
    if (!state->socket || !state->is_phase_running) return;  // the next phase waits again
    if (Clock::now() < state->expiry) {
      state->timer.expires_at(state->expiry);
      state->is_waiting = true;
      wait(state);
      return;
    }
    state->has_expired = true;
    boost::system::error_code ignored;
    state->socket->tcp().socket().cancel(ignored);
  }
};

void PhaseDeadline::wait(const std::shared_ptr<State>& state) {
  state->timer.async_wait(Expiry{state, state->generation});
  if (state->uncounted_work) state->uncounted_work->on_work_finished();
}

void PhaseDeadline::start(Socket& socket, Clock::duration limit) {
  if (!state_) state_ = std::make_shared<State>(socket.tcp().get_executor());
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  state.socket = &socket;
  state.expiry = Clock::now() + limit;
  state.is_phase_running = true;
  state.has_expired = false;
  // A pending wait that ends no later than this phase is left alone: it re-checks.
  if (state.is_waiting && state.timer.expiry() <= state.expiry) return;
  ++state.generation;
  state.timer.expires_at(state.expiry);  // a later pending wait ends, superseded
  state.is_waiting = true;
  wait(state_);
}

boost::system::error_code PhaseDeadline::finish(boost::system::error_code error) {
  if (!state_) return error;
  std::lock_guard lock(state_->mutex);
  state_->is_phase_running = false;
  if (state_->has_expired && error == asio::error::operation_aborted) return beast::error::timeout;
  return error;
}

void PhaseDeadline::stop() noexcept {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->is_phase_running = false;
  if (state_->uncounted_work || !state_->is_waiting) return;
  state_->is_waiting = false;
  ++state_->generation;
  state_->timer.cancel();
}

void PhaseDeadline::cancel() noexcept {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->socket = nullptr;
  state_->is_phase_running = false;
  if (!state_->is_waiting) return;
  state_->is_waiting = false;
  ++state_->generation;
  state_->timer.cancel();
}

}  // namespace vorn_net::detail
