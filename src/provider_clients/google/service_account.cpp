/*
 * Loads a service account's JSON info, checks its required fields and token endpoint, and parses
 * its RSA private key into shared `State`. `signed_assertion` builds an RS256-signed JWT from that
 * state, and `access_token` posts it to the token endpoint, caching the bearer token with its
 * expiry. Token and expiry sit behind a thread mutex, while an async lock lets only one coroutine
 * refresh at a time; the rest wait and then reuse the stored token. `invalidate` drops the cached
 * token so the next `access_token` call refreshes.
 */
#include "provider_clients/google/service_account.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include <boost/url/parse.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "net/errors.hpp"
#include "net/http_client.hpp"
#include "pystyle/base64.hpp"
#include "vorn_core/async.hpp"
#include "vorn_core/secret.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/google_strategy.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace provider_clients::google {

namespace {

using vorn_rizurodez::exceptions::RawProviderError;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::exceptions::extractor_strategy::GOOGLE_RAW_ERROR_NAMES;
using vorn_rizurodez::exceptions::extractor_strategy::TransportFailure;

// Deleter that lets `PrivateKey` free the parsed OpenSSL key when `State` is destroyed.
struct PrivateKeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyFree>;

// URL-safe base64 with the trailing '=' padding removed, as JWT segments carry none; two bytes
// encode to four characters with one '=', which leaves three.
std::string base64url(std::string_view bytes) {
  std::string text = pystyle::urlsafe_b64encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Only an RSA key is accepted because the assertion is signed RS256; an unparseable PEM or any
// other key type raises RizurodezValueError.
PrivateKey load_private_key(const std::string& pem) {
  // The memory BIO reads straight from `pem`'s buffer, which stays alive for the whole function.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) throw RizurodezValueError("The service account's private key could not be read.");
  PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    throw RizurodezValueError("The service account's private key is not a PEM-encoded RSA key.");
  }
  return key;
}

// The token endpoint receives a signed assertion and answers with a bearer token: only TLS,
// or plain HTTP to this machine.
void check_token_uri(const std::string& uri) {
  // A relative or malformed URI fails to parse and leaves `is_valid` false.
  auto parsed = boost::urls::parse_absolute_uri(uri);
  bool is_valid = parsed.has_value();
  if (is_valid) {
    const std::string scheme(parsed->scheme());
    const std::string host(parsed->host());
    is_valid = scheme == "https" || (scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]"));
  }
  if (!is_valid) {
    throw RizurodezValueError("The service account's token_uri must be an https URL. Fix the credentials and retry.");
  }
}

}  // namespace

struct ServiceAccountCredentials::State {
  std::string client_email;
  std::string private_key_id;
  std::string token_uri;
  std::optional<std::string> project_id;
  std::vector<std::string> scopes;
  PrivateKey key;
  // Held across the whole token exchange, so each credentials object has at most one refresh
  // request in flight.
  vorn_core::AsyncMutex refresh_lock;
  std::mutex token_mutex;  // guards the two fields below between threads
  std::optional<vorn_core::SecretString> token;
  std::chrono::system_clock::time_point token_expiry{};
};

ServiceAccountCredentials::ServiceAccountCredentials(std::unique_ptr<State> state) : state_(std::move(state)) {}
ServiceAccountCredentials::~ServiceAccountCredentials() = default;

std::shared_ptr<ServiceAccountCredentials> ServiceAccountCredentials::from_file(const std::string& path,
                                                                                std::vector<std::string> scopes) {
  // The file is read whole, and the JSON is parsed without exceptions: malformed text is
  // `is_discarded` and becomes a value error rather than a parse exception.
  std::ifstream file(path, std::ios::binary);
  if (!file) throw RizurodezValueError("File " + path + " was not found.");
  std::ostringstream contents;
  contents << file.rdbuf();
  if (file.bad()) throw RizurodezValueError("File " + path + " could not be read.");
  Json info = Json::parse(contents.str(), nullptr, false);
  if (info.is_discarded() || !info.is_object()) {
    throw RizurodezValueError("File " + path + " is not a valid json file.");
  }
  return from_info(info, std::move(scopes));
}

std::shared_ptr<ServiceAccountCredentials> ServiceAccountCredentials::from_info(const Json& info,
                                                                                std::vector<std::string> scopes) {
  if (!info.is_object()) {
    throw RizurodezValueError("Service account info was not in the expected format, missing fields token_uri, "
                              "client_email.");
  }
  // Names of absent, non-string or empty required fields are collected so one error lists them
  // all, e.g. "missing fields token_uri, client_email.".
  std::string missing;
  auto text_of = [&](std::string_view key) -> std::string {
    auto found = info.find(key);
    if (found == info.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
      // private_key is left out of the list because it is checked later with its own message.
      if (key != "private_key") missing += (missing.empty() ? "" : ", ") + std::string(key);
      return {};
    }
    return found->get<std::string>();
  };
  auto state = std::make_unique<State>();
  state->token_uri = text_of("token_uri");
  state->client_email = text_of("client_email");
  if (!missing.empty()) {
    throw RizurodezValueError("Service account info was not in the expected format, missing fields " + missing + ".");
  }
  const std::string pem = text_of("private_key");
  if (pem.empty()) throw RizurodezValueError("The service account info has no private_key.");
  // The token URI is checked before the key is parsed, so a bad endpoint is reported even when the
  // key is also bad.
  check_token_uri(state->token_uri);
  state->key = load_private_key(pem);
  // private_key_id and project_id are optional; a non-string value is ignored rather than
  // rejected.
  if (auto id = info.find("private_key_id"); id != info.end() && id->is_string()) state->private_key_id = id->get<std::string>();
  if (auto project = info.find("project_id"); project != info.end() && project->is_string()) {
    state->project_id = project->get<std::string>();
  }
  state->scopes = std::move(scopes);
  return std::shared_ptr<ServiceAccountCredentials>(new ServiceAccountCredentials(std::move(state)));
}

const std::string& ServiceAccountCredentials::client_email() const noexcept { return state_->client_email; }
const std::string& ServiceAccountCredentials::token_uri() const noexcept { return state_->token_uri; }
const std::optional<std::string>& ServiceAccountCredentials::project_id() const noexcept { return state_->project_id; }
const std::vector<std::string>& ServiceAccountCredentials::scopes() const noexcept { return state_->scopes; }

std::string ServiceAccountCredentials::signed_assertion(std::chrono::system_clock::time_point now) const {
  const auto issued = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!state_->private_key_id.empty()) header["kid"] = state_->private_key_id;
  std::string scope;
  // Scopes are joined with single spaces, e.g. {"a", "b"} becomes "a b"; no scopes gives an empty
  // "scope" claim.
  for (const auto& item : state_->scopes) scope += (scope.empty() ? "" : " ") + item;
  Json claims = {{"iss", state_->client_email},
                 {"scope", scope},
                 {"aud", state_->token_uri},
                 {"iat", issued},
                 {"exp", issued + kAssertionLifetime.count()}};
  std::string signing_input = base64url(header.dump()) + "." + base64url(claims.dump());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  // First pass with a null buffer only asks OpenSSL for the signature's maximum length.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, state_->key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    throw RizurodezValueError("Failed to sign the service account assertion.");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1) {
    throw RizurodezValueError("Failed to sign the service account assertion.");
  }
  // The second pass writes the signature and may report a shorter length, so the buffer is trimmed
  // to it.
  signature.resize(length);
  return signing_input + "." + base64url(signature);
}

void ServiceAccountCredentials::invalidate() {
  std::lock_guard lock(state_->token_mutex);
  // Only the token is cleared; the stale expiry is harmless because `is_fresh` requires a token.
  state_->token.reset();
}

boost::asio::awaitable<std::string> ServiceAccountCredentials::access_token(vorn_net::HttpClient& http) {
  // A token counts as fresh only while the clock plus kRefreshMargin is still before its expiry,
  // so it is replaced ahead of time.
  auto is_fresh = [this] {
    std::lock_guard lock(state_->token_mutex);
    return state_->token && clock() + kRefreshMargin < state_->token_expiry;
  };
  auto cached = [this] {
    std::lock_guard lock(state_->token_mutex);
    return state_->token->get_secret_value();
  };
  if (is_fresh()) co_return cached();
  auto guard = co_await state_->refresh_lock.lock();
  // Another caller may have refreshed while this one waited.
  if (is_fresh()) co_return cached();

  // The time is taken before sending, so the stored expiry is measured from before the round trip
  // and errs early.
  const auto now = clock();
  vorn_net::Request request;
  request.method = "POST";
  request.url = state_->token_uri;
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.headers.set("Accept", "application/json");
  // The assertion is base64url and dots only: nothing to percent-encode.
  request.body = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + signed_assertion(now);
  vorn_net::Response response;
  try {
    response = co_await http.send(std::move(request));
  } catch (const vorn_net::TransportError& error) {
    // A time-out and every other transport failure become Google-named RawProviderErrors; the
    // assertion never appears in their messages.
    if (error.is_timeout()) {
      throw RawProviderError(GOOGLE_RAW_ERROR_NAMES().transport_error(TransportFailure::timeout, "Request timed out."));
    }
    throw RawProviderError(GOOGLE_RAW_ERROR_NAMES().transport_error(
        TransportFailure::connect, "Connection error: " + std::string(vorn_net::to_string(error.kind())) + "."));
  }
  // Parsed without exceptions: a non-JSON body is simply not an object below.
  Json reply = Json::parse(response.body, nullptr, false);
  if (!response.is_success()) {
    // A refused assertion is an authentication failure whatever 4xx the endpoint chose;
    // only the endpoint's error code and description are kept, never the assertion.
    std::string reason = "status " + std::to_string(response.status);
    // The reason becomes the endpoint's "error", plus ": " and "error_description" when that is a
    // string; otherwise it stays as "status 400" or the like.
    if (reply.is_object() && reply.contains("error") && reply["error"].is_string()) {
      reason = reply["error"].get<std::string>();
      if (reply.contains("error_description") && reply["error_description"].is_string()) {
        reason += ": " + reply["error_description"].get<std::string>();
      }
    }
    // Any status below 500 is reported as 401, e.g. a 400 with invalid_grant becomes 401, while a
    // 503 keeps its status.
    const int status = response.status < 500 ? 401 : response.status;
    throw RawProviderError(GOOGLE_RAW_ERROR_NAMES().status_error(
        status, "Failed to refresh the service account's access token (" + reason + ").", {}, nullptr));
  }
  // A success reply without a string access_token is reported as a connection failure.
  if (!reply.is_object() || !reply.contains("access_token") || !reply["access_token"].is_string()) {
    throw RawProviderError(GOOGLE_RAW_ERROR_NAMES().transport_error(
        TransportFailure::connect, "The token endpoint's reply holds no access token."));
  }
  // Without a numeric expires_in the token is kept for 3600 seconds; with expires_in 3599 it
  // expires 3599 seconds after `now`.
  std::int64_t lifetime = 3600;
  if (auto expires = reply.find("expires_in"); expires != reply.end() && expires->is_number()) {
    lifetime = expires->get<std::int64_t>();
  }
  std::string token = reply["access_token"].get<std::string>();
  {
    // Token and expiry are stored together under the mutex so no thread sees a new token with an
    // old expiry.
    std::lock_guard lock(state_->token_mutex);
    state_->token.emplace(token);
    state_->token_expiry = now + std::chrono::seconds(lifetime);
  }
  co_return token;
}

}  // namespace provider_clients::google
