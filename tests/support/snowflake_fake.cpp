/*
 * Serves a loopback statement API on a FakeServer with two routes: a POST that runs an embedding
 * statement and a GET that serves its status poll and result partitions. Both routes share one
 * State through a weak pointer and answer 503 once the fake is gone. Every request first passes
 * the credential check. A POST is then recorded, may take a one-shot failure, must match the
 * expected statement text for its number of binding pairs, and replaces the stored rows. Results
 * come back at once or, in asynchronous mode, as a 202 followed by a GET. A mutex guards the state
 * shared between the test thread and the server thread.
 */
#include "snowflake_fake.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>

#include "pystyle/base64.hpp"

namespace vorn_test::snowflake {

namespace snowflake_fake_detail {

constexpr const char* kHandle = "01b9a0c4-0000-4a11-0000-00000000f00d";

// BIO_get_mem_data gives a pointer into the BIO's buffer without a terminator, so the text is
// copied by length.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// JWT segments drop base64 '=' padding, so padding is restored first. For example, a 6-character
// segment gets two '='.
std::string base64url_decode(std::string text) {
  while (text.size() % 4 != 0) text += '=';
  return pystyle::urlsafe_b64decode(text);
}

// Goes through unsigned char because toupper on a negative char is undefined.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Hashes the DER public key with SHA-256 and encodes the digest with standard base64 under a
// "SHA256:" prefix. The issuer claim must end with this value.
std::string fingerprint(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(length), digest);
  OPENSSL_free(der);
  return "SHA256:" + pystyle::b64encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

// Why a key-pair JWT is refused, or nothing when it is good.
std::optional<std::string> jwt_problem(const std::string& jwt, const std::string& public_key_pem,
                                       const std::string& account, const std::string& user) {
  // With no dot at all, first is npos and the second search also finds nothing, so both cases land
  // on "not a JWT".
  const auto first = jwt.find('.');
  const auto second = jwt.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return "not a JWT";
  // The signed input is header and claims, up to but not including the second dot.
  const std::string input = jwt.substr(0, second);
  const Json header = Json::parse(base64url_decode(jwt.substr(0, first)), nullptr, false);
  const Json claims = Json::parse(base64url_decode(jwt.substr(first + 1, second - first - 1)), nullptr, false);
  const std::string signature = base64url_decode(jwt.substr(second + 1));
  if (header.is_discarded() || claims.is_discarded()) return "unreadable JWT";
  if (header.value("alg", "") != "RS256") return "not RS256";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                         EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A PEM that does not load, a failed init and a failed verification are all reported alike as
  // "bad signature".
  if (!key || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return "bad signature";
  }
  // For example, account "myorg-acct" and user "svc" give the subject "MYORG-ACCT.SVC".
  const std::string subject = upper(account) + "." + upper(user);
  if (claims.value("sub", "") != subject) return "subject " + claims.value("sub", "");
  if (claims.value("iss", "") != subject + "." + fingerprint(key.get())) return "issuer " + claims.value("iss", "");
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // exp is required and must lie in the future. A missing iat defaults to now+1, which passes. An
  // iat more than 60 seconds ahead is refused.
  if (!claims.contains("exp") || claims["exp"].get<long long>() <= now || claims.value("iat", now + 1) > now + 60) {
    return "expired or not yet valid";
  }
  return std::nullopt;
}

// For example, 2 rows give "SELECT idx, vector FROM (SELECT 0 AS idx, AI_EMBED(?, ?)::ARRAY AS
// vector UNION ALL SELECT 1 AS idx, AI_EMBED(?, ?)::ARRAY AS vector) ORDER BY idx". A POST must
// match this text exactly.
std::string embedding_statement(std::size_t rows) {
  std::string unions;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) unions += " UNION ALL ";
    unions += "SELECT " + std::to_string(i) + " AS idx, AI_EMBED(?, ?)::ARRAY AS vector";
  }
  return "SELECT idx, vector FROM (" + unions + ") ORDER BY idx";
}

double code_points(const std::string& text) {
  double count = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "héllo" counts 5 from 6
  // bytes.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

FakeReply error_body(int status, std::string code, std::string message, std::string sql_state = "") {
  Json body{{"code", code}, {"message", message}, {"statementHandle", kHandle}};
  // sqlState is added only when given. Every error carries the fixed statement handle.
  if (!sql_state.empty()) body["sqlState"] = sql_state;
  return FakeReply::json(body, status);
}

}  // namespace snowflake_fake_detail

using namespace snowflake_fake_detail;

std::pair<std::string, std::string> generate_rsa_key_pair() {
  // A 2048-bit RSA key is written below as an unencrypted PKCS#8 private key and a public key,
  // both PEM.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) throw std::runtime_error("RSA key generation failed");
  std::unique_ptr<BIO, decltype(&BIO_free)> private_bio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> public_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(private_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(public_bio.get(), key.get());
  return {bio_text(private_bio.get()), bio_text(public_bio.get())};
}

struct SnowflakeFake::State {
  SnowflakeFakeOptions options;
  FakeServer server;
  mutable std::mutex mutex;
  bool asynchronous = false;
  // A value of 0 means no partitioning: every row goes in partition 0.
  std::size_t partition_rows = 0;
  // Used by the next POST that passes the credential check, then cleared.
  std::optional<std::pair<int, Json>> next_failure;
  std::vector<Json> statements;
  // Counts refused requests on both routes.
  std::size_t auth_failures = 0;
  std::string last_auth_failure;
  std::vector<Json> rows;  // of the last statement
  bool result_ready = false;

  std::optional<FakeReply> refused(const RecordedRequest& request) {
    const std::string authorization = request.header("authorization").value_or("");
    const std::string type = request.header("x-snowflake-authorization-token-type").value_or("");
    std::optional<std::string> problem;
    // The header must start with "Bearer ". The substr(7) calls below strip that prefix.
    if (authorization.rfind("Bearer ", 0) != 0) {
      problem = "no bearer token";
    } else if (type == "PROGRAMMATIC_ACCESS_TOKEN") {
      // Also refused when the fake was given no token.
      if (!options.token || authorization.substr(7) != *options.token) problem = "wrong access token";
    } else if (type == "KEYPAIR_JWT") {
      problem = options.public_key_pem ? jwt_problem(authorization.substr(7), *options.public_key_pem, options.account,
                                                     options.user)
                                       : std::optional<std::string>("no key pair registered");
    } else {
      problem = "unknown token type '" + type + "'";
    }
    if (!problem) return std::nullopt;
    // The lock is taken only to record the failure. The checks above read options, which are set
    // once in the constructor.
    std::lock_guard lock(mutex);
    ++auth_failures;
    last_auth_failure = *problem;
    return error_body(401, "390144", "JWT token is invalid. [" + *problem + "]");
  }

  Json result(std::size_t partition) const {
    // Row count per partition. The floor of 1 keeps the slicing below well defined when there are
    // no rows.
    std::size_t per = partition_rows == 0 ? std::max<std::size_t>(rows.size(), 1) : partition_rows;
    Json info = Json::array();
    for (std::size_t at = 0; at < rows.size(); at += per) {
      // For example, 5 rows at 2 per partition give rowCounts 2, 2 and 1.
      info.push_back(Json{{"rowCount", std::min(per, rows.size() - at)}, {"uncompressedSize", 100}});
    }
    Json data = Json::array();
    // Partition p holds rows p*per to (p+1)*per-1. A partition past the end gets empty data.
    for (std::size_t i = partition * per; i < rows.size() && i < (partition + 1) * per; ++i) data.push_back(rows[i]);
    // Later partitions carry only their data. Metadata comes with partition 0 alone.
    if (partition > 0) return Json{{"data", data}};
    return Json{{"resultSetMetaData",
                 {{"numRows", rows.size()},
                  {"format", "jsonv2"},
                  {"partitionInfo", info},
                  {"rowType", Json::array({Json{{"name", "IDX"}, {"type", "fixed"}}, Json{{"name", "VECTOR"}, {"type", "array"}}})}}},
                {"data", data},
                {"code", "090001"},
                {"statementStatusUrl", std::string("/api/v2/statements/") + kHandle},
                {"sqlState", "00000"},
                {"statementHandle", kHandle},
                {"message", "Statement executed successfully."}};
  }
};

SnowflakeFake::SnowflakeFake(SnowflakeFakeOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // The State owns the server, which owns these handlers. A weak pointer keeps the handlers from
  // holding the State alive in a cycle.
  std::weak_ptr<State> weak = state_;
  state_->server.on("POST", "/api/v2/statements", [weak](const RecordedRequest& request) {
    auto state = weak.lock();
    if (!state) return FakeReply::json(Json{{"message", "The service is shutting down."}}, 503);
    // Credentials are checked before recording, so refused requests never appear in statements().
    if (auto refusal = state->refused(request)) return std::move(*refusal);
    const Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard lock(state->mutex);
    state->statements.push_back(body);
    // The one-shot failure is used after the body is recorded and before the statement is
    // validated.
    if (state->next_failure) {
      auto [status, failure] = std::move(*state->next_failure);
      state->next_failure.reset();
      return FakeReply::json(failure, status);
    }
    const Json bindings = body.value("bindings", Json::object());
    // Bindings come in pairs keyed "1","2","3"..., a model then a text for each row. An odd count
    // or a statement text other than the expected one gets the 422 compilation error.
    if (!body.is_object() || !body.contains("statement") || bindings.size() % 2 != 0 ||
        body["statement"] != embedding_statement(bindings.size() / 2)) {
      return error_body(422, "001003", "SQL compilation error: syntax error line 1 at position 0 unexpected 'SELECT'.",
                        "42000");
    }
    // Rows are replaced on each statement, so GETs serve the last statement that got this far.
    state->rows.clear();
    for (std::size_t i = 0; i < bindings.size() / 2; ++i) {
      const Json& model = bindings[std::to_string(2 * i + 1)];
      const Json& text = bindings[std::to_string(2 * i + 2)];
      if (model.value("type", "") != "TEXT" || text.value("type", "") != "TEXT") {
        return error_body(422, "002014", "SQL compilation error: Invalid argument types for function 'AI_EMBED'", "22023");
      }
      const Json vector = Json::array({code_points(text["value"].get<std::string>()), static_cast<double>(i)});
      // Each row is the index as a string and the vector as indented JSON text. Text "hi" at index
      // 0 gives the vector [2.0, 0.0].
      state->rows.push_back(Json::array({std::to_string(i), vector.dump(2)}));
    }
    // In asynchronous mode, the caller must fetch the rows through the GET route at
    // statementStatusUrl.
    if (state->asynchronous) {
      state->result_ready = true;
      return FakeReply::json(Json{{"code", "333334"},
                                  {"message", "Asynchronous execution in progress. Use provided query id to perform "
                                              "query monitoring and management."},
                                  {"statementHandle", kHandle},
                                  {"statementStatusUrl", std::string("/api/v2/statements/") + kHandle}},
                             202);
    }
    return FakeReply::json(state->result(0));
  });
  state_->server.on("GET", std::string("/api/v2/statements/") + kHandle, [weak](const RecordedRequest& request) {
    auto state = weak.lock();
    if (!state) return FakeReply::json(Json{{"message", "The service is shutting down."}}, 503);
    if (auto refusal = state->refused(request)) return std::move(*refusal);
    std::lock_guard lock(state->mutex);
    std::size_t partition = 0;
    // Only a query starting with "partition=" picks a partition, for example "partition=2" gives
    // 2. Any other query gets partition 0 with metadata.
    if (request.query.rfind("partition=", 0) == 0) partition = std::stoul(request.query.substr(10));
    return FakeReply::json(state->result(partition));
  });
}

SnowflakeFake::~SnowflakeFake() = default;

Json SnowflakeFake::connection_config() const {
  // Host and port point at the loopback server over plain http.
  Json config{{"account", state_->options.account}, {"user", state_->options.user}, {"host", "127.0.0.1"},
              {"port", state_->server.port()},       {"protocol", "http"},             {"warehouse", "COMPUTE_WH"}};
  // Only a configured token is put in the config. A key pair is never included.
  if (state_->options.token) {
    config["authenticator"] = "programmatic_access_token";
    config["token"] = *state_->options.token;
  }
  return config;
}

FakeServer& SnowflakeFake::server() { return state_->server; }

void SnowflakeFake::set_asynchronous(bool asynchronous) {
  std::lock_guard lock(state_->mutex);
  state_->asynchronous = asynchronous;
}

void SnowflakeFake::set_partition_rows(std::size_t rows) {
  std::lock_guard lock(state_->mutex);
  state_->partition_rows = rows;
}

void SnowflakeFake::fail_next(int status, Json body) {
  std::lock_guard lock(state_->mutex);
  // A second call before the next POST replaces the pending failure rather than queuing it.
  state_->next_failure.emplace(status, std::move(body));
}

std::vector<Json> SnowflakeFake::statements() const {
  std::lock_guard lock(state_->mutex);
  // Copies under the lock, because the server thread appends to this list.
  return state_->statements;
}

std::size_t SnowflakeFake::authentication_failures() const {
  std::lock_guard lock(state_->mutex);
  return state_->auth_failures;
}

std::string SnowflakeFake::last_authentication_failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_auth_failure;
}

}  // namespace vorn_test::snowflake
