#pragma once
// The Datasaur invoker's vocabulary and its AgentKit configuration: the wire keys
// (`datasaur_schema::Key`, `InputType`), the JWE key-size tables and `DatasaurJWEConfig`,
// the record a compact JWE bearer token is minted from.
//
//   DatasaurJWEConfig config({.secret = vorn_core::SecretString(secret)});   // "dir" + "A256GCM", 32-byte key
//   DatasaurJWEConfig wrapped({.secret = ..., .alg = "A128KW", .enc = "A128CBC-HS256"});
//   auto from_map = DatasaurJWEConfig::model_validate({{"secret", secret}, {"issuer", "team-a"}});
//   config.key_len();   // the symmetric key length in bytes
//
// Validation happens at construction: an `alg`/`enc` pair that the tables do not cover is a
// RizurodezValueError then, never a failure at every call. The secret prints masked.

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_core/secret.hpp"

namespace vorn_rizurodez::lm_invoker {

using Json = nlohmann::ordered_json;

namespace datasaur_schema {

struct Key {
  Key() = delete;
  static constexpr std::string_view ALG = "alg";
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view CONTEXTS = "contexts";
  static constexpr std::string_view ENC = "enc";
  static constexpr std::string_view EXP = "exp";
  static constexpr std::string_view IAT = "iat";
  static constexpr std::string_view ISS = "iss";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view USAGE = "usage";
};

struct InputType {
  InputType() = delete;
  static constexpr std::string_view URL = "url";
};

}  // namespace datasaur_schema

// Key bytes by content encryption (used as the key length under "dir").
const std::map<std::string, std::size_t, std::less<>>& JWE_ENCRYPTION_KEY_SIZES();
// Key bytes by key-wrapping algorithm (used for every other `alg`).
const std::map<std::string, std::size_t, std::less<>>& JWE_KEY_WRAP_KEY_SIZES();

class DatasaurJWEConfig {
 public:
  struct Options {
    vorn_core::SecretString secret;  // required: the shared secret for JWE token generation
    Json claims = Json::object();
    std::string issuer = "agentkit";
    std::int64_t expires_in_seconds = 3600;
    std::string alg = "dir";
    std::string enc = "A256GCM";
  };

  // RizurodezValueError: an empty secret, claims that are not a map, `expires_in_seconds`
  // not above 0, or an `alg`/`enc` pair outside the tables ("Unsupported JWE configuration: ...").
  explicit DatasaurJWEConfig(Options options);
  // From a map of the fields; entries that name no field are ignored. A missing secret or a
  // value of the wrong type is a RizurodezValueError naming the field.
  static DatasaurJWEConfig model_validate(const Json& fields);

  const vorn_core::SecretString& secret() const { return secret_; }
  const Json& claims() const { return claims_; }
  const std::string& issuer() const { return issuer_; }
  std::int64_t expires_in_seconds() const { return expires_in_seconds_; }
  const std::string& alg() const { return alg_; }
  const std::string& enc() const { return enc_; }
  // The symmetric key length in bytes for `alg` and `enc`.
  std::size_t key_len() const { return key_len_; }

  // DatasaurJWEConfig(secret=SecretString('**********'), claims={}, issuer='agentkit', ...)
  std::string to_string() const;

 private:
  vorn_core::SecretString secret_;
  Json claims_;
  std::string issuer_;
  std::int64_t expires_in_seconds_ = 3600;
  std::string alg_;
  std::string enc_;
  std::size_t key_len_ = 0;
};

std::ostream& operator<<(std::ostream& out, const DatasaurJWEConfig& config);

}  // namespace vorn_rizurodez::lm_invoker
