#pragma once
// Fetches of caller-given URLs for attachments: only public http(s) addresses, every
// redirect hop checked again after name resolution, the body capped, and a fresh
// one-shot client per request (no connection reuse between calls). The URL itself is
// judged by its text before its name is looked up, so a refused name such as
// "LOCALHOST." never reaches a resolver.
//
//   auto response = co_await fetch_url("GET", url, {}, /*follow_redirects=*/true);
//
// The settings are process-wide; tests that talk to a loopback server switch the public
// address check off explicitly:
//
//   ScopedFetchSettings local({.require_public_address = false});

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"
#include "vorn_rizurodez/schema/attachment/constants.hpp"

namespace vorn_rizurodez::schema {

struct FetchSettings {
  bool require_public_address = true;
  std::size_t max_body_bytes = std::size_t{512} << 20;
  std::chrono::milliseconds timeout{std::chrono::seconds(HTTPConfig::TIMEOUT)};
  int max_redirects = 10;
  // Replaces the public-address check when set (tests that script which hops pass).
  vorn_net::DestinationCheck destination_check;
  // Replaces name resolution when set (tests that see which names are looked up).
  vorn_net::Resolver resolver;
};

FetchSettings fetch_settings();
void set_fetch_settings(FetchSettings settings);

// Sets the settings for its lifetime and restores the earlier ones afterwards.
class ScopedFetchSettings {
 public:
  explicit ScopedFetchSettings(FetchSettings settings);
  ~ScopedFetchSettings();
  ScopedFetchSettings(const ScopedFetchSettings&) = delete;
  ScopedFetchSettings& operator=(const ScopedFetchSettings&) = delete;

 private:
  FetchSettings previous_;
};

// True when the URL is a public http(s) address and every address it resolved to is
// public too. The destination check of every attachment fetch, also for redirect hops.
bool is_public_destination(const boost::urls::url_view& url, const std::vector<vorn_net::tcp::endpoint>& endpoints);

// One request under the current settings. Raises vorn_net::TransportError for transport
// failures, refused destinations (a URL refused by its text fails before any lookup or
// connection) and over-large bodies; the status is not examined.
boost::asio::awaitable<vorn_net::Response> fetch_url(std::string method, std::string url,
                                                     std::map<std::string, std::string> headers,
                                                     bool follow_redirects);

}  // namespace vorn_rizurodez::schema
