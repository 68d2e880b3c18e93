#pragma once
// Snowflake SQL through a connector interface of our own, and its default implementation
// over the SQL REST API v2 (`/api/v2/statements`).
//
//   auto connector = default_sql_connector();
//   std::shared_ptr<SqlConnection> connection = co_await connector->connect(Json{
//       {"account", "myorg-myaccount"}, {"user", "SVC_EMBED"}, {"private_key_file", "/run/keys/rsa_key.p8"},
//       {"warehouse", "COMPUTE_WH"}});
//   std::vector<Json> rows = co_await connection->execute("SELECT %s || %s", Json::array({"a", "b"}));
//   rows[0][0];   // "ab" (values as the service delivers them: text, or null)
//
// A statement's `%s` placeholders are bound left to right to the parameters, never spliced
// into the statement text. An application may implement both interfaces itself (another
// transport, a pool, a test double).
//
// The default connection authenticates each request either with a key-pair JWT (RS256,
// signed with OpenSSL from "private_key" (PEM text) or "private_key_file", with
// "private_key_file_pwd" for an encrypted key) or with a programmatic access token
// ("authenticator": "programmatic_access_token", "token"). Password logins are not offered
// by the SQL REST API and are refused (RizurodezValueError). Other settings: "warehouse",
// "database", "schema", "role", "login_timeout"/"network_timeout" (seconds), and "host",
// "port", "protocol" in place of "<account>.snowflakecomputing.com" over HTTPS.
//
// Failures: a refused statement or login is a RawProviderError named as the Snowflake
// connector names it ("snowflake.connector.errors.ProgrammingError" with the service's
// "code" as errno and "sqlState"; "DatabaseError" for 401/403, "OperationalError" for 5xx
// and transport failures). After a 401 the connection counts as closed (`is_closed`): its
// credentials no longer open a session, so the owner should connect again.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace provider_clients::snowflake {

using Json = nlohmann::ordered_json;

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  // Runs one statement; every row, in the order the statement produced them, each a JSON
  // array of the row's values.
  virtual boost::asio::awaitable<std::vector<Json>> execute(std::string statement, Json parameters) = 0;
  // True once the connection was closed or can no longer be used.
  virtual bool is_closed() const = 0;
  virtual void close() = 0;
};

class SqlConnector {
 public:
  virtual ~SqlConnector() = default;
  // Opens a connection from a map of connection settings.
  virtual boost::asio::awaitable<std::shared_ptr<SqlConnection>> connect(Json config) = 0;
};

// The SQL REST API v2 connector.
std::shared_ptr<SqlConnector> default_sql_connector();

// The key-pair JWT for `account` and `user` from a PEM private key (for tests and tools):
// issuer "<ACCOUNT>.<USER>.SHA256:<fingerprint of the public key>", subject
// "<ACCOUNT>.<USER>", valid for an hour from `now_seconds`.
std::string key_pair_jwt(const std::string& account, const std::string& user, const std::string& private_key_pem,
                         const std::string& passphrase, long long now_seconds);

}  // namespace provider_clients::snowflake
