/*
 * Tracks shared provider clients by configuration object and provider. A lookup first prunes
 * entries whose configuration has expired, closing their clients in the background. It then reuses
 * or builds a client in the bucket keyed by the configuration's address. A release closes every
 * bucket under a lock and keeps failed entries for a retry. The closing and closed flags make
 * lookups during or after a release return untracked clients. The scoped helper runs a body and
 * releases afterwards in every case.
 */
#include "vorn_rizurodez/client_management/client_manager.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/config.hpp"

namespace vorn_rizurodez::client_management {

namespace {

// Function-local static: the logger is fetched once, on first use, and shared by every later call.
const vorn_core::Logger& logger() {
  static const auto instance =
      vorn_core::LoggerManager().get_logger("vorn_rizurodez.client_management.client_manager");
  return *instance;
}

constexpr std::string_view PROVIDER_SEPARATOR = "/";

// The slash is looked for first: "openai/gpt" gives "openai", "openai:gpt" gives "openai", "a:b/c"
// gives "a:b", and text with neither separator gives no provider.
std::optional<std::string> derive_provider(std::string_view model_id_log) {
  if (auto slash = model_id_log.find(PROVIDER_SEPARATOR); slash != std::string_view::npos) {
    return std::string(model_id_log.substr(0, slash));
  }
  if (auto colon = model_id_log.find(':'); colon != std::string_view::npos) {
    return std::string(model_id_log.substr(0, colon));
  }
  return std::nullopt;
}

// Every client a lookup hands out comes through here, so a factory that returns null throws
// instead of a null client being tracked or returned.
std::shared_ptr<ManagedClient> build(const ClientFactory& factory) {
  auto client = factory();
  if (!client) {
    throw exceptions::RizurodezValueError(
        "The client factory returned no client. Return a client that can be closed and retry.");
  }
  return client;
}

void log_close_failure(const std::exception_ptr& error) {
  logger().warning("Failed to close a client tracked by ClientManager ({}: {}).",
                   vorn_core::class_name_of(error), vorn_core::message_of(error));
}

// Spawned detached, so it swallows every failure: close errors are logged, and a cancellation is
// dropped without a log line.
boost::asio::awaitable<void> close_quietly(std::shared_ptr<ManagedClient> client) {
  std::exception_ptr failure;
  try {
    co_await client->close();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !vorn_core::is_cancellation(failure)) log_close_failure(failure);
}

}  // namespace

boost::asio::awaitable<void> ManagedClient::aenter() { co_return; }

// The default exit closes the client and answers nullopt, so the failure of the block that used it
// is never suppressed.
boost::asio::awaitable<std::optional<bool>> ManagedClient::aexit(std::exception_ptr) {
  co_await close();
  co_return std::nullopt;
}

ClientManager::ClientManager() = default;
ClientManager::ClientManager(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
ClientManager::~ClientManager() = default;

std::size_t ClientManager::tracked_count() const noexcept {
  std::size_t count = 0;
  for (const auto& [key, bucket] : tracked_) count += bucket.size();
  return count;
}

void ClientManager::drop_collected_entries() {
  std::vector<std::shared_ptr<ManagedClient>> orphans;
  for (auto& [key, bucket] : tracked_) {
    // stable_partition keeps live entries at the front in their original order. The expired tail's
    // clients are moved into `orphans` before the erase, so they stay alive long enough to be
    // closed.
    auto first_dead = std::stable_partition(bucket.begin(), bucket.end(),
                                            [](const TrackedClient& entry) { return !entry.config_ref.expired(); });
    for (auto it = first_dead; it != bucket.end(); ++it) orphans.push_back(std::move(it->client));
    bucket.erase(first_dead, bucket.end());
  }
  // Buckets emptied by the pruning are removed from the table altogether.
  std::erase_if(tracked_, [](const auto& slot) { return slot.second.empty(); });
  if (orphans.empty()) return;
  // Nobody can reach these clients any more: their configuration, the only road to the
  // entry, is gone with every invoker that held it.
  boost::asio::any_io_executor executor =
      executor_ ? *executor_ : boost::asio::any_io_executor(vorn_core::blocking_pool().get_executor());
  for (auto& client : orphans) {
    boost::asio::co_spawn(executor, close_quietly(std::move(client)), boost::asio::detached);
  }
}

std::pair<std::shared_ptr<ManagedClient>, bool> ClientManager::get_or_create(
    const std::shared_ptr<const schema::ClientConfig>& config, const ClientFactory& factory, const Json& identity,
    std::string_view model_id_log, std::optional<std::string> provider) {
  // This check comes before the null-config check, so while closing or closed even a null
  // configuration gets an untracked client instead of an error.
  if (closed_ || closing_) {
    logger().warning(
        "ClientManager is closed or closing; falling back to unmanaged client for {}. This client will not be "
        "tracked; call release_resources() on its invoker directly.",
        model_id_log);
    return {build(factory), false};
  }
  if (!config) throw exceptions::RizurodezValueError("A client configuration is required to share a client.");
  if (!provider) provider = derive_provider(model_id_log);
  // Pruning happens only on tracked lookups, so clients of collected configurations wait for the
  // next lookup to be closed.
  drop_collected_entries();

  const schema::ClientConfig* key = config.get();
  auto slot = std::find_if(tracked_.begin(), tracked_.end(), [key](const auto& item) { return item.first == key; });
  if (slot == tracked_.end()) slot = tracked_.insert(tracked_.end(), {key, Bucket{}});
  Bucket& bucket = slot->second;

  // A match needs both the same live configuration object and an equal provider. One configuration
  // used for two providers therefore holds two clients in one bucket.
  auto match = std::find_if(bucket.begin(), bucket.end(), [&](const TrackedClient& entry) {
    return entry.config_ref.lock() == config && entry.provider == provider;
  });
  if (match != bucket.end()) {
    // Identity is compared as JSON values; the same configuration and provider with a different
    // api_key or base_url throws instead of sharing a client.
    if (match->identity != identity) {
      throw exceptions::RizurodezValueError(
          "ClientConfig reused across invokers with different connection identity. Build one ClientConfig per "
          "distinct api_key/base_url and retry.");
    }
    // A tracked client found closed is erased, and a fresh one is built and appended below in its
    // place.
    if (!match->client->is_closed()) return {match->client, true};
    bucket.erase(match);
    logger().debug("Rebuilding closed manager-tracked client for {}.", model_id_log);
  }
  auto client = build(factory);
  bucket.push_back({client, identity, config, std::move(provider)});
  return {std::move(client), true};
}

// Works on its own copy of the bucket and returns only the entries whose close failed, with their
// errors. A cancellation is rethrown at once and abandons the rest of the bucket.
boost::asio::awaitable<std::pair<ClientManager::Bucket, std::vector<std::exception_ptr>>> ClientManager::close_bucket(
    Bucket bucket) {
  Bucket remaining;
  std::vector<std::exception_ptr> errors;
  for (auto& entry : bucket) {
    std::exception_ptr failure;
    try {
      co_await entry.client->close();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    if (vorn_core::is_cancellation(failure)) std::rethrow_exception(failure);
    log_close_failure(failure);
    remaining.push_back(std::move(entry));
    errors.push_back(std::move(failure));
  }
  co_return std::pair{std::move(remaining), std::move(errors)};
}

boost::asio::awaitable<void> ClientManager::release_resources() {
  // The lock runs concurrent releases one after another; a release arriving after a successful one
  // finds `closed_` set and returns.
  auto guard = co_await release_lock_.lock();
  if (closed_) co_return;
  closing_ = true;
  std::vector<std::exception_ptr> errors;
  Table remaining;
  try {
    // Buckets are copied for closing, so a cancellation leaves the table as it was.
    for (const auto& [key, bucket] : tracked_) {
      auto [failed, bucket_errors] = co_await close_bucket(bucket);
      errors.insert(errors.end(), bucket_errors.begin(), bucket_errors.end());
      if (!failed.empty()) remaining.emplace_back(key, std::move(failed));
    }
  } catch (...) {
    closing_ = false;
    throw;
  }
  // The table is replaced only after every bucket was tried. On any error `closed_` stays false,
  // so the failed entries stay tracked for a retry and lookups keep tracking clients.
  tracked_ = std::move(remaining);
  closing_ = false;
  // A single failure is rethrown as its own type rather than wrapped in a group.
  if (errors.size() == 1) std::rethrow_exception(errors.front());
  if (!errors.empty()) {
    throw vorn_core::ExceptionGroup("Failed to close one or more managed clients. Retry closing the clients.",
                                    std::move(errors));
  }
  closed_ = true;
}

// The body's failure is held while the release runs. If the release throws, its error propagates
// and the body's is lost.
boost::asio::awaitable<void> with_client_manager(std::shared_ptr<ClientManager> manager,
                                                 std::function<boost::asio::awaitable<void>()> body) {
  std::exception_ptr failure;
  try {
    co_await body();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await manager->release_resources();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn_rizurodez::client_management
