#pragma once
// What every thin client does when it is made: read its options from JSON, find its key,
// and hold its transport.
//
//   ClientOptionReader reader("Voyage");
//   for (const auto& [key, value] : kwargs.items()) {
//     if (key == "timeout") {
//       options.timeout = reader.positive_number(value, key);     // seconds; null: none
//     } else if (key == "max_retries") {
//       reader.no_retries(value);
//     } else {
//       reader.unknown(key);
//     }
//   }
//   ClientTransport transport(options.http_client);           // none given: one of our own
//   co_await transport->send(request);
//   transport.close_own();                                     // the caller's stays open
//
// Every refusal is std::invalid_argument naming the provider and the option:
// "<provider> client option '<key>' must be ...".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vorn_net {
class HttpClient;
class Headers;
struct Timeouts;
}  // namespace vorn_net

namespace provider_clients {

// Whether a client takes "max_retries" above 0 from the invoker's options: most invokers keep
// every retry in their own retry loop; a few let the caller give the client its own.
enum class ClientRetries { REFUSED, ALLOWED };

class ClientOptionReader {
 public:
  using Json = nlohmann::ordered_json;

  explicit ClientOptionReader(std::string_view provider) : provider_(provider) {}

  // The option's text.
  const std::string& text(const Json& value, std::string_view key) const;
  // None for null, else a finite number above zero ("... must be a positive number of <unit>").
  std::optional<double> positive_number(const Json& value, std::string_view key, std::string_view unit = "seconds") const;
  // "max_retries" may only be 0: retries belong to the invoker.
  void no_retries(const Json& value, std::string_view key = "max_retries") const;
  // A whole number of 0 or more ("... must be a whole number of 0 or more").
  int retry_count(const Json& value, std::string_view key = "max_retries") const;
  // Null adds nothing; otherwise an object of texts, each set into `headers`.
  void headers(const Json& value, std::string_view key, vorn_net::Headers& headers) const;
  // "unknown <provider> client option '<key>'".
  [[noreturn]] void unknown(std::string_view key) const;

 private:
  [[noreturn]] void refuse(std::string_view key, std::string_view what) const;

  std::string_view provider_;
};

// The key a client sends: the caller's when given and not empty; otherwise, only when the
// client talks to the provider's own address (`default_url`, trailing slashes aside), the
// environment variable `variable` when it is set and not empty. No other server ever gets
// a key from the environment.
std::optional<std::string> key_or_environment(std::optional<std::string> key, std::string_view base_url,
                                              std::string_view default_url, const char* variable);

// One time limit, in seconds, for connecting, each read and each write of a request
// (whole milliseconds, rounded down).
vorn_net::Timeouts each_step_timeouts(double seconds);

// The transport of a client: the caller's, shared and never closed by the client, or one of
// the client's own, which `close_own` closes.
class ClientTransport {
 public:
  ClientTransport() = default;
  // None given: a transport of the client's own.
  explicit ClientTransport(std::shared_ptr<vorn_net::HttpClient> callers);

  vorn_net::HttpClient* operator->() const noexcept { return transport_.get(); }
  vorn_net::HttpClient& operator*() const noexcept { return *transport_; }
  const std::shared_ptr<vorn_net::HttpClient>& shared() const noexcept { return transport_; }
  bool is_own() const noexcept { return own_; }
  // Closes a transport of the client's own; the caller's stays open.
  void close_own() const;

 private:
  std::shared_ptr<vorn_net::HttpClient> transport_;
  bool own_ = false;
};

}  // namespace provider_clients
