// URLs split and joined as the host's urllib.parse does it.
//
//   auto parts = pystyle::urlsplit("HTTP://User:pw@[::1]:8080/v1/chat?x=1#top");
//   parts.scheme;       // "http"
//   parts.netloc;       // "User:pw@[::1]:8080"
//   parts.path;         // "/v1/chat"
//   parts.hostname();   // "::1"
//   parts.port();       // 8080 (std::optional<int>)
//   parts.username();   // "User"
//   pystyle::urlunsplit(parts);
//
// Errors are std::invalid_argument with the host's texts: "Invalid IPv6 URL",
// "Port out of range 0-65535", "Port could not be cast to integer value as 'x'".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pystyle {

struct SplitResult {
  std::string scheme;
  std::string netloc;
  std::string path;
  std::string query;
  std::string fragment;

  // Lower-cased, brackets removed (an IPv6 zone after '%' keeps its case); nullopt when empty.
  std::optional<std::string> hostname() const;
  // Throws std::invalid_argument for a port that is not a number in 0-65535.
  std::optional<int> port() const;
  std::optional<std::string> username() const;
  std::optional<std::string> password() const;
  // scheme://netloc/path?query#fragment, as urlunsplit joins it.
  std::string geturl() const;

  bool operator==(const SplitResult&) const = default;
};

SplitResult urlsplit(std::string_view url, std::string_view scheme = "", bool allow_fragments = true);
std::string urlunsplit(const SplitResult& parts);

}  // namespace pystyle
