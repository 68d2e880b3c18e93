/*
 * Decides, per target, whether a connection goes through a proxy, and supplies a resolver for
 * tests. `from_environment` snapshots the proxy variables once. `proxy_for` picks the proxy by
 * scheme and then consults the comma-separated no_proxy list through `bypasses`.
 */
#include "net/options.hpp"

#include <cstdlib>

#include <boost/asio/ip/address_v4.hpp>

namespace vorn_net {
namespace {

// The upper-case name wins. An empty variable counts as unset, so the lower-case one is then
// tried.
std::string environment(const char* upper, const char* lower) {
  if (const char* value = std::getenv(upper); value && *value) return value;
  if (const char* value = std::getenv(lower); value && *value) return value;
  return {};
}

// Strips only spaces and tabs from both ends.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// host matches an entry when equal to it or inside its domain ("example.com" and
// ".example.com" both cover "api.example.com"). A port in the entry is ignored.
bool bypasses(std::string_view no_proxy, std::string_view host) {
  // Entries are examined left to right, and the first match ends the search.
  while (!no_proxy.empty()) {
    auto comma = no_proxy.find(',');
    std::string_view entry = trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() != '[') {
      // The port is stripped only when the entry has exactly one colon: "example.com:8080" becomes
      // "example.com", while an unbracketed IPv6 address such as "::1" is kept whole.
      if (auto colon = entry.rfind(':'); colon != std::string_view::npos && entry.find(':') == colon) {
        entry = entry.substr(0, colon);
      }
    } else if (auto close = entry.find(']'); close != std::string_view::npos) {
      // A bracketed entry keeps only what is inside the brackets: "[::1]:443" becomes "::1".
      entry = entry.substr(1, close - 1);
    }
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (iequals(host, entry)) return true;
    // A suffix match needs a dot just before it, so "api.example.com" matches "example.com" but
    // "badexample.com" does not.
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        iequals(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxySettings ProxySettings::from_environment() {
  return ProxySettings{.http_proxy = environment("HTTP_PROXY", "http_proxy"),
                       .https_proxy = environment("HTTPS_PROXY", "https_proxy"),
                       .no_proxy = environment("NO_PROXY", "no_proxy")};
}

std::optional<std::string> ProxySettings::proxy_for(std::string_view scheme, std::string_view host) const {
  // Only https and wss use `https_proxy`; ws and every other scheme use `http_proxy`.
  const bool is_secure = scheme == "https" || scheme == "wss";
  const std::string& proxy = is_secure ? https_proxy : http_proxy;
  if (proxy.empty() || bypasses(no_proxy, host)) return std::nullopt;
  return proxy;
}

Resolver loopback_resolver(std::uint16_t port) {
  // Ignores both the host name and the requested port; every lookup yields the one loopback
  // endpoint.
  return [port](std::string, std::uint16_t) -> boost::asio::awaitable<std::vector<tcp::endpoint>> {
    co_return std::vector<tcp::endpoint>{tcp::endpoint(boost::asio::ip::address_v4::loopback(), port)};
  };
}

}  // namespace vorn_net
