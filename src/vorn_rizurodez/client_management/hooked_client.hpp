#pragma once
// Adapts any provider client to the ManagedClient contract by pairing it with a teardown
// hook, the callable that knows how to close it.
//
//   auto wrapped = std::make_shared<HookedClient<SdkClient>>(sdk);              // hook chosen from SdkClient
//   auto custom = std::make_shared<HookedClient<SdkClient>>(sdk, async_aclose_hook);
//   auto borrowed = std::make_shared<HookedClient<Transport>>(transport, noop_hook);  // never closed here
//   wrapped->raw_client()->post(...);     // or wrapped->post(...) through operator->
//   co_await wrapped->close();            // the hook runs once, however many callers ask
//
// The default hook is chosen from the client's own operations: an `aclose()` wins, then
// a `close()` that returns an awaitable, then a blocking `close()` (run on the library's
// blocking pool). A client with none of them needs an explicit hook: without one the
// constructor throws RizurodezValueError.
//
// `is_closed()` never waits: true once a teardown completed, else the client's own
// answer when it offers a `bool is_closed` member or an `is_closed()` returning bool (one
// that throws counts as open; any other kind of answer counts as open and is not run).

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn_core/async.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/client_management/client_manager.hpp"

namespace vorn_rizurodez::client_management {

namespace detail {

template <class T>
struct is_awaitable : std::false_type {};
template <class T>
struct is_awaitable<boost::asio::awaitable<T>> : std::true_type {};
template <class T>
inline constexpr bool is_awaitable_v = is_awaitable<std::remove_cvref_t<T>>::value;

template <class T>
concept HasAclose = requires(T& client) { client.aclose(); };
template <class T>
concept HasClose = requires(T& client) { client.close(); };
template <class T>
concept HasAsyncClose = HasClose<T> && is_awaitable_v<decltype(std::declval<T&>().close())>;
template <class T>
concept HasIsClosedMember = requires(const T& client) {
  requires std::is_member_object_pointer_v<decltype(&T::is_closed)>;
  { client.is_closed } -> std::convertible_to<bool>;
};
template <class T>
concept HasIsClosedCall = requires(T& client) { client.is_closed(); };
template <class T>
concept HasAenter = requires(T& client) { client.aenter(); };
template <class T>
concept HasAexit = requires(T& client, std::exception_ptr error) { client.aexit(error); };

[[noreturn]] void throw_no_close_method();

// Awaits `value` when it is an awaitable; a plain result is dropped.
template <class Result>
boost::asio::awaitable<void> await_if_awaitable(Result&& value) {
  if constexpr (is_awaitable_v<Result>) co_await std::forward<Result>(value);
  co_return;
}

}  // namespace detail

// A hook closes the raw client it is given. Made from a callable that returns nothing
// (a blocking hook, run where it is called) or an awaitable (awaited).
template <class T>
class TeardownHook {
 public:
  TeardownHook() = default;
  template <class F>
    requires std::is_invocable_v<F&, std::shared_ptr<T>>
  TeardownHook(F hook)  // NOLINT: hooks convert implicitly, like any callable
      : hook_([hook = std::move(hook)](std::shared_ptr<T> client) mutable -> boost::asio::awaitable<void> {
          if constexpr (std::is_void_v<std::invoke_result_t<F&, std::shared_ptr<T>>>) {
            hook(std::move(client));
            co_return;
          } else {
            co_await detail::await_if_awaitable(hook(std::move(client)));
          }
        }) {}

  explicit operator bool() const noexcept { return static_cast<bool>(hook_); }
  boost::asio::awaitable<void> operator()(std::shared_ptr<T> client) const { return hook_(std::move(client)); }

 private:
  std::function<boost::asio::awaitable<void>(std::shared_ptr<T>)> hook_;
};

// Awaits `client->aclose()`.
inline constexpr struct AsyncAcloseHook {
  template <class T>
  boost::asio::awaitable<void> operator()(std::shared_ptr<T> client) const {
    co_await detail::await_if_awaitable(client->aclose());
  }
} async_aclose_hook;

// Awaits `client->close()`.
inline constexpr struct AsyncCloseHook {
  template <class T>
  boost::asio::awaitable<void> operator()(std::shared_ptr<T> client) const {
    co_await detail::await_if_awaitable(client->close());
  }
} async_close_hook;

// Runs a blocking `client->close()` on the library's blocking pool; an awaitable it
// returns is awaited back on the caller's executor.
inline constexpr struct SyncCloseHook {
  template <class T>
  boost::asio::awaitable<void> operator()(std::shared_ptr<T> client) const {
    using Result = decltype(client->close());
    // The closures are named before the co_await: g++ 12 destroys a temporary holding a
    // shared_ptr twice when it is built inside the co_await expression.
    if constexpr (std::is_void_v<Result>) {
      auto close_on_pool = vorn_core::asyncify([client] { client->close(); });
      co_await close_on_pool();
    } else {
      auto close_on_pool = vorn_core::asyncify([client] { return client->close(); });
      auto result = co_await close_on_pool();
      co_await detail::await_if_awaitable(std::move(result));
    }
  }
} sync_close_hook;

// Does nothing: the hook to pass, visibly, for a client this code must not close.
inline constexpr struct NoopHook {
  template <class T>
  void operator()(const std::shared_ptr<T>&) const noexcept {}
} noop_hook;

// The standard hook that fits `T`; throws RizurodezValueError when `T` has no close
// operation.
template <class T>
TeardownHook<T> resolve_default_teardown_hook() {
  if constexpr (detail::HasAclose<T>) {
    return TeardownHook<T>(async_aclose_hook);
  } else if constexpr (detail::HasAsyncClose<T>) {
    return TeardownHook<T>(async_close_hook);
  } else if constexpr (detail::HasClose<T>) {
    return TeardownHook<T>(sync_close_hook);
  } else {
    detail::throw_no_close_method();
  }
}

// What every HookedClient shares, whatever it wraps.
class HookedClientBase : public ManagedClient {
 public:
  // The wrapped client, untyped.
  virtual std::shared_ptr<void> raw_client_pointer() const = 0;
};

template <class T>
class HookedClient : public HookedClientBase {
 public:
  // `teardown` empty: the default hook for `T` (resolved now, so a client that cannot be
  // closed is refused at once).
  explicit HookedClient(std::shared_ptr<T> raw_client, TeardownHook<T> teardown = {})
      : raw_client_(std::move(raw_client)),
        teardown_(teardown ? std::move(teardown) : resolve_default_teardown_hook<T>()) {}

  const std::shared_ptr<T>& raw_client() const noexcept { return raw_client_; }
  std::shared_ptr<void> raw_client_pointer() const override { return raw_client_; }
  T* operator->() const noexcept { return raw_client_.get(); }

  boost::asio::awaitable<void> close() override {
    if (closed_) co_return;
    auto guard = co_await close_lock_.lock();
    if (closed_) co_return;
    co_await teardown_(raw_client_);
    closed_ = true;
  }

  bool is_closed() const override {
    if (closed_) return true;
    if constexpr (detail::HasIsClosedMember<T>) {
      return static_cast<bool>(raw_client_->is_closed);
    } else if constexpr (detail::HasIsClosedCall<T>) {
      using Answer = decltype(raw_client_->is_closed());
      // An asynchronous answer is never waited for; the awaitable is dropped unrun.
      if constexpr (std::is_same_v<std::remove_cvref_t<Answer>, bool>) {
        try {
          return raw_client_->is_closed();
        } catch (const std::exception&) {
          return false;
        }
      } else {
        return false;
      }
    } else {
      return false;
    }
  }

  // Enters the client's own context when it has one.
  boost::asio::awaitable<void> aenter() override {
    if constexpr (detail::HasAenter<T>) co_await detail::await_if_awaitable(raw_client_->aenter());
    co_return;
  }

  // Leaves through the client's own exit when it has one (its answer decides whether
  // the block's failure is suppressed), else closes through the hook. Either way the
  // client is torn down once.
  boost::asio::awaitable<std::optional<bool>> aexit(std::exception_ptr error) override {
    if constexpr (detail::HasAexit<T>) {
      auto guard = co_await close_lock_.lock();
      if (closed_) co_return std::nullopt;
      std::optional<bool> suppress;
      using Answer = decltype(raw_client_->aexit(error));
      if constexpr (detail::is_awaitable_v<Answer>) {
        using Value = typename std::remove_cvref_t<Answer>::value_type;
        if constexpr (std::is_void_v<Value>) {
          co_await raw_client_->aexit(error);
        } else {
          Value answer = co_await raw_client_->aexit(error);
          suppress = to_suppress(answer);
        }
      } else if constexpr (std::is_void_v<Answer>) {
        raw_client_->aexit(error);
      } else {
        suppress = to_suppress(raw_client_->aexit(error));
      }
      closed_ = true;
      co_return suppress;
    } else {
      (void)error;
      co_await close();
      co_return std::nullopt;
    }
  }

 private:
  template <class Answer>
  static std::optional<bool> to_suppress(const Answer& answer) {
    if constexpr (std::is_same_v<Answer, std::optional<bool>>) {
      return answer;
    } else {
      return static_cast<bool>(answer);
    }
  }

  std::shared_ptr<T> raw_client_;
  TeardownHook<T> teardown_;
  bool closed_ = false;
  vorn_core::AsyncMutex close_lock_;
};

}  // namespace vorn_rizurodez::client_management
