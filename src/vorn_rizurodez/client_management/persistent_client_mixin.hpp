#pragma once
// How an invoker that talks to its provider through a client object obtains that client.
// An invoker holds one PersistentClientMixin and forwards its own `release_resources`:
//
//   class MyInvoker : public BaseLMInvoker {
//    public:
//     explicit MyInvoker(Options options) : BaseLMInvoker(...),
//         clients_({.client_config = client_config(), .client_kwargs = {{"base_url", url}},
//                   .model_id_log = model_id().to_log_string(), .provider = "openai",
//                   .create_client = [this] { return make_sdk_client(); }}) {
//       clients_.register_client();          // last step: builds the persistent client
//     }
//     boost::asio::awaitable<void> release_resources() override { co_await clients_.release_resources(); }
//
//     boost::asio::awaitable<LMOutput> call_provider(...) {
//       auto call = [&](std::shared_ptr<ManagedClient> client) -> boost::asio::awaitable<LMOutput> {
//         auto& sdk = client_as<SdkClient>(*client);   // one provider call with it
//         ...
//       };
//       co_return co_await clients_.use_client(call);  // named: g++ 12 destroys a capturing
//     }                                                // closure built inside co_await twice
//
// Ephemeral configurations (the default) build, enter and leave one client per call and
// keep nothing. Persistent ones keep one client, built in the constructor, rebuilt once
// (however many calls find it stale together) after it was closed or released, and taken
// from the configuration's ClientManager when it names one (which then owns closing it).

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn_core/async.hpp"
#include "vorn_rizurodez/client_management/client_manager.hpp"
#include "vorn_rizurodez/client_management/hooked_client.hpp"

namespace vorn_rizurodez::client_management {

// The client a ManagedClient stands for: the wrapped client of a HookedClient<T>, or the
// object itself when it is a T. Throws RizurodezTypeError otherwise.
template <class T>
std::shared_ptr<T> unwrap_client(const std::shared_ptr<ManagedClient>& client);
template <class T>
T& client_as(ManagedClient& client);

class PersistentClientMixin {
 public:
  struct Settings {
    // Null means "not set yet": register_client() then refuses to run.
    std::shared_ptr<const schema::ClientConfig> client_config;
    // The connection parameters, handed to the manager as the client's identity.
    Json client_kwargs = Json::object();
    // The model id's log form ("provider/model-name").
    std::string model_id_log;
    // The provider's value text, when the model id has one.
    std::optional<std::string> provider;
    // Builds a new client from the host's stored arguments; never looks at the manager.
    ClientFactory create_client;
  };

  explicit PersistentClientMixin(Settings settings);
  PersistentClientMixin(const PersistentClientMixin&) = delete;
  PersistentClientMixin& operator=(const PersistentClientMixin&) = delete;

  bool is_ephemeral() const;

  // The retained client, unwrapped from its HookedClient; null when none is retained.
  // Throws RizurodezRuntimeError in ephemeral mode. Never builds a client.
  template <class T>
  std::shared_ptr<T> client() const {
    auto retained = retained_client();
    return retained ? unwrap_client<T>(retained) : nullptr;
  }
  // The retained client as stored (a HookedClient stays wrapped). Throws as `client`.
  std::shared_ptr<ManagedClient> retained_client() const;

  // Replaces the retained client without closing the old one; the invoker then owns the
  // new one. A value that is not a HookedClient is wrapped in one with its default hook
  // (so a value that cannot be closed is refused with RizurodezValueError).
  template <class T>
  void set_client(std::shared_ptr<T> value) {
    check_settable();
    if constexpr (std::is_base_of_v<HookedClientBase, T>) {
      store_set_client(std::move(value));
    } else {
      store_set_client(std::make_shared<HookedClient<T>>(std::move(value)));
    }
  }

  // Closes the retained client where the invoker owns it (not one a manager tracks, nor
  // one built around the caller's own `http_client`, which is only dropped). The next
  // call builds a new client. Does nothing in ephemeral mode.
  boost::asio::awaitable<void> release_resources();

  // The host's last constructor step.
  void register_client();

  // Runs `body` with the client for one provider call. Ephemeral: a fresh client entered
  // before and left after the call (with the call's failure, which is then raised as it
  // was). Persistent: the live retained client, which outlives the call.
  template <class Body>
  auto use_client(Body body) -> std::invoke_result_t<Body&, std::shared_ptr<ManagedClient>>;

  // The live retained client, rebuilt when stale. Throws RizurodezRuntimeError in
  // ephemeral mode.
  boost::asio::awaitable<std::shared_ptr<ManagedClient>> ensure_client();

  // True while the retained client is tracked by the configuration's manager.
  bool client_is_managed() const noexcept { return client_is_managed_; }

 private:
  std::pair<std::shared_ptr<ManagedClient>, bool> build_client();
  std::shared_ptr<ManagedClient> create_ephemeral_client();
  bool is_stale() const;
  void check_settable() const;
  void store_set_client(std::shared_ptr<ManagedClient> value);

  Settings settings_;
  std::shared_ptr<ManagedClient> client_;
  bool client_is_managed_ = false;
  std::unique_ptr<vorn_core::AsyncMutex> client_lock_;
};

// ---------------------------------------------------------------------------------------

namespace detail {
[[noreturn]] void throw_not_a_client_of_type();
}

template <class T>
std::shared_ptr<T> unwrap_client(const std::shared_ptr<ManagedClient>& client) {
  if (auto hooked = std::dynamic_pointer_cast<HookedClient<T>>(client)) return hooked->raw_client();
  if constexpr (std::is_base_of_v<ManagedClient, T>) {
    if (auto direct = std::dynamic_pointer_cast<T>(client)) return direct;
  }
  detail::throw_not_a_client_of_type();
}

template <class T>
T& client_as(ManagedClient& client) {
  if (auto* hooked = dynamic_cast<HookedClient<T>*>(&client)) return *hooked->raw_client();
  if constexpr (std::is_base_of_v<ManagedClient, T>) {
    if (auto* direct = dynamic_cast<T*>(&client)) return *direct;
  }
  detail::throw_not_a_client_of_type();
}

template <class Body>
auto PersistentClientMixin::use_client(Body body) -> std::invoke_result_t<Body&, std::shared_ptr<ManagedClient>> {
  using Result = typename std::invoke_result_t<Body&, std::shared_ptr<ManagedClient>>::value_type;
  if (!is_ephemeral()) {
    auto client = co_await ensure_client();
    co_return co_await body(std::move(client));
  }
  auto client = create_ephemeral_client();
  co_await client->aenter();
  std::exception_ptr failure;
  if constexpr (std::is_void_v<Result>) {
    try {
      co_await body(client);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await client->aexit(failure);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(co_await body(client));
    } catch (...) {
      failure = std::current_exception();
    }
    co_await client->aexit(failure);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace vorn_rizurodez::client_management
