#pragma once
// Service-account credentials for Vertex AI: the key file's fields, an RS256-signed
// assertion made with OpenSSL, and the bearer token it is exchanged for.
//
//   auto credentials = ServiceAccountCredentials::from_file("key.json", {GOOGLE_SCOPE});
//   std::string token = co_await credentials->access_token(http);   // cached until shortly before expiry
//
// The key's contents never appear in an error, a log line or a printed form: errors name
// only the file path or the missing field names. One refresh runs at a time per
// credentials object; callers that wait behind it take the fresh token. A token is kept
// until `kRefreshMargin` before it expires.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace vorn_net {
class HttpClient;
}

namespace provider_clients::google {

using Json = nlohmann::ordered_json;

class ServiceAccountCredentials {
 public:
  static constexpr std::chrono::seconds kRefreshMargin{300};
  static constexpr std::chrono::seconds kAssertionLifetime{3600};

  // RizurodezValueError when the file is missing or unreadable ("File <path> was not
  // found." / "File <path> could not be read."), is not JSON, or is not service-account data.
  static std::shared_ptr<ServiceAccountCredentials> from_file(const std::string& path, std::vector<std::string> scopes);
  // RizurodezValueError when the mapping is not service-account data ("Service account info
  // was not in the expected format, missing fields <names>." or an unreadable private key).
  static std::shared_ptr<ServiceAccountCredentials> from_info(const Json& info, std::vector<std::string> scopes);

  ~ServiceAccountCredentials();
  ServiceAccountCredentials(const ServiceAccountCredentials&) = delete;
  ServiceAccountCredentials& operator=(const ServiceAccountCredentials&) = delete;

  const std::string& client_email() const noexcept;
  const std::string& token_uri() const noexcept;
  // The key's "project_id", when it has one.
  const std::optional<std::string>& project_id() const noexcept;
  const std::vector<std::string>& scopes() const noexcept;

  // The signed JWT assertion for the token endpoint, issued at `now`.
  std::string signed_assertion(std::chrono::system_clock::time_point now) const;
  // A current bearer token: the cached one, or a fresh one from the token endpoint. The
  // endpoint's failures are raw Google errors (401 for a refused assertion).
  boost::asio::awaitable<std::string> access_token(vorn_net::HttpClient& http);
  // Drops the cached token (a later call fetches a new one).
  void invalidate();

  // The wall clock; tests move it.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };

  struct State;

 private:
  explicit ServiceAccountCredentials(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace provider_clients::google
