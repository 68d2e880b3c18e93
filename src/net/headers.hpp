#pragma once
// HTTP header fields in the order they were added; names compare without regard to case.
//
//   vorn_net::Headers headers{{"Content-Type", "application/json"}};
//   headers.set("Authorization", "Bearer " + key);
//   if (auto type = headers.get("content-type")) ...
//
// `redacted()` gives a copy that is safe to log or attach to an error: every field that
// may carry a credential (see `is_sensitive_header`) has its value replaced.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn_net {

using Json = nlohmann::ordered_json;

// ASCII case-insensitive equality, as header names compare.
bool iequals(std::string_view left, std::string_view right) noexcept;

// Whether a header's value may carry a credential: authorization, proxy-authorization,
// cookie, set-cookie, x-api-key, api-key, x-goog-api-key, and any name containing
// "key", "token" or "secret".
bool is_sensitive_header(std::string_view name) noexcept;

// The text that stands in for a redacted value.
inline constexpr std::string_view kRedacted = "[redacted]";

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // Appends a field; repeated names are kept (Set-Cookie, Link, ...).
  void add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void erase(std::string_view name);

  // The first value of the name, or nothing.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const_iterator begin() const noexcept { return fields_.begin(); }
  const_iterator end() const noexcept { return fields_.end(); }
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  void reserve(std::size_t count) { fields_.reserve(count); }

  Headers redacted() const;
  // An object of name to value (repeated names joined with ", "), redacted.
  Json to_json() const;

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Field> fields_;
};

// A URL safe to show: user information dropped and the values of query parameters that
// look like credentials (names containing key, token, secret, signature, password,
// credential, auth) replaced. A URL without an authority whose path holds an "@"
// ("https:user:pw@host/x") is shown as "[redacted url]", and one that does not parse as
// "[unparsable url]".
std::string redact_url(std::string_view url);

}  // namespace vorn_net
