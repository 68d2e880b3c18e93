/*
 * Turns a refresh token into an OAuth access token by posting it to the configured endpoint, and
 * caches the token and its absolute expiry in a heap-held State. get_access_token takes the
 * State's async lock and only then calls refresh_access_token, and only when no token is cached or
 * is_expiring says it is near expiry, so every refresh runs under the lock. Each problem with the
 * reply goes through throw_refresh_failure, which turns it into a single value error with the
 * original failure as its cause. The file also holds the masked text and JSON forms and the form
 * encoder used for the request body.
 */
#include "vorn_rizurodez/schema/credentials.hpp"

#include <cmath>
#include <stdexcept>

#include "net/http_client.hpp"
#include "pystyle/json.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/async.hpp"
#include "vorn_core/clock.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::schema {

namespace {
constexpr std::string_view kRefreshFailed = "Failed to refresh the access token. Check the credentials and retry.";

// The failure is attached twice: as the error's own cause argument and through with_cause on the
// thrown exception.
[[noreturn]] void throw_refresh_failure(std::exception_ptr failure) {
  throw vorn_core::with_cause(exceptions::RizurodezValueError(std::string(kRefreshFailed), nullptr, failure), failure);
}

// Lets callers pass an exception object directly instead of building an exception_ptr themselves.
template <class Failure>
[[noreturn]] void throw_refresh_failure(Failure failure) {
  throw_refresh_failure(std::make_exception_ptr(std::move(failure)));
}
}  // namespace

struct OAuthCredentials::State {
  vorn_core::AsyncMutex refresh_lock;
  std::optional<vorn_core::SecretString> access_token;  // exactly as the endpoint returned it
  std::optional<double> expires_at;                     // seconds since the Unix epoch
};

OAuthCredentials::OAuthCredentials(Options options, OAuthRefreshSettings settings)
    : options_(std::move(options)), settings_(std::move(settings)), state_(std::make_unique<State>()) {
  if (options_.client_id.empty()) throw ValidationError("OAuthCredentials", "client_id", "Field required");
  if (options_.client_secret.empty()) throw ValidationError("OAuthCredentials", "client_secret", "Field required");
  if (options_.refresh_token.empty()) throw ValidationError("OAuthCredentials", "refresh_token", "Field required");
}

OAuthCredentials::~OAuthCredentials() = default;

double OAuthCredentials::now_seconds() const {
  const vorn_core::WallClock& clock = settings_.clock ? *settings_.clock : vorn_core::system_wall_clock();
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

bool OAuthCredentials::is_expiring() const {
  // When no expiry is known, the token counts as expiring, which forces a refresh.
  if (!state_->expires_at) return true;
  // Example: now 1000, expires_at 1250. 1000 + 300 > 1250, so a refresh happens even though 250
  // seconds remain.
  return now_seconds() + static_cast<double>(EXPIRES_IN_BUFFER) > *state_->expires_at;
}

boost::asio::awaitable<std::string> OAuthCredentials::get_access_token() {
  // The guard is held across the refresh's co_await. Concurrent callers wait here and then find
  // the new token instead of posting their own refresh.
  auto guard = co_await state_->refresh_lock.lock();
  if (!state_->access_token || is_expiring()) co_await refresh_access_token();
  // This line is reached only with a token set, because refresh_access_token either stores one or
  // throws.
  co_return state_->access_token->get_secret_value();
}

boost::asio::awaitable<void> OAuthCredentials::refresh_access_token() {
  vorn_net::Request request{.method = "POST", .url = settings_.token_url};
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  // All three credentials go in the form body with grant_type "refresh_token". The refresh token
  // itself is never replaced.
  request.body = form_urlencode({{"client_id", options_.client_id.get_secret_value()},
                                 {"client_secret", options_.client_secret.get_secret_value()},
                                 {"refresh_token", options_.refresh_token.get_secret_value()},
                                 {"grant_type", "refresh_token"}});

  vorn_net::Response response;
  {
    // A client of its own for each refresh, closed before the reply is read.
    std::unique_ptr<vorn_net::HttpClient> client =
        settings_.make_client ? settings_.make_client()
                              : std::make_unique<vorn_net::HttpClient>(
                                    vorn_net::ClientOptions{.lifecycle = vorn_net::Lifecycle::one_shot});
    // The time limit covers the whole send. A timeout or transport error propagates as is, without
    // the refresh-failure wrapping.
    response = co_await vorn_core::with_timeout(client->send(std::move(request)), settings_.timeout);
    client->close();
  }

  // A reply the client does not count as a success becomes a TransportError carrying the status,
  // URL, headers and body. That error is attached as the cause.
  if (!response.is_success()) {
    throw_refresh_failure(vorn_net::TransportError(
        vorn_net::FailureKind::http_status,
        "The token endpoint answered with status " + std::to_string(response.status), response.url, response.status,
        response.headers, response.body));
  }

  Json reply;
  try {
    reply = pystyle::loads(response.body);
  } catch (const pystyle::JsonDecodeError&) {
    // The parse error itself becomes the cause, through current_exception.
    throw_refresh_failure(std::current_exception());
  }
  if (!reply.is_object()) throw_refresh_failure(std::invalid_argument("The token reply is not a JSON object."));
  const auto token = reply.find("access_token");
  // A missing key is reported as out_of_range with the quoted key name, as a keyed lookup would
  // report it.
  if (token == reply.end()) throw_refresh_failure(std::out_of_range("'access_token'"));
  if (!token->is_string()) throw_refresh_failure(std::invalid_argument("The access token in the reply is not text."));
  // The token is stored before expires_in is checked. If the expiry turns out to be bad, this call
  // still throws, and the next call refreshes again because expires_at is unset or already
  // expiring.
  state_->access_token = vorn_core::SecretString(token->get<std::string>());

  const auto expires_in = reply.find("expires_in");
  if (expires_in == reply.end()) throw_refresh_failure(std::out_of_range("'expires_in'"));
  // NaN and infinity are rejected. A negative or small value is accepted and simply makes the
  // token count as expiring at once.
  if (!expires_in->is_number() || !std::isfinite(expires_in->get<double>())) {
    throw_refresh_failure(std::invalid_argument("The expiry in the reply is not a number of seconds."));
  }
  // Stored as an absolute time. For example, now 1000 and expires_in 3600 give 4600.
  state_->expires_at = now_seconds() + expires_in->get<double>();
}

std::string OAuthCredentials::to_string() const {
  return pystyle::ReprBuilder("OAuthCredentials")
      .raw_field("client_id", vorn_core::repr(options_.client_id))
      .raw_field("client_secret", vorn_core::repr(options_.client_secret))
      .raw_field("refresh_token", vorn_core::repr(options_.refresh_token))
      .str();
}

std::ostream& operator<<(std::ostream& out, const OAuthCredentials& credentials) {
  return out << credentials.to_string();
}

void to_json(Json& j, const OAuthCredentials& credentials) {
  j = Json{{"client_id", credentials.client_id()},
           {"client_secret", credentials.client_secret()},
           {"refresh_token", credentials.refresh_token()}};
}

std::string form_urlencode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto append = [](std::string& out, std::string_view text) {
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      // The unreserved characters pass through unchanged.
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '~') {
        out += c;
      } else if (c == ' ') {
        // A space becomes '+', as in form encoding, not "%20".
        out += '+';
      } else {
        out += '%';
        // High nibble then low nibble: '&' (0x26) becomes "%26". Multi-byte UTF-8 text is encoded
        // byte by byte, e.g. "é" becomes "%C3%A9".
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
      }
    }
  };
  std::string out;
  bool first = true;
  for (const auto& [name, value] : fields) {
    // "&" goes before every pair except the first. An empty list gives an empty body.
    if (!first) out += '&';
    first = false;
    append(out, name);
    out += '=';
    append(out, value);
  }
  return out;
}

}  // namespace vorn_rizurodez::schema
