/*
 * Keeps one process-wide FetchSettings behind a mutex and runs each attachment request under a
 * snapshot of it. Readers get a copy, so a request keeps the settings it started with even if they
 * change mid-flight, and ScopedFetchSettings swaps them in and back. fetch_url judges the URL text
 * first, then builds a fresh one-shot client with the snapshot's limits and hands the transport a
 * destination check that it applies after resolution. The default check, is_public_destination,
 * reuses the core URL validator both for the URL and for each resolved address.
 */
#include "vorn_rizurodez/schema/attachment/fetch.hpp"

#include <mutex>

#include "net/errors.hpp"
#include "vorn_core/utils.hpp"

namespace vorn_rizurodez::schema {

namespace {
std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Function-local static built on first use; every read and write of it happens under
// settings_mutex().
FetchSettings& current_settings() {
  static FetchSettings settings;
  return settings;
}

bool is_public_endpoint(const vorn_net::tcp::endpoint& endpoint) {
  // The core URL check judges IP literals by their address ranges; reuse it for the
  // addresses a name resolved to.
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return vorn_core::is_valid_url("http://" + host + "/");
}
}  // namespace

// Returns a copy so callers use a consistent snapshot without holding the lock.
FetchSettings fetch_settings() {
  std::lock_guard lock(settings_mutex());
  return current_settings();
}

void set_fetch_settings(FetchSettings settings) {
  std::lock_guard lock(settings_mutex());
  current_settings() = settings;
}

// The old settings are captured before the new ones are set, so nested scopes restore in reverse
// order of construction.
ScopedFetchSettings::ScopedFetchSettings(FetchSettings settings) : previous_(fetch_settings()) {
  set_fetch_settings(settings);
}

ScopedFetchSettings::~ScopedFetchSettings() { set_fetch_settings(previous_); }

// Stops at the first non-public endpoint; with an empty endpoint list only the URL text decides.
bool is_public_destination(const boost::urls::url_view& url, const std::vector<vorn_net::tcp::endpoint>& endpoints) {
  if (!vorn_core::is_valid_url(url.buffer())) return false;
  for (const auto& endpoint : endpoints) {
    if (!is_public_endpoint(endpoint)) return false;
  }
  return true;
}

boost::asio::awaitable<vorn_net::Response> fetch_url(std::string method, std::string url,
                                                     std::map<std::string, std::string> headers,
                                                     bool follow_redirects) {
  const FetchSettings settings = fetch_settings();
  // A caller-supplied destination_check replaces the public-address logic entirely: neither this
  // text check nor is_public_destination runs then.
  const bool checks_public_address = settings.require_public_address && !settings.destination_check;
  // The transport runs a destination check only after the name resolved; judge the text
  // first so that a name refused as written is never looked up.
  if (checks_public_address && !vorn_core::is_valid_url(url)) {
    // The message carries the redacted URL; the raw URL is passed separately as the error's third
    // argument.
    throw vorn_net::TransportError(vorn_net::FailureKind::redirect,
                                   "destination refused by the caller's check: " + vorn_net::redact_url(url), url);
  }
  vorn_net::ClientOptions options;
  options.lifecycle = vorn_net::Lifecycle::one_shot;
  options.timeouts = vorn_net::Timeouts{.connect = settings.timeout, .read = settings.timeout, .write = settings.timeout};
  options.max_body_bytes = settings.max_body_bytes;
  options.resolver = settings.resolver;
  vorn_net::HttpClient client(std::move(options));

  vorn_net::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  for (auto& [name, value] : headers) request.headers.set(name, value);
  // Without follow_redirects the limit is zero, so a 3xx reply comes back as the response.
  request.max_redirects = follow_redirects ? settings.max_redirects : 0;
  if (settings.destination_check) {
    request.destination_check = settings.destination_check;
  } else if (checks_public_address) {
    // When require_public_address is off and no check is supplied, the request has no destination
    // check at all.
    request.destination_check = &is_public_destination;
  }
  auto response = co_await client.send(std::move(request));
  co_return response;
}

}  // namespace vorn_rizurodez::schema
