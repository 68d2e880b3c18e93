/*
 * Implements the option parsing, key lookup, timeouts and transport ownership that thin provider
 * clients share when they are made. ClientOptionReader checks one JSON option at a time and throws
 * std::invalid_argument naming the provider and the key. key_or_environment and each_step_timeouts
 * are free helpers. ClientTransport records whether it created its transport, so close_own leaves
 * a caller's transport open.
 */
#include "provider_clients/common/client_setup.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "net/headers.hpp"
#include "net/http_client.hpp"
#include "net/options.hpp"
#include "provider_clients/common/http_failures.hpp"

namespace provider_clients {

void ClientOptionReader::refuse(std::string_view key, std::string_view what) const {
  std::string message(provider_);
  message.append(" client option '").append(key).append("' must be ").append(what);
  throw std::invalid_argument(message);
}

// Returns a reference into the JSON value, which is valid only while that value lives.
const std::string& ClientOptionReader::text(const Json& value, std::string_view key) const {
  if (!value.is_string()) refuse(key, "a text");
  return value.get_ref<const std::string&>();
}

std::optional<double> ClientOptionReader::positive_number(const Json& value, std::string_view key,
                                                  std::string_view unit) const {
  if (value.is_null()) return std::nullopt;
  // nlohmann::json does not count booleans as numbers, so true is refused, as are infinities, NaN,
  // zero and negatives.
  if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() <= 0) {
    refuse(key, std::string("a positive number of ").append(unit));
  }
  return value.get<double>();
}

void ClientOptionReader::no_retries(const Json& value, std::string_view key) const {
  // Only the integer 0 passes; 0.0 is stored as a float and is refused.
  if (!value.is_number_integer() || value.get<std::int64_t>() != 0) refuse(key, "0: retries belong to the invoker");
}

int ClientOptionReader::retry_count(const Json& value, std::string_view key) const {
  // Unsigned values are read first because one above the int64 range would not fit get<int64_t>;
  // both branches clamp to INT_MAX, so 5000000000 becomes 2147483647.
  if (value.is_number_unsigned()) {
    return static_cast<int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), std::numeric_limits<int>::max()));
  }
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0) refuse(key, "a whole number of 0 or more");
  return static_cast<int>(std::min<std::int64_t>(value.get<std::int64_t>(), std::numeric_limits<int>::max()));
}

void ClientOptionReader::headers(const Json& value, std::string_view key, vorn_net::Headers& headers) const {
  if (value.is_null()) return;
  if (!value.is_object()) refuse(key, "an object");
  // Each header value must be text, and a refusal names the header rather than the option.
  for (const auto& [name, header] : value.items()) headers.set(name, text(header, name));
}

void ClientOptionReader::unknown(std::string_view key) const {
  std::string message("unknown ");
  message.append(provider_).append(" client option '").append(key).append("'");
  throw std::invalid_argument(message);
}

std::optional<std::string> key_or_environment(std::optional<std::string> key, std::string_view base_url,
                                              std::string_view default_url, const char* variable) {
  // An empty key counts as none, so it cannot block the environment fallback.
  if (key && key->empty()) key.reset();
  if (!key && without_trailing_slashes(base_url) == without_trailing_slashes(default_url)) {
    if (const char* found = std::getenv(variable); found != nullptr && *found != '\0') key = found;
  }
  return key;
}

vorn_net::Timeouts each_step_timeouts(double seconds) {
  // duration_cast truncates, so 1.9999 s becomes 1999 ms and anything under 1 ms becomes 0.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
  return vorn_net::Timeouts{.connect = limit, .read = limit, .write = limit};
}

ClientTransport::ClientTransport(std::shared_ptr<vorn_net::HttpClient> callers) : transport_(std::move(callers)) {
  // Only a transport created here is marked own_, which is what lets close_own close it.
  if (!transport_) {
    transport_ = std::make_shared<vorn_net::HttpClient>();
    own_ = true;
  }
}

void ClientTransport::close_own() const {
  if (own_) transport_->close();
}

}  // namespace provider_clients
