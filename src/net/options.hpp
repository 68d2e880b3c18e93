#pragma once
// Settings shared by the HTTP client and the WebSocket client: time limits, TLS trust,
// proxies and the name-resolution seam.
//
//   vorn_net::ClientOptions options{
//       .timeouts = {.connect = 5s, .read = 120s},
//       .tls = {.extra_ca_pem = test_ca},          // trust a test CA besides the system store
//       .resolver = vorn_net::loopback_resolver(server.port()),   // tests only
//   };

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url_view.hpp>

#include "net/headers.hpp"

namespace vorn_net {

using boost::asio::ip::tcp;

// Time limits of one request. `read` and `write` bound each read or write on the
// socket (the time without progress), not the whole reply, so a long stream stays open
// while bytes keep coming.
struct Timeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds read{std::chrono::seconds(60)};
  std::chrono::milliseconds write{std::chrono::seconds(60)};
};

// Which certificates a TLS connection trusts. Verification of the chain and of the host
// name is always on; there is no switch to turn it off.
struct TlsOptions {
  bool use_system_store = true;
  std::string ca_file;       // a PEM file of extra trusted certificates
  std::string extra_ca_pem;  // extra trusted certificates as PEM text
};

// Resolves a host name to the addresses to try, in order. The default uses DNS; tests
// route every host name to a loopback fake server with `loopback_resolver`.
using Resolver = std::function<boost::asio::awaitable<std::vector<tcp::endpoint>>(
    std::string host, std::uint16_t port)>;

// A resolver that sends every host name to 127.0.0.1:`port`.
Resolver loopback_resolver(std::uint16_t port);

// Decides, after name resolution, whether a destination may be reached. It sees the
// URL and the addresses that will be connected to (exactly those: nothing resolves
// again afterwards). Used to keep fetches of caller-given URLs on public addresses.
using DestinationCheck =
    std::function<bool(const boost::urls::url_view& url, const std::vector<tcp::endpoint>& endpoints)>;

// Proxies as the environment gives them. Only http:// proxies are supported; every
// request through a proxy goes through a CONNECT tunnel.
struct ProxySettings {
  std::string http_proxy;   // for http:// URLs
  std::string https_proxy;  // for https:// and wss:// URLs
  std::string no_proxy;     // comma-separated hosts, domain suffixes, "*"

  // Reads HTTPS_PROXY, HTTP_PROXY, NO_PROXY (or their lower-case forms) now.
  static ProxySettings from_environment();
  // The proxy URL for a target, or nothing when it is reached directly.
  std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host) const;
};

}  // namespace vorn_net
