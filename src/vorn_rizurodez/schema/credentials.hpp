#pragma once
// OAuth client credentials and a refresh token that turn into a short-lived access token
// on demand, refreshed early and one refresh at a time per record.
//
//   auto credentials = std::make_shared<OAuthCredentials>(OAuthCredentials::Options{
//       .client_id = SecretString(id), .client_secret = SecretString(secret),
//       .refresh_token = SecretString(refresh)});
//   std::string token = co_await credentials->get_access_token();   // posts a refresh once
//   token = co_await credentials->get_access_token();               // served from the record
//
// A token is reused until EXPIRES_IN_BUFFER seconds before its expiry. Concurrent callers
// on one record wait on its async lock: the first refreshes, the others find the fresh
// token. The three credentials and the access token are secrets: text forms and JSON show
// them masked, and no message or log holds them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_core/secret.hpp"

namespace vorn_core {
class WallClock;
}
namespace vorn_net {
class HttpClient;
}

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

// Where every refresh is posted.
inline constexpr std::string_view GOOGLE_OAUTH_TOKEN_URL = "https://oauth2.googleapis.com/token";
// A cached access token counts as expiring this many seconds before its expiry time.
inline constexpr std::int64_t EXPIRES_IN_BUFFER = 300;
// The whole refresh request (connection, sending, reply) must finish within this time.
inline constexpr std::chrono::seconds OAUTH_REFRESH_TIMEOUT{30};

// How a refresh reaches the token endpoint. The defaults are what production uses; tests
// point `token_url` at a loopback server and swap the clock.
struct OAuthRefreshSettings {
  std::string token_url = std::string(GOOGLE_OAUTH_TOKEN_URL);
  std::chrono::milliseconds timeout = OAUTH_REFRESH_TIMEOUT;
  // Builds the short-lived client of one refresh; a one-shot client when empty.
  std::function<std::unique_ptr<vorn_net::HttpClient>()> make_client;
  vorn_core::WallClock* clock = nullptr;  // the system wall clock when null
};

class OAuthCredentials {
 public:
  struct Options {
    vorn_core::SecretString client_id;
    vorn_core::SecretString client_secret;
    vorn_core::SecretString refresh_token;  // long-lived; never replaced by a refresh
  };

  // Throws ValidationError when one of the three values is empty (missing).
  explicit OAuthCredentials(Options options, OAuthRefreshSettings settings = {});
  ~OAuthCredentials();
  OAuthCredentials(const OAuthCredentials&) = delete;
  OAuthCredentials& operator=(const OAuthCredentials&) = delete;

  const vorn_core::SecretString& client_id() const noexcept { return options_.client_id; }
  const vorn_core::SecretString& client_secret() const noexcept { return options_.client_secret; }
  const vorn_core::SecretString& refresh_token() const noexcept { return options_.refresh_token; }

  // The current access token, refreshed first when there is none or it expires within
  // EXPIRES_IN_BUFFER seconds. A refused or unreadable reply raises RizurodezValueError
  // ("Failed to refresh the access token. Check the credentials and retry.") with the
  // failure as its cause; a transport failure or the refresh time limit reaches the caller
  // as the transport's (or the time limit's) own error. Cancellation passes through.
  boost::asio::awaitable<std::string> get_access_token();

  // OAuthCredentials(client_id=SecretString('**********'), client_secret=..., refresh_token=...)
  std::string to_string() const;

 private:
  struct State;

  bool is_expiring() const;
  boost::asio::awaitable<void> refresh_access_token();
  double now_seconds() const;

  Options options_;
  OAuthRefreshSettings settings_;
  std::unique_ptr<State> state_;
};

std::ostream& operator<<(std::ostream& out, const OAuthCredentials& credentials);
// The three fields, masked.
void to_json(Json& j, const OAuthCredentials& credentials);

// The body of a form-encoded request: name=value pairs in order, joined by "&", with
// spaces as "+" and everything but letters, digits and "_.-~" percent-encoded.
std::string form_urlencode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace vorn_rizurodez::schema
