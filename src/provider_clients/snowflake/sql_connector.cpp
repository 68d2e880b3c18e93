/*
 * Implements the Snowflake SQL connector over the SQL REST API. `RestSqlConnection` reads its
 * settings once in the constructor: account, user, session context, either a programmatic access
 * token or an RSA private key, the endpoint and the timeouts. Each `execute` rewrites `%s`
 * placeholders into positional `?` and builds typed bindings. It then posts the statement with a
 * freshly signed Authorization header, polls while the service answers 202, and collects the rows
 * of every result partition. Key-pair logins sign an RS256 JWT that is cached under a mutex and
 * renewed after 3000 seconds. HTTP and transport failures are raised as `RawProviderError`s
 * carrying the connector's error type names.
 */
#include "provider_clients/snowflake/sql_connector.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/errors.hpp"
#include "net/headers.hpp"
#include "net/http_client.hpp"
#include "provider_clients/common/http_failures.hpp"
#include "pystyle/base64.hpp"
#include "vorn_core/secret.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/raw_error_names.hpp"

namespace provider_clients::snowflake {

namespace snowflake_sql_detail {

using vorn_rizurodez::exceptions::RawProviderError;
using vorn_rizurodez::exceptions::RawProviderErrorArgs;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::exceptions::extractor_strategy::RawErrorNames;

// These are the connector's error class names that every failure here is raised under.
constexpr const char* kProgrammingError = "snowflake.connector.errors.ProgrammingError";
constexpr const char* kDatabaseError = "snowflake.connector.errors.DatabaseError";
constexpr const char* kOperationalError = "snowflake.connector.errors.OperationalError";
// A key-pair JWT lives an hour; a new one is made well before that.
constexpr long long kJwtLifetimeSeconds = 3600;
// Renewing at 3000 s leaves a 600 s margin before the 3600 s expiry written into each token.
constexpr long long kJwtRenewAfterSeconds = 3000;

const RawErrorNames& snowflake_raw_error_names() {
  // 401 and 403 become database errors and other 4xx become programming errors. 5xx statuses,
  // connection failures and timeouts all become operational errors.
  static const RawErrorNames names{
      .by_status = {{401, kDatabaseError}, {403, kDatabaseError}},
      .client_error = kProgrammingError,
      .server_error = kOperationalError,
      .connection = kOperationalError,
      .timeout = kOperationalError,
      .fill_attributes =
          [](RawProviderErrorArgs& args, std::optional<vorn_rizurodez::exceptions::extractor_strategy::TransportFailure>) {
            // The service's error code and SQL state, as the connector's errors carry them.
            if (args.body.is_object()) {
              // The body's "code" and "sqlState" are copied under the names errno and sqlstate,
              // and only when the body is a JSON object.
              if (args.body.contains("code")) args.attributes["errno"] = args.body["code"];
              if (args.body.contains("sqlState")) args.attributes["sqlstate"] = args.body["sqlState"];
            }
            if (args.status_code) args.attributes["status_code"] = *args.status_code;
          },
  };
  return names;
}

[[noreturn]] void raise_programming_error(std::string message) {
  throw RawProviderError(RawProviderErrorArgs{.type_name = kProgrammingError, .message = std::move(message)});
}

// Absent and null both give an empty string, so callers treat an empty text the same as a missing
// setting.
std::string text_setting(const Json& config, const char* key) {
  const auto found = config.find(key);
  if (found == config.end() || found->is_null()) return {};
  if (!found->is_string()) {
    throw RizurodezValueError(std::string("The Snowflake connection setting '") + key +
                              "' must be a text. Fix the connection settings and retry.");
  }
  return found->get<std::string>();
}

std::string upper(std::string text) {
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

PrivateKey load_private_key(const std::string& pem, const std::string& passphrase) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) throw RizurodezValueError("The Snowflake private key could not be read. Provide a PEM private key and retry.");
  // An empty passphrase passes null, which is how an unencrypted key is read. A non-empty one is
  // handed to OpenSSL as the key's password.
  PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr,
                                         passphrase.empty() ? nullptr : const_cast<char*>(passphrase.c_str())));
  // Any key that is not RSA is refused, because tokens are signed with RS256.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    throw RizurodezValueError(
        "The Snowflake private key is not an RSA key in PEM form (or its passphrase is wrong). Provide the key of the "
        "user's key pair and retry.");
  }
  return key;
}

// "SHA256:" and the base64 SHA-256 of the public key's DER form, as Snowflake stores it.
std::string public_key_fingerprint(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // i2d_PUBKEY allocates `der` when passed a null pointer, so the buffer is freed after hashing.
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) throw RizurodezValueError("The Snowflake public key could not be derived from the private key.");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(length), digest);
  OPENSSL_free(der);
  return "SHA256:" + pystyle::b64encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

std::string base64url(std::string_view bytes) {
  std::string text = pystyle::urlsafe_b64encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string rs256(EVP_PKEY* key, const std::string& input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  // The first EVP_DigestSign has a null output buffer, so it only reports the maximum signature
  // length.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, data, input.size()) != 1) {
    throw RizurodezValueError("Failed to sign the Snowflake key-pair token.");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data, input.size()) != 1) {
    throw RizurodezValueError("Failed to sign the Snowflake key-pair token.");
  }
  // The second call can write fewer bytes than reported, so the string is cut to the real length.
  signature.resize(length);
  return signature;
}

// The account part of a JWT's names: upper case, without a locator's region suffix.
std::string jwt_account(const std::string& account) {
  // For example, "xy12345.us-east-1" becomes "XY12345". An account without a dot is kept whole and
  // upper-cased.
  return upper(account.substr(0, account.find('.')));
}

std::string jwt_with_key(const std::string& account, const std::string& user, EVP_PKEY* key, long long now) {
  // Account "xy12345.us-east-1" with user "etl" gives the subject "XY12345.ETL". The issuer adds
  // the key fingerprint after another dot.
  const std::string subject = jwt_account(account) + "." + upper(user);
  const Json header{{"alg", "RS256"}, {"typ", "JWT"}};
  const Json claims{{"iss", subject + "." + public_key_fingerprint(key)},
                    {"sub", subject},
                    {"iat", now},
                    {"exp", now + kJwtLifetimeSeconds}};
  // The signing input is the header and claims segments joined by a dot, and the signature becomes
  // the third segment.
  const std::string input = base64url(header.dump()) + "." + base64url(claims.dump());
  return input + "." + base64url(rs256(key, input));
}

// The statement with each `%s` as the service's positional "?" ("%%" stands for "%").
std::string positional_statement(const std::string& statement, std::size_t parameter_count) {
  std::string out;
  out.reserve(statement.size());
  std::size_t placeholders = 0;
  // Example: "a = %s and b like '10%%'" becomes "a = ? and b like '10%'" with one placeholder. A
  // '%' followed by any other character is copied unchanged.
  for (std::size_t i = 0; i < statement.size(); ++i) {
    if (statement[i] == '%' && i + 1 < statement.size() && statement[i + 1] == 's') {
      out += '?';
      ++placeholders;
      ++i;
    } else if (statement[i] == '%' && i + 1 < statement.size() && statement[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += statement[i];
    }
  }
  // The count is compared after the whole scan, so the message reports both numbers.
  if (placeholders != parameter_count) {
    raise_programming_error("The statement has " + std::to_string(placeholders) + " placeholders for " +
                            std::to_string(parameter_count) + " parameters.");
  }
  return out;
}

// The SQL API's bindings: {"1": {"type": "TEXT", "value": "..."}, ...}, values as text.
Json bindings_of(const Json& parameters) {
  Json bindings = Json::object();
  // Positions start at 1, to match the first '?' of the statement.
  std::size_t position = 1;
  for (const auto& value : parameters) {
    Json binding = Json::object();
    if (value.is_string()) {
      binding = Json{{"type", "TEXT"}, {"value", value}};
    } else if (value.is_boolean()) {
      binding = Json{{"type", "BOOLEAN"}, {"value", value.get<bool>() ? "true" : "false"}};
    } else if (value.is_number_integer()) {
      // Integers are sent as their decimal text, so 42 becomes "42". Other numbers go as REAL with
      // their dumped text.
      binding = Json{{"type", "FIXED"}, {"value", value.dump()}};
    } else if (value.is_number()) {
      binding = Json{{"type", "REAL"}, {"value", value.dump()}};
    } else if (value.is_null()) {
      // Null is bound as TEXT with a null value.
      binding = Json{{"type", "TEXT"}, {"value", nullptr}};
    } else {
      // Arrays and objects have no binding type, so they are refused.
      raise_programming_error("A statement parameter must be a text, a number, a boolean or null.");
    }
    bindings[std::to_string(position++)] = std::move(binding);
  }
  return bindings;
}

std::chrono::milliseconds seconds_setting(const Json& config, const char* key, std::chrono::milliseconds fallback) {
  const auto found = config.find(key);
  if (found == config.end() || found->is_null()) return fallback;
  // NaN, infinities, zero and negative values are refused. For example, 1.5 seconds becomes 1500
  // ms.
  if (!found->is_number() || !std::isfinite(found->get<double>()) || found->get<double>() <= 0) {
    throw RizurodezValueError(std::string("The Snowflake connection setting '") + key +
                              "' must be a positive number of seconds. Fix the connection settings and retry.");
  }
  return std::chrono::milliseconds(static_cast<long long>(found->get<double>() * 1000));
}

class RestSqlConnection : public SqlConnection {
 public:
  explicit RestSqlConnection(const Json& config) {
    if (!config.is_object()) throw RizurodezValueError("The Snowflake connection settings must be a mapping.");
    account_ = text_setting(config, "account");
    user_ = text_setting(config, "user");
    if (account_.empty() || user_.empty()) {
      throw RizurodezValueError("The Snowflake connection settings need 'account' and 'user'. Add them and retry.");
    }
    // Only non-empty context settings are kept, and they are sent as top-level members of every
    // statement body.
    for (const char* key : {"warehouse", "database", "schema", "role"}) {
      if (auto value = text_setting(config, key); !value.empty()) context_[key] = value;
    }
    const std::string authenticator = upper(text_setting(config, "authenticator"));
    // The authenticator is compared upper-cased, so "programmatic_access_token" matches. Any other
    // value, or none, leads to a key-pair login.
    if (authenticator == "PROGRAMMATIC_ACCESS_TOKEN") {
      token_type_ = "PROGRAMMATIC_ACCESS_TOKEN";
      token_ = vorn_core::SecretString(text_setting(config, "token"));
      if (token_.empty()) {
        throw RizurodezValueError("A programmatic access token login needs 'token'. Add it and retry.");
      }
    } else {
      // An inline private_key takes precedence over private_key_file.
      std::string pem = text_setting(config, "private_key");
      if (pem.empty()) {
        const std::string path = text_setting(config, "private_key_file");
        if (path.empty()) {
          throw RizurodezValueError(
              "The SQL REST API takes a key pair ('private_key' or 'private_key_file') or a programmatic access token "
              "('authenticator': 'programmatic_access_token' with 'token'); password logins are not offered. Provide "
              "one of them and retry.");
        }
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        // A file that could not be opened leaves `file` in a failed state, which this check
        // catches.
        if (!file) throw RizurodezValueError("The Snowflake private key file could not be read. Check the path and retry.");
        pem = text.str();
      }
      key_ = load_private_key(pem, text_setting(config, "private_key_file_pwd"));
      token_type_ = "KEYPAIR_JWT";
    }
    const std::string host = text_setting(config, "host");
    std::string protocol = text_setting(config, "protocol");
    if (protocol.empty()) protocol = "https";
    if (protocol != "https" && protocol != "http") {
      throw RizurodezValueError("The Snowflake connection setting 'protocol' must be 'https' or 'http'.");
    }
    endpoint_ = protocol + "://" + (host.empty() ? account_ + ".snowflakecomputing.com" : host);
    // The port is appended only when it is an unsigned JSON integer; any other value leaves the
    // default port.
    if (const auto port = config.find("port"); port != config.end() && port->is_number_unsigned()) {
      endpoint_ += ":" + std::to_string(port->get<unsigned>());
    }
    vorn_net::ClientOptions options;
    // The login timeout limits connecting and the network timeout limits reads and writes, with
    // defaults of 60 s and 300 s.
    const auto login = seconds_setting(config, "login_timeout", std::chrono::seconds(60));
    const auto network = seconds_setting(config, "network_timeout", std::chrono::seconds(300));
    options.timeouts.connect = login;
    options.timeouts.read = network;
    options.timeouts.write = network;
    transport_ = std::make_shared<vorn_net::HttpClient>(std::move(options));
  }

  // The connection owns its transport and closes it when destroyed.
  ~RestSqlConnection() override { transport_->close(); }

  boost::asio::awaitable<std::vector<Json>> execute(std::string statement, Json parameters) override {
    if (is_closed()) raise_programming_error("Connection is closed");
    // A single parameter that is not a list is wrapped into a one-element list, and null means no
    // parameters.
    if (!parameters.is_array()) parameters = parameters.is_null() ? Json::array() : Json::array({parameters});
    Json body = Json::object();
    body["statement"] = positional_statement(statement, parameters.size());
    for (const auto& [key, value] : context_.items()) body[key] = value;
    if (!parameters.empty()) body["bindings"] = bindings_of(parameters);

    // Only the statement's own POST carries a body; the polls and partition fetches below are GETs
    // with none.
    auto request = signed_request("POST", endpoint_ + "/api/v2/statements", body.dump());
    vorn_net::Response response = co_await send(std::move(request));
    // 202: the statement still runs; its handle is polled until it has a result.
    auto wait = std::chrono::milliseconds(100);
    while (response.status == 202) {
      const Json pending = Json::parse(response.body, nullptr, false);
      // A body that fails to parse is not an object, so it also ends in the missing-handle error.
      const std::string handle = pending.is_object() ? pending.value("statementHandle", "") : "";
      if (handle.empty()) raise_programming_error("A running statement came back without its handle.");
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
      co_await timer.async_wait(boost::asio::use_awaitable);
      wait = std::min(wait * 2, std::chrono::milliseconds(2000));
      // Each poll is signed anew, so a long wait can pick up a renewed JWT.
      auto poll = signed_request("GET", endpoint_ + "/api/v2/statements/" + handle, std::string());
      response = co_await send(std::move(poll));
    }
    // Only the final response, whose status is not 202, reaches the status check.
    Json result = checked_result(response);
    std::vector<Json> rows;
    append_rows(rows, result);
    // Large results come in partitions; the first arrived with the statement.
    const std::string handle = result.value("statementHandle", "");
    // Without resultSetMetaData, or without partitionInfo in it, only the rows of the first
    // response are returned.
    const Json partitions = result.contains("resultSetMetaData") ? result["resultSetMetaData"].value("partitionInfo", Json::array())
                                                                 : Json::array();
    // Partition 0 arrived with the statement's response, so fetching starts at 1. Three partitions
    // mean two more GETs.
    for (std::size_t partition = 1; partition < partitions.size(); ++partition) {
      auto next = signed_request("GET", endpoint_ + "/api/v2/statements/" + handle + "?partition=" + std::to_string(partition),
                         std::string());
      vorn_net::Response part = co_await send(std::move(next));
      Json part_result = checked_result(part);
      append_rows(rows, part_result);
    }
    co_return rows;
  }

  bool is_closed() const override { return is_closed_.load(); }

  void close() override {
    // Once this flag is set, execute raises a programming error before it sends anything.
    is_closed_ = true;
    transport_->close();
  }

 private:
  vorn_net::Request signed_request(std::string method, std::string url, std::string body) {
    vorn_net::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.body = std::move(body);
    // Content-Type is set only when there is a body, so GET polls send none.
    if (!request.body.empty()) request.headers.set("Content-Type", "application/json");
    request.headers.set("Accept", "application/json");
    request.headers.set("User-Agent", "vorn-rizurodez");
    // The token type tells the service how to read the bearer: KEYPAIR_JWT or
    // PROGRAMMATIC_ACCESS_TOKEN.
    request.headers.set("X-Snowflake-Authorization-Token-Type", token_type_);
    request.headers.set("Authorization", "Bearer " + bearer());
    return request;
  }

  std::string bearer() {
    // With no key this is a token login, and the stored token is returned unchanged.
    if (!key_) return token_.get_secret_value();
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The mutex guards the cached JWT and its issue time when several requests sign at once.
    std::lock_guard lock(jwt_mutex_);
    // A JWT issued at t=1000 is reused through t=3999 and replaced at t=4000.
    if (jwt_.empty() || now - jwt_issued_at_ >= kJwtRenewAfterSeconds) {
      jwt_ = vorn_core::SecretString(jwt_with_key(account_, user_, key_.get(), now));
      jwt_issued_at_ = now;
    }
    return jwt_.get_secret_value();
  }

  boost::asio::awaitable<vorn_net::Response> send(vorn_net::Request request) {
    try {
      co_return co_await transport_->send(std::move(request));
    } catch (const vorn_net::TransportError& error) {
      // Transport errors are raised as operational errors through the names table; other
      // exceptions pass through unchanged.
      provider_clients::raise_transport_error(snowflake_raw_error_names(), error);
    }
  }

  Json checked_result(const vorn_net::Response& response) {
    // A 401 marks the connection closed before the error below is raised, so later executes stop
    // at "Connection is closed".
    if (response.status == 401) is_closed_ = true;
    if (!response.is_success()) {
      provider_clients::raise_status_error(snowflake_raw_error_names(), response.status, response.headers, response.body);
    }
    Json result = Json::parse(response.body, nullptr, false);
    if (result.is_discarded() || !result.is_object()) {
      throw RawProviderError(RawProviderErrorArgs{.type_name = kOperationalError,
                                                  .message = "The statement's result is not a JSON object."});
    }
    return result;
  }

  // Rows are moved out of `result`, which is why it is taken by non-const reference. Absent or
  // null data adds nothing.
  static void append_rows(std::vector<Json>& rows, Json& result) {
    auto data = result.find("data");
    if (data == result.end() || data->is_null()) return;
    if (!data->is_array()) {
      throw RawProviderError(RawProviderErrorArgs{.type_name = kOperationalError,
                                                  .message = "The statement's rows are not a list."});
    }
    for (auto& row : *data) rows.push_back(std::move(row));
  }

  std::string account_;
  std::string user_;
  Json context_ = Json::object();
  std::string token_type_;
  vorn_core::SecretString token_;
  PrivateKey key_;
  std::mutex jwt_mutex_;
  vorn_core::SecretString jwt_;
  long long jwt_issued_at_ = 0;
  std::string endpoint_;
  std::shared_ptr<vorn_net::HttpClient> transport_;
  std::atomic<bool> is_closed_ = false;
};

class RestSqlConnector : public SqlConnector {
 public:
  boost::asio::awaitable<std::shared_ptr<SqlConnection>> connect(Json config) override {
    // The SQL REST API has no session to open: each request carries its credentials, so
    // a connection is ready once its settings and key are read.
    co_return std::make_shared<RestSqlConnection>(config);
  }
};

}  // namespace snowflake_sql_detail

// Each call returns a new connector, which holds no state.
std::shared_ptr<SqlConnector> default_sql_connector() { return std::make_shared<snowflake_sql_detail::RestSqlConnector>(); }

// Builds one token without the connection's cache: the key is parsed on each call, and
// `now_seconds` sets iat and exp.
std::string key_pair_jwt(const std::string& account, const std::string& user, const std::string& private_key_pem,
                         const std::string& passphrase, long long now_seconds) {
  auto key = snowflake_sql_detail::load_private_key(private_key_pem, passphrase);
  return snowflake_sql_detail::jwt_with_key(account, user, key.get(), now_seconds);
}

}  // namespace provider_clients::snowflake
