#pragma once
// The client state of the invokers that keep a provider client through a
// PersistentClientMixin: a client made from the invoker's client options, the state built
// and registered around it, and its release. For the provider invokers' sources only (their
// targets link the client management); the invoker core never includes it.
//
//   clients_ = register_provider_clients<AsyncAcme, AcmeClientOptions>(*this, client_kwargs_);
//   auto managed = make_managed_provider_client<AsyncAcme, AcmeClientOptions>(client_kwargs_, client_config());
//   boost::asio::awaitable<void> release_resources() override { return release_provider_clients(clients_); }

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn_rizurodez/client_management/hooked_client.hpp"
#include "vorn_rizurodez/client_management/persistent_client_mixin.hpp"
#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"
#include "vorn_rizurodez/utils/client_options.hpp"

namespace vorn_rizurodez::lm_invoker {

// The client's options from the invoker's (`ClientOptions::from_client_kwargs`); an option
// the client cannot take is RizurodezValueError.
template <class ClientOptions>
ClientOptions read_provider_client_options(const Json& client_kwargs) {
  return utils::read_client_options([&client_kwargs] { return ClientOptions::from_client_kwargs(client_kwargs); });
}

// A client built from the invoker's client options, on the configuration's HTTP client when
// it names one.
template <class Client, class ClientOptions>
std::shared_ptr<Client> make_provider_client(const Json& client_kwargs,
                                             const std::shared_ptr<const schema::ClientConfig>& client_config) {
  auto options = read_provider_client_options<ClientOptions>(client_kwargs);
  if (client_config && client_config->http_client()) options.http_client = client_config->http_client();
  return std::make_shared<Client>(std::move(options));
}

// The same client wrapped for the client management. Closing only drops the client's own
// connections; it never blocks, so it runs in place.
template <class Client, class ClientOptions>
std::shared_ptr<client_management::ManagedClient> make_managed_provider_client(
    const Json& client_kwargs, const std::shared_ptr<const schema::ClientConfig>& client_config) {
  client_management::TeardownHook<Client> close_in_place([](std::shared_ptr<Client> client) { client->close(); });
  return std::make_shared<client_management::HookedClient<Client>>(
      make_provider_client<Client, ClientOptions>(client_kwargs, client_config), std::move(close_in_place));
}

// The invoker's client state over `client_kwargs`, registered (a persistent lifecycle builds
// its client now). Options the client cannot take are refused here, in every lifecycle,
// rather than at the first call. The factory keeps its own copies of the options and the
// configuration, never the invoker: copies of the invoker share the state and may outlive it.
template <class Client, class ClientOptions>
std::shared_ptr<client_management::PersistentClientMixin> register_provider_clients(const BaseLMInvoker& invoker,
                                                                                    const Json& client_kwargs) {
  (void)read_provider_client_options<ClientOptions>(client_kwargs);
  auto clients = std::make_shared<client_management::PersistentClientMixin>(
      client_management::PersistentClientMixin::Settings{
          .client_config = invoker.client_config(),
          .client_kwargs = client_kwargs,
          .model_id_log = invoker.parsed_model_id().to_log_string(),
          .provider = invoker.model_provider(),
          .create_client = [kwargs = client_kwargs, config = invoker.client_config()] {
            return make_managed_provider_client<Client, ClientOptions>(kwargs, config);
          },
      });
  clients->register_client();
  return clients;
}

// Closes what a client state owns. The state comes in as a parameter, taken when the
// release is asked for: it outlives an invoker dropped while the release is under way.
inline boost::asio::awaitable<void> release_provider_clients(
    std::shared_ptr<client_management::PersistentClientMixin> clients) {
  co_await clients->release_resources();
}

}  // namespace vorn_rizurodez::lm_invoker
