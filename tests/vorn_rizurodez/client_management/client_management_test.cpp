/*
 * Tests the client lifetime layer. ClientManager hands out one shared client per config object,
 * provider and connection identity, and closes what it tracks in release_resources. HookedClient
 * wraps any client type with a teardown hook, picking a default from the operations the type has.
 * PersistentClientMixin either keeps one client for its host or builds and closes one per call,
 * depending on the config's lifecycle. FakeClient and CountingFactory record builds and closes,
 * and pause() makes concurrent coroutines interleave while they run through vorn_test::run and
 * parallel_gather.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_client.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/client_management.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/config.hpp"

namespace {

using namespace vorn_rizurodez;
using namespace vorn_rizurodez::client_management;
using boost::asio::awaitable;
using schema::ClientConfig;
using schema::ClientLifecycle;

// Yields to the executor a few times, so that concurrent tasks interleave.
awaitable<void> pause() {
  // Uses a real timer wait rather than a single post, so other tasks get the executor while this
  // one sleeps.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(2));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// A client that counts its closes and can fail on cue.
class FakeClient : public ManagedClient {
 public:
  explicit FakeClient(int id = 0) : id(id) {}
  // close_calls counts attempts, failed ones included. When fail_close is set, closed stays false,
  // so a later release tries this client again.
  awaitable<void> close() override {
    ++close_calls;
    co_await pause();
    if (fail_close) throw std::runtime_error("close failed " + std::to_string(id));
    closed = true;
  }
  bool is_closed() const override { return closed; }

  int id;
  int close_calls = 0;
  bool closed = false;
  bool fail_close = false;
};

// The factory lambda captures this, so a CountingFactory must outlive every lookup made with it.
// Each new client gets its index in made as its id: 0, 1, 2 and so on.
struct CountingFactory {
  std::vector<std::shared_ptr<FakeClient>> made;
  ClientFactory factory() {
    return [this] {
      made.push_back(std::make_shared<FakeClient>(static_cast<int>(made.size())));
      return made.back();
    };
  }
};

// Each call creates a separate config object, even with identical contents, which lets tests build
// a twin that does not share clients.
std::shared_ptr<const ClientConfig> managed_config(const std::shared_ptr<ClientManager>& manager) {
  return ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT, .manager = manager});
}

// Returns what() of the first Error thrown. Other exception types propagate. If nothing is thrown,
// the helper records a test failure and returns an empty string.
template <class Error, class F>
std::string message_of_throw(F&& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  ADD_FAILURE() << "nothing was thrown";
  return {};
}

// ---------------------------------------------------------------------------------------
// ClientManager

TEST(ClientManager, SharesOneClientPerConfigObjectAndProvider) {
  auto manager = std::make_shared<ClientManager>();
  auto config = managed_config(manager);
  auto twin = managed_config(manager);
  CountingFactory made;
  const Json identity = {{"base_url", "https://a"}};

  // first and second share a config and the provider "openai", though their models differ, so they
  // get one client. The anthropic lookup and the twin config each build a new one, which makes
  // three builds in all.
  auto [first, first_tracked] = manager->get_or_create(config, made.factory(), identity, "openai/gpt");
  auto [second, second_tracked] = manager->get_or_create(config, made.factory(), identity, "openai/other");
  auto [other_provider, _1] = manager->get_or_create(config, made.factory(), identity, "anthropic/claude");
  auto [other_config, _2] = manager->get_or_create(twin, made.factory(), identity, "openai/gpt");

  EXPECT_EQ(first, second);
  EXPECT_TRUE(first_tracked && second_tracked);
  EXPECT_NE(first, other_provider);
  EXPECT_NE(first, other_config);
  EXPECT_EQ(made.made.size(), 3u);
  EXPECT_EQ(manager->tracked_count(), 3u);
}

// The provider is the text before the first slash, or before the first colon when there is no
// slash, or absent when there is neither. An explicit provider argument, even an empty one,
// overrides the derived value.
TEST(ClientManager, DerivesProviderFromTheLogForm) {
  // Same config, same identity: equal derived providers share, others do not.
  struct Case {
    std::string log_a;
    std::optional<std::string> provider_a;
    std::string log_b;
    std::optional<std::string> provider_b;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"openai/gpt", std::nullopt, "openai:x/y", std::nullopt, false},  // slash first: "openai" vs "openai:x"
      {"openai/gpt", std::nullopt, "openai:gpt", std::nullopt, true},   // colon when there is no slash
      {"plain", std::nullopt, "other", std::nullopt, true},             // neither: provider absent
      {"openai/gpt", std::string(""), "x/y", std::string(""), true},    // an explicit empty provider is kept
      {"openai/gpt", std::string("anthropic"), "anthropic/z", std::nullopt, true},
  };
  for (const auto& c : cases) {
    // A fresh manager per case keeps clients from earlier cases from being shared.
    auto manager = std::make_shared<ClientManager>();
    auto config = managed_config(manager);
    CountingFactory made;
    auto a = manager->get_or_create(config, made.factory(), Json::object(), c.log_a, c.provider_a).first;
    auto b = manager->get_or_create(config, made.factory(), Json::object(), c.log_b, c.provider_b).first;
    EXPECT_EQ(a == b, c.shared) << c.log_a << " / " << c.log_b;
  }
}

TEST(ClientManager, RefusesADifferentIdentityAndKeepsTheFirstClient) {
  auto manager = std::make_shared<ClientManager>();
  auto config = managed_config(manager);
  CountingFactory made;
  // The second lookup has the same config and provider but a different api_key. It is refused
  // before the factory runs, so only one client is ever built.
  auto first = manager->get_or_create(config, made.factory(), {{"api_key", "a"}}, "openai/gpt").first;
  EXPECT_EQ(message_of_throw<exceptions::RizurodezValueError>([&] {
              manager->get_or_create(config, made.factory(), {{"api_key", "b"}}, "openai/gpt");
            }),
            "ClientConfig reused across invokers with different connection identity. Build one ClientConfig per "
            "distinct api_key/base_url and retry.");
  EXPECT_EQ(made.made.size(), 1u);
  // The first client stays tracked after the refusal and is closed by the manager's release.
  vorn_test::run(manager->release_resources());
  EXPECT_TRUE(made.made[0]->closed);
  EXPECT_NE(first, nullptr);
}

TEST(ClientManager, RebuildsAClosedClient) {
  vorn_test::LogCapture logs;
  auto manager = std::make_shared<ClientManager>();
  auto config = managed_config(manager);
  CountingFactory made;
  auto first = manager->get_or_create(config, made.factory(), Json::object(), "openai/gpt").first;
  // The client is marked closed behind the manager's back. The next lookup builds a replacement
  // that takes over the same entry, so the tracked count stays at one.
  made.made[0]->closed = true;
  auto [second, tracked] = manager->get_or_create(config, made.factory(), Json::object(), "openai/gpt");
  EXPECT_NE(first, second);
  EXPECT_TRUE(tracked);
  EXPECT_EQ(manager->tracked_count(), 1u);
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::DEBUG, "Rebuilding closed manager-tracked client for openai/gpt."));
}

TEST(ClientManager, ReleaseClosesEverythingOnceThenHandsOutUntrackedClients) {
  vorn_test::LogCapture logs;
  auto manager = std::make_shared<ClientManager>();
  auto config = managed_config(manager);
  CountingFactory made;
  manager->get_or_create(config, made.factory(), Json::object(), "openai/gpt");
  manager->get_or_create(config, made.factory(), Json::object(), "anthropic/claude");

  // The second release finds the manager closed and closes nothing again.
  vorn_test::run(manager->release_resources());
  vorn_test::run(manager->release_resources());
  EXPECT_TRUE(manager->is_closed());
  EXPECT_FALSE(manager->is_closing());
  for (const auto& client : made.made) EXPECT_EQ(client->close_calls, 1);

  // After release, lookups still succeed but return untracked clients, with a warning that the
  // caller must release them itself.
  auto [fallback, tracked] = manager->get_or_create(config, made.factory(), Json::object(), "openai/gpt");
  EXPECT_FALSE(tracked);
  EXPECT_EQ(manager->tracked_count(), 0u);
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING,
                            "ClientManager is closed or closing; falling back to unmanaged client for openai/gpt. "
                            "This client will not be tracked; call release_resources() on its invoker directly."));
}

TEST(ClientManager, ReleaseCollectsCloseErrorsAndRetriesOnlyTheFailedClients) {
  vorn_test::LogCapture logs;
  auto manager = std::make_shared<ClientManager>();
  auto config = managed_config(manager);
  CountingFactory made;
  for (const char* log : {"a/x", "b/x", "c/x"}) manager->get_or_create(config, made.factory(), Json::object(), log);

  // One failure: that very error, the others closed, the manager still open.
  made.made[1]->fail_close = true;
  // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees the type.
  EXPECT_THROW(
      {
        try {
          vorn_test::run(manager->release_resources());
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "close failed 1");
          throw;
        }
      },
      std::runtime_error);
  // A failed release leaves the manager neither closed nor closing, so it still tracks clients and
  // can be released again.
  EXPECT_FALSE(manager->is_closed());
  EXPECT_FALSE(manager->is_closing());
  EXPECT_TRUE(made.made[0]->closed && made.made[2]->closed);
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::WARNING,
                            "Failed to close a client tracked by ClientManager (Exception: close failed 1)."));

  // Two failures: one group, in table order.
  manager->get_or_create(config, made.factory(), Json::object(), "d/x");
  // Index 3 is the "d/x" client, tracked because the manager is still open.
  made.made[3]->fail_close = true;
  try {
    vorn_test::run(manager->release_resources());
    ADD_FAILURE() << "no group raised";
  } catch (const vorn_core::ExceptionGroup& group) {
    EXPECT_EQ(group.message(), "Failed to close one or more managed clients. Retry closing the clients.");
    ASSERT_EQ(group.exceptions().size(), 2u);
    EXPECT_EQ(vorn_core::message_of(group.exceptions()[0]), "close failed 1");
    EXPECT_EQ(vorn_core::message_of(group.exceptions()[1]), "close failed 3");
  }

  made.made[1]->fail_close = false;
  made.made[3]->fail_close = false;
  // Only the clients that failed are closed again. The totals trace this: client 1 failed twice
  // and succeeded on the third release, client 3 was added after the first release, and clients 0
  // and 2 closed once.
  vorn_test::run(manager->release_resources());
  EXPECT_TRUE(manager->is_closed());
  EXPECT_EQ(made.made[0]->close_calls, 1);
  EXPECT_EQ(made.made[1]->close_calls, 3);
  EXPECT_EQ(made.made[2]->close_calls, 1);
  EXPECT_EQ(made.made[3]->close_calls, 2);
}

TEST(ClientManager, ConcurrentReleasesCloseEachClientOnce) {
  auto manager = std::make_shared<ClientManager>();
  auto config = managed_config(manager);
  CountingFactory made;
  manager->get_or_create(config, made.factory(), Json::object(), "a/x");
  vorn_test::run([&]() -> awaitable<void> {
    // Two overlapping releases still close the client once.
    co_await vorn_core::parallel_gather(manager->release_resources(), manager->release_resources());
  }());
  EXPECT_EQ(made.made[0]->close_calls, 1);
}

TEST(ClientManager, ClosingManagerGivesUntrackedClients) {
  auto manager = std::make_shared<ClientManager>();
  auto config = managed_config(manager);
  CountingFactory made;
  manager->get_or_create(config, made.factory(), Json::object(), "a/x");
  bool tracked_while_closing = true;
  vorn_test::run([&]() -> awaitable<void> {
    // The FakeClient pause inside close keeps the release in its closing state across this single
    // posted turn.
    auto lookup = [&]() -> awaitable<void> {
      // One turn of the loop: the release started first and now waits on the first close.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      EXPECT_TRUE(manager->is_closing());
      // .second is the tracked flag. A lookup made while the manager is closing yields an
      // untracked client.
      tracked_while_closing = manager->get_or_create(config, made.factory(), Json::object(), "a/x").second;
    };
    co_await vorn_core::parallel_gather(manager->release_resources(), lookup());
  }());
  EXPECT_FALSE(tracked_while_closing);
  EXPECT_EQ(manager->tracked_count(), 0u);
}

TEST(ClientManager, ClientsOfCollectedConfigsAreClosedAtTheNextLookup) {
  boost::asio::io_context context;
  // The manager is given the io_context's executor, and the test drives that executor with
  // context.run() before checking the closes.
  auto manager = std::make_shared<ClientManager>(context.get_executor());
  CountingFactory made;
  auto config = managed_config(manager);
  manager->get_or_create(config, made.factory(), Json::object(), "a/x");
  // Dropping the only reference to the config does not remove its entry at once, so the tracked
  // count is still one.
  config.reset();
  EXPECT_EQ(manager->tracked_count(), 1u);

  auto fresh = managed_config(manager);
  // This lookup, for another config, leads to the close of the orphaned client, and it tracks only
  // its own new client.
  manager->get_or_create(fresh, made.factory(), Json::object(), "a/x");
  context.run();
  EXPECT_TRUE(made.made[0]->closed);
  EXPECT_FALSE(made.made[1]->closed);
  EXPECT_EQ(manager->tracked_count(), 1u);
}

TEST(ClientManager, ScopedUseReleasesAlsoWhenTheBodyFails) {
  auto manager = std::make_shared<ClientManager>();
  CountingFactory made;
  // with_client_manager releases the manager even when the body throws, and the body's exception
  // still reaches the caller.
  EXPECT_THROW(vorn_test::run(with_client_manager(manager,
                                                  [&]() -> awaitable<void> {
                                                    manager->get_or_create(managed_config(manager), made.factory(),
                                                                           Json::object(), "a/x");
                                                    throw std::logic_error("block failed");
                                                    // The unreachable co_return makes the lambda a
                                                    // coroutine, so the throw happens when the body is
                                                    // awaited, not when the lambda is called.
                                                    co_return;
                                                  })),
               std::logic_error);
  EXPECT_TRUE(manager->is_closed());
  EXPECT_EQ(made.made[0]->close_calls, 1);
}

// ---------------------------------------------------------------------------------------
// HookedClient

struct AcloseAndClose {
  // Four client shapes exercise the default hook choice: aclose plus sync close, coroutine close
  // only, blocking close only, and no close at all.
  int aclose_calls = 0;
  int close_calls = 0;
  awaitable<void> aclose() {
    ++aclose_calls;
    co_return;
  }
  void close() { ++close_calls; }
};
struct AsyncCloseOnly {
  int close_calls = 0;
  awaitable<void> close() {
    ++close_calls;
    co_return;
  }
};
struct BlockingClose {
  std::atomic<int> close_calls = 0;
  void close() { ++close_calls; }
};
struct NoClose {
  int touched = 0;
};

TEST(HookedClient, ChoosesTheDefaultHookFromTheClientsOperations) {
  auto both = std::make_shared<AcloseAndClose>();
  // When a type has both aclose and close, only aclose is used.
  vorn_test::run(HookedClient<AcloseAndClose>(both).close());
  EXPECT_EQ(both->aclose_calls, 1);
  EXPECT_EQ(both->close_calls, 0);

  auto async_close = std::make_shared<AsyncCloseOnly>();
  vorn_test::run(HookedClient<AsyncCloseOnly>(async_close).close());
  EXPECT_EQ(async_close->close_calls, 1);

  auto blocking = std::make_shared<BlockingClose>();
  vorn_test::run(HookedClient<BlockingClose>(blocking).close());
  EXPECT_EQ(blocking->close_calls, 1);
}

TEST(HookedClient, AClientWithoutCloseNeedsAnExplicitHook) {
  auto raw = std::make_shared<NoClose>();
  // A type with no close is refused in the constructor. noop_hook lets such a client be wrapped,
  // and closing it marks only the wrapper closed, leaving the raw object untouched.
  EXPECT_EQ(message_of_throw<exceptions::RizurodezValueError>([&] { HookedClient<NoClose> wrapped(raw); }),
            "The client does not expose a standard close method (aclose, coroutine close, or sync close). Provide an "
            "explicit teardown hook or pass noop_hook for unmanaged clients.");
  HookedClient<NoClose> borrowed(raw, noop_hook);
  vorn_test::run(borrowed.close());
  EXPECT_TRUE(borrowed.is_closed());
  EXPECT_EQ(raw->touched, 0);
}

TEST(HookedClient, ConcurrentClosesRunTheHookOnce) {
  auto raw = std::make_shared<NoClose>();
  int runs = 0;
  HookedClient<NoClose> wrapped(raw, [&](std::shared_ptr<NoClose>) -> awaitable<void> {
    ++runs;
    co_await pause();
  });
  vorn_test::run([&]() -> awaitable<void> {
    // Three concurrent closes share one run of the hook, and a close after it has finished does
    // not run it again.
    co_await vorn_core::parallel_gather(wrapped.close(), wrapped.close(), wrapped.close());
  }());
  vorn_test::run(wrapped.close());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(wrapped.is_closed());
}

TEST(HookedClient, AFailedHookLeavesItOpenAndRunsAgain) {
  auto raw = std::make_shared<NoClose>();
  int runs = 0;
  // A plain, non-coroutine callable is also accepted as a hook.
  HookedClient<NoClose> wrapped(raw, [&](std::shared_ptr<NoClose>) {
    ++runs;
    throw std::runtime_error("teardown failed");
  });
  // A failed hook leaves the wrapper open and propagates the error, so the next close runs the
  // hook again.
  EXPECT_THROW(vorn_test::run(wrapped.close()), std::runtime_error);
  EXPECT_FALSE(wrapped.is_closed());
  EXPECT_THROW(vorn_test::run(wrapped.close()), std::runtime_error);
  EXPECT_EQ(runs, 2);
}

// These five shapes probe how the wrapper reads closed state: a bool field, a bool method, a
// throwing method, an int-returning method and a coroutine method.
struct ClosedFlag {
  bool is_closed = true;
};
struct ClosedMethod {
  bool answer = true;
  bool is_closed() const { return answer; }
};
struct ThrowingClosed {
  bool is_closed() const { throw std::invalid_argument("no state"); }
};
struct IntClosed {
  int is_closed() const { return 1; }
};
struct AsyncClosed {
  mutable int started = 0;
  awaitable<bool> is_closed() const {
    ++started;
    co_return true;
  }
};

TEST(HookedClient, AsksOnlyForAGenuineBoolAnswer) {
  EXPECT_TRUE(HookedClient<ClosedFlag>(std::make_shared<ClosedFlag>(), noop_hook).is_closed());
  EXPECT_TRUE(HookedClient<ClosedMethod>(std::make_shared<ClosedMethod>(), noop_hook).is_closed());
  // Only a genuine bool field or a bool-returning method counts. A throw, a non-bool result, a
  // coroutine or no member at all reads as not closed.
  EXPECT_FALSE(HookedClient<ThrowingClosed>(std::make_shared<ThrowingClosed>(), noop_hook).is_closed());
  EXPECT_FALSE(HookedClient<IntClosed>(std::make_shared<IntClosed>(), noop_hook).is_closed());
  auto async_raw = std::make_shared<AsyncClosed>();
  EXPECT_FALSE(HookedClient<AsyncClosed>(async_raw, noop_hook).is_closed());
  // The coroutine is not even started, so asking never runs it.
  EXPECT_EQ(async_raw->started, 0);
  EXPECT_FALSE(HookedClient<NoClose>(std::make_shared<NoClose>(), noop_hook).is_closed());
}

// This type has its own aenter and aexit. aexit reports the exception it receives and returns
// suppress as its answer.
struct WithContext {
  int entered = 0;
  int exited = 0;
  bool suppress = false;
  std::exception_ptr seen;
  awaitable<void> aenter() {
    ++entered;
    co_return;
  }
  awaitable<bool> aexit(std::exception_ptr error) {
    ++exited;
    seen = error;
    co_return suppress;
  }
};

TEST(HookedClient, ForwardsContextExitOrClosesThroughTheHook) {
  auto raw = std::make_shared<WithContext>();
  raw->suppress = true;
  int hook_runs = 0;
  HookedClient<WithContext> wrapped(raw, [&](std::shared_ptr<WithContext>) { ++hook_runs; });
  auto error = std::make_exception_ptr(std::runtime_error("block"));
  auto answer = vorn_test::run([&]() -> awaitable<std::optional<bool>> {
    co_await wrapped.aenter();
    co_return co_await wrapped.aexit(error);
  }());
  // The wrapper forwards to the client's own aexit and returns that answer. Leaving the block also
  // marks the wrapper closed.
  EXPECT_EQ(answer, std::optional<bool>(true));
  EXPECT_EQ(raw->entered, 1);
  EXPECT_EQ(raw->seen, error);
  EXPECT_TRUE(wrapped.is_closed());
  vorn_test::run(wrapped.close());
  // The forwarded exit already counted as the teardown, so the later close does not run the hook.
  EXPECT_EQ(hook_runs, 0);

  // Without a context of its own, leaving runs the hook once; closed inside the block,
  // leaving does nothing more.
  int plain_runs = 0;
  HookedClient<NoClose> plain(std::make_shared<NoClose>(), [&](std::shared_ptr<NoClose>) { ++plain_runs; });
  EXPECT_EQ(vorn_test::run(plain.aexit(nullptr)), std::nullopt);
  vorn_test::run(plain.close());
  EXPECT_EQ(plain_runs, 1);

  auto closed_early = std::make_shared<WithContext>();
  HookedClient<WithContext> early(closed_early, noop_hook);
  vorn_test::run(early.close());
  EXPECT_EQ(vorn_test::run(early.aexit(nullptr)), std::nullopt);
  EXPECT_EQ(closed_early->exited, 0);
}

// ---------------------------------------------------------------------------------------
// PersistentClientMixin

struct Host {
  // builds and made are declared before clients, so they are initialized before create_client can
  // run during register_client. Client ids start at 1 because builds is incremented first.
  explicit Host(std::shared_ptr<const ClientConfig> config, Json kwargs = Json::object())
      : clients({.client_config = std::move(config),
                 .client_kwargs = std::move(kwargs),
                 .model_id_log = "openai/gpt",
                 .provider = "openai",
                 .create_client = [this] {
                   ++builds;
                   made.push_back(std::make_shared<FakeClient>(builds));
                   return made.back();
                 }}) {
    clients.register_client();
  }
  int builds = 0;
  std::vector<std::shared_ptr<FakeClient>> made;
  PersistentClientMixin clients;
};

// Returns the id of the client the call used, pausing mid-call so concurrent calls overlap.
awaitable<int> call_with(PersistentClientMixin& clients) {
  co_return co_await clients.use_client([](std::shared_ptr<ManagedClient> client) -> awaitable<int> {
    co_await pause();
    co_return client_as<FakeClient>(*client).id;
  });
}

TEST(PersistentClientMixin, EphemeralModeBuildsAndClosesOneClientPerCall) {
  // The default config is ephemeral: no client is built at registration, and direct access to the
  // retained client is refused.
  Host host(ClientConfig::create({}));
  EXPECT_EQ(host.builds, 0);
  EXPECT_EQ(message_of_throw<exceptions::RizurodezRuntimeError>([&] { host.clients.client<FakeClient>(); }),
            "Client property is not accessible in ephemeral mode. Use a persistent client lifecycle and retry.");
  EXPECT_EQ(message_of_throw<exceptions::RizurodezRuntimeError>(
                [&] { host.clients.set_client(std::make_shared<FakeClient>()); }),
            "Client property cannot be set in ephemeral mode.");
  EXPECT_EQ(message_of_throw<exceptions::RizurodezRuntimeError>([&] { vorn_test::run(host.clients.ensure_client()); }),
            "_ensure_client() must not be called in ephemeral mode; use _get_client() instead.");

  // Each call builds its own client and closes it afterwards, so the ids run 1, then 2.
  EXPECT_EQ(vorn_test::run(call_with(host.clients)), 1);
  EXPECT_EQ(vorn_test::run(call_with(host.clients)), 2);
  EXPECT_EQ(host.made[0]->close_calls, 1);
  EXPECT_EQ(host.made[1]->close_calls, 1);
  vorn_test::run(host.clients.release_resources());
}

TEST(PersistentClientMixin, EphemeralCallFailureReachesTheExitAndTheCaller) {
  // The failing call's exception is passed to the client's aexit, which records it.
  struct Exiting : FakeClient {
    std::exception_ptr seen;
    awaitable<std::optional<bool>> aexit(std::exception_ptr error) override {
      seen = error;
      co_return true;  // asks to suppress; the failure still reaches the caller
    }
  };
  std::shared_ptr<Exiting> made;
  PersistentClientMixin clients({.client_config = ClientConfig::create({}), .create_client = [&] {
                                   made = std::make_shared<Exiting>();
                                   return made;
                                 }});
  clients.register_client();
  EXPECT_THROW(vorn_test::run(clients.use_client([](std::shared_ptr<ManagedClient>) -> awaitable<void> {
                 throw std::logic_error("call failed");
                 co_return;
               })),
               std::logic_error);
  ASSERT_TRUE(made->seen);
  EXPECT_EQ(vorn_core::message_of(made->seen), "call failed");
}

TEST(PersistentClientMixin, RegisterNeedsTheConfiguration) {
  // No client_config is given, so registration fails instead of building a client.
  PersistentClientMixin clients({.create_client = [] { return std::make_shared<FakeClient>(); }});
  EXPECT_EQ(message_of_throw<exceptions::RizurodezRuntimeError>([&] { clients.register_client(); }),
            "_register_client() must be called after super().__init__(), which sets self.client_config. Call it "
            "after the parent constructor and retry.");
}

TEST(PersistentClientMixin, TwoConcurrentCallersAfterAReleaseBuildExactlyOneClient) {
  // Persistent mode builds the client during registration. Release closes it and clears the slot.
  Host host(ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT}));
  EXPECT_EQ(host.builds, 1);
  vorn_test::run(host.clients.release_resources());
  EXPECT_EQ(host.made[0]->close_calls, 1);
  EXPECT_EQ(host.clients.client<FakeClient>(), nullptr);

  // Both callers start after the release, but exactly one client (id 2) is built, and both calls
  // use it.
  auto [a, b] = vorn_test::run([&]() -> awaitable<std::tuple<int, int>> {
    co_return co_await vorn_core::parallel_gather(call_with(host.clients), call_with(host.clients));
  }());
  EXPECT_EQ(host.builds, 2);
  EXPECT_EQ(a, b);
  EXPECT_EQ(host.clients.client<FakeClient>(), host.made[1]);
}

TEST(PersistentClientMixin, AClientClosedBehindItsBackIsRebuiltNotClosedAgain) {
  Host host(ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT}));
  // A client found closed before a call is replaced without being closed again.
  host.made[0]->closed = true;
  EXPECT_EQ(vorn_test::run(call_with(host.clients)), 2);
  host.made[1]->closed = true;
  vorn_test::run(host.clients.release_resources());
  // At release, a client that is already closed is not closed a second time, but the slot is still
  // cleared.
  EXPECT_EQ(host.made[1]->close_calls, 0);
  EXPECT_EQ(host.clients.client<FakeClient>(), nullptr);
}

TEST(PersistentClientMixin, ACallerOwnedTransportIsDroppedNotClosed) {
  auto transport = std::make_shared<vorn_net::HttpClient>();
  // When the config carries a caller's http_client, release drops the client without closing it,
  // and the next call builds a new one.
  Host host(ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT, .http_client = transport}));
  vorn_test::run(host.clients.release_resources());
  EXPECT_EQ(host.made[0]->close_calls, 0);
  EXPECT_EQ(host.clients.client<FakeClient>(), nullptr);
  EXPECT_EQ(vorn_test::run(call_with(host.clients)), 2);
}

TEST(PersistentClientMixin, AManagedClientIsLeftToItsManagerUntilTheManagerCloses) {
  vorn_test::LogCapture logs;
  auto manager = std::make_shared<ClientManager>();
  auto config = managed_config(manager);
  // Both hosts share one config and the same kwargs, so only the first registration builds a
  // client and the second reuses it.
  Host first(config, {{"base_url", "https://a"}});
  Host second(config, {{"base_url", "https://a"}});
  EXPECT_TRUE(first.clients.client_is_managed());
  EXPECT_EQ(first.builds + second.builds, 1);
  EXPECT_EQ(first.clients.retained_client(), second.clients.retained_client());

  // A host's own release leaves a manager-tracked client open. Only the manager closes it.
  vorn_test::run(first.clients.release_resources());
  EXPECT_EQ(first.made[0]->close_calls, 0);
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::DEBUG,
                            "Skipping release_resources for openai/gpt: client is tracked by a ClientManager."));

  vorn_test::run(manager->release_resources());
  EXPECT_EQ(first.made[0]->close_calls, 1);
  // Stale now: rebuilt through the closed manager as an untracked client the host owns.
  EXPECT_EQ(vorn_test::run(call_with(first.clients)), 2);
  EXPECT_FALSE(first.clients.client_is_managed());
  vorn_test::run(first.clients.release_resources());
  EXPECT_EQ(first.made[1]->close_calls, 1);
}

TEST(PersistentClientMixin, TheSetterWrapsAndTheGetterUnwraps) {
  Host host(ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT}));
  auto raw = std::make_shared<BlockingClose>();
  // A raw client is wrapped in a HookedClient with its default hook, here the blocking close, and
  // the getter hands back the raw object.
  host.clients.set_client(raw);
  EXPECT_EQ(host.clients.client<BlockingClose>(), raw);
  EXPECT_NE(std::dynamic_pointer_cast<HookedClient<BlockingClose>>(host.clients.retained_client()), nullptr);
  vorn_test::run(host.clients.release_resources());
  EXPECT_EQ(raw->close_calls, 1);

  auto hooked = std::make_shared<HookedClient<BlockingClose>>(std::make_shared<BlockingClose>());
  // A client that is already a HookedClient is retained as it is. A raw type with no close is
  // refused because no default hook can be chosen.
  host.clients.set_client(hooked);
  EXPECT_EQ(host.clients.retained_client(), hooked);
  EXPECT_THROW(host.clients.set_client(std::make_shared<NoClose>()), exceptions::RizurodezValueError);
}

}  // namespace
