/*
 * Keeps, rebuilds and releases an invoker's provider client according to its configuration's
 * lifecycle. register_client decides once, at construction. An ephemeral configuration keeps
 * nothing. A persistent one creates the async lock and builds the first client, either from the
 * configuration's manager (then marked managed) or from the factory. ensure_client rebuilds a
 * stale client under that lock and checks staleness again once locked, so concurrent callers build
 * it only once. release_resources takes the same lock and closes only an open client that is
 * neither managed nor built around a caller-supplied http_client.
 */
#include "vorn_rizurodez/client_management/persistent_client_mixin.hpp"

#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/config.hpp"

namespace vorn_rizurodez::client_management {

namespace {

// Created on first use and shared by every later call, so the logger lookup happens only once.
const vorn_core::Logger& mixin_logger() {
  static const auto instance =
      vorn_core::LoggerManager().get_logger("vorn_rizurodez.client_management.persistent_client_mixin");
  return *instance;
}

}  // namespace

namespace detail {

void throw_not_a_client_of_type() {
  throw exceptions::RizurodezTypeError("The retained client is not of the requested client type.");
}

}  // namespace detail

PersistentClientMixin::PersistentClientMixin(Settings settings) : settings_(std::move(settings)) {}

// A null client_config counts as ephemeral just as an EPHEMERAL lifecycle does, so retained_client
// and set_client refuse and release_resources does nothing.
bool PersistentClientMixin::is_ephemeral() const {
  return !settings_.client_config || settings_.client_config->lifecycle() == schema::ClientLifecycle::EPHEMERAL;
}

std::shared_ptr<ManagedClient> PersistentClientMixin::retained_client() const {
  if (is_ephemeral()) {
    throw exceptions::RizurodezRuntimeError(
        "Client property is not accessible in ephemeral mode. Use a persistent client lifecycle and retry.");
  }
  return client_;
}

void PersistentClientMixin::check_settable() const {
  if (is_ephemeral()) throw exceptions::RizurodezRuntimeError("Client property cannot be set in ephemeral mode.");
}

void PersistentClientMixin::store_set_client(std::shared_ptr<ManagedClient> value) {
  // The client is marked unmanaged, so is_stale judges it only by its own closed state and
  // release_resources may close it.
  client_ = std::move(value);
  client_is_managed_ = false;
}

// Needs a config in settings. In ephemeral mode it clears any client and leaves client_lock_ null,
// which is why ensure_client refuses ephemeral mode before it touches the lock.
void PersistentClientMixin::register_client() {
  if (!settings_.client_config) {
    throw exceptions::RizurodezRuntimeError(
        "_register_client() must be called after super().__init__(), which sets self.client_config. Call it after "
        "the parent constructor and retry.");
  }
  if (is_ephemeral()) {
    client_ = nullptr;
    client_is_managed_ = false;
    return;
  }
  // The lock must exist before ensure_client runs, since ensure_client dereferences it without a
  // check.
  client_lock_ = std::make_unique<vorn_core::AsyncMutex>();
  auto [client, managed] = build_client();
  client_ = std::move(client);
  client_is_managed_ = managed;
}

// The flag tells whether a manager tracks the client. Without a manager, the factory's client
// comes back unmanaged, so this invoker closes it later.
std::pair<std::shared_ptr<ManagedClient>, bool> PersistentClientMixin::build_client() {
  const auto& manager = settings_.client_config->manager();
  if (manager) {
    return manager->get_or_create(settings_.client_config, settings_.create_client, settings_.client_kwargs,
                                  settings_.model_id_log, settings_.provider);
  }
  return {create_ephemeral_client(), false};
}

std::shared_ptr<ManagedClient> PersistentClientMixin::create_ephemeral_client() {
  auto client = settings_.create_client ? settings_.create_client() : nullptr;
  if (!client) {
    throw exceptions::RizurodezValueError(
        "The client factory returned no client. Return a client that can be closed and retry.");
  }
  return client;
}

// The order of checks matters. A missing or closed client is stale whoever owns it, and an open
// unmanaged client is never stale. A managed client also goes stale once its manager is closing or
// closed.
bool PersistentClientMixin::is_stale() const {
  if (!client_) return true;
  if (client_->is_closed()) return true;
  if (!client_is_managed_) return false;
  const auto& manager = settings_.client_config->manager();
  return manager && (manager->is_closing() || manager->is_closed());
}

boost::asio::awaitable<std::shared_ptr<ManagedClient>> PersistentClientMixin::ensure_client() {
  if (is_ephemeral()) {
    throw exceptions::RizurodezRuntimeError(
        "_ensure_client() must not be called in ephemeral mode; use _get_client() instead.");
  }
  // This is a fast path without the lock. The check repeats after locking because another caller
  // may have rebuilt the client while this one waited.
  if (!is_stale()) co_return client_;
  auto guard = co_await client_lock_->lock();
  if (is_stale()) {
    auto [client, managed] = build_client();
    client_ = std::move(client);
    client_is_managed_ = managed;
  }
  co_return client_;
}

boost::asio::awaitable<void> PersistentClientMixin::release_resources() {
  if (is_ephemeral()) co_return;
  // Creates the lock if none exists yet, so a release can still be serialized with ensure_client.
  if (!client_lock_) client_lock_ = std::make_unique<vorn_core::AsyncMutex>();
  auto guard = co_await client_lock_->lock();
  if (client_is_managed_) {
    mixin_logger().debug("Skipping release_resources for {}: client is tracked by a ClientManager.", settings_.model_id_log);
    co_return;
  }
  // A client built around the caller's own http_client is only dropped, not closed, so the
  // caller's connection stays usable.
  const bool is_externally_managed = settings_.client_config->http_client() != nullptr;
  if (client_ && !is_externally_managed && !client_->is_closed()) co_await client_->close();
  // Dropped in every unmanaged case, so the next ensure_client sees a null client as stale and
  // builds a new one.
  client_ = nullptr;
}

}  // namespace vorn_rizurodez::client_management
