#pragma once
// An explicit, caller-owned tracker of the provider clients that invokers build. A
// persistent ClientConfig that names a manager lets invokers share the client it tracks:
//
//   auto manager = std::make_shared<ClientManager>();
//   auto config = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT, .manager = manager});
//   auto invoker_a = SomeInvoker({.client_config = config, ...});   // same config object,
//   auto invoker_b = SomeInvoker({.client_config = config, ...});   // same client
//   ...
//   co_await manager->release_resources();   // closes every client it handed out as tracked
//
// Or scoped: `co_await with_client_manager(manager, body)` releases after `body`, also
// when `body` fails (the body's error then propagates).
//
// Clients are bucketed by the configuration object (identity, never field values) and the
// provider; a second lookup for the same pair with other connection parameters is an
// error rather than a silent cross-wiring. The manager holds configurations weakly: an
// entry whose configuration is gone is dropped at the next lookup and its client closed
// (on the executor given at construction, else on the library's blocking pool).

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_core/async.hpp"

namespace vorn_rizurodez::schema {
class ClientConfig;
}

namespace vorn_rizurodez::client_management {

using Json = nlohmann::ordered_json;

// What a client tracker needs of a client: something it can close and ask whether it
// is closed. `aenter`/`aexit` are what a one-call (ephemeral) use needs: by default
// entering does nothing and leaving closes the client.
class ManagedClient {
 public:
  virtual ~ManagedClient() = default;

  // Closes the client and releases its connections.
  virtual boost::asio::awaitable<void> close() = 0;
  // Whether the client is closed. Never waits.
  virtual bool is_closed() const = 0;

  virtual boost::asio::awaitable<void> aenter();
  // `error` is the failure of the block that used the client (null after a normal end).
  // True asks the caller to suppress that failure.
  virtual boost::asio::awaitable<std::optional<bool>> aexit(std::exception_ptr error);
};

// Builds a fresh client; called by the manager only when it needs one.
using ClientFactory = std::function<std::shared_ptr<ManagedClient>()>;

class ClientManager {
 public:
  ClientManager();
  // Clients whose configuration is gone are closed on `executor`.
  explicit ClientManager(boost::asio::any_io_executor executor);
  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;
  virtual ~ClientManager();

  bool is_closing() const noexcept { return closing_; }
  bool is_closed() const noexcept { return closed_; }

  // The tracked client for (config, provider), or a new one from `factory`, and whether
  // the manager tracks it. Never waits. A closed or closing manager answers with an
  // untracked client (flag false). `provider` absent: derived from `model_id_log` (the
  // text before its first "/", else before its first ":"). Throws RizurodezValueError
  // when the pair was first used with another `identity`.
  std::pair<std::shared_ptr<ManagedClient>, bool> get_or_create(
      const std::shared_ptr<const schema::ClientConfig>& config, const ClientFactory& factory,
      const Json& identity, std::string_view model_id_log, std::optional<std::string> provider = std::nullopt);

  // Closes every tracked client, one after another, and marks the manager closed. Close
  // failures leave their entries tracked (a later release retries them) and are raised
  // after the others were closed: one error as it is, several in one ExceptionGroup.
  // Concurrent releases run one after another.
  boost::asio::awaitable<void> release_resources();

  // How many clients are tracked now (entries of collected configurations included until
  // the next lookup).
  std::size_t tracked_count() const noexcept;

 private:
  struct TrackedClient {
    std::shared_ptr<ManagedClient> client;
    Json identity;
    std::weak_ptr<const schema::ClientConfig> config_ref;
    std::optional<std::string> provider;
  };
  using Bucket = std::vector<TrackedClient>;
  // Keyed by the configuration's address; ordered by first insertion.
  using Table = std::vector<std::pair<const schema::ClientConfig*, Bucket>>;

  // Takes entries of collected configurations out of the table and closes their clients.
  void drop_collected_entries();
  static boost::asio::awaitable<std::pair<Bucket, std::vector<std::exception_ptr>>> close_bucket(Bucket bucket);

  Table tracked_;
  bool closed_ = false;
  bool closing_ = false;
  vorn_core::AsyncMutex release_lock_;
  std::optional<boost::asio::any_io_executor> executor_;
};

// Runs `body`, then releases the manager, also when `body` failed. A release failure
// propagates; otherwise the body's failure does.
boost::asio::awaitable<void> with_client_manager(std::shared_ptr<ClientManager> manager,
                                                 std::function<boost::asio::awaitable<void>()> body);

}  // namespace vorn_rizurodez::client_management
