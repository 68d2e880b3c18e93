// The AgentKit JWE configuration record and its key-size tables.
#include <utility>

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/schema/datasaur.hpp"

namespace vorn_rizurodez::lm_invoker {

namespace datasaur_config_detail {

// Every field check in this file ends here, so each message names the field in backticks and ends
// with the same retry advice. Because it is noreturn, the callers need no value after a failed
// check.
[[noreturn]] void raise_invalid_field(std::string_view field, std::string_view problem) {
  throw exceptions::RizurodezValueError("Invalid JWE configuration: `" + std::string(field) + "` " + std::string(problem) +
                                        ". Fix the JWE configuration and retry.");
}

}  // namespace datasaur_config_detail

// Content key lengths in bytes for each `enc`. The CBC-HS entries are twice their AES size because
// that key holds a MAC half and an encryption half, so A128CBC-HS256 takes 32. The transparent
// std::less<> lets find take a string_view without building a std::string.
const std::map<std::string, std::size_t, std::less<>>& JWE_ENCRYPTION_KEY_SIZES() {
  // A function-local static is built once, on the first call, and C++11 makes that initialization
  // thread-safe, so every caller shares one table.
  static const std::map<std::string, std::size_t, std::less<>> table{
      {"A128GCM", 16}, {"A192GCM", 24}, {"A256GCM", 32}, {"A128CBC-HS256", 32}, {"A192CBC-HS384", 48}, {"A256CBC-HS512", 64},
  };
  return table;
}

// Key lengths in bytes for the AES and AES-GCM key-wrap `alg` values. "dir" has no entry; the
// constructor handles it on its own.
const std::map<std::string, std::size_t, std::less<>>& JWE_KEY_WRAP_KEY_SIZES() {
  static const std::map<std::string, std::size_t, std::less<>> table{
      {"A128KW", 16}, {"A192KW", 24}, {"A256KW", 32}, {"A128GCMKW", 16}, {"A192GCMKW", 24}, {"A256GCMKW", 32},
  };
  return table;
}

DatasaurJWEConfig::DatasaurJWEConfig(Options options)
    : secret_(std::move(options.secret)),
      claims_(std::move(options.claims)),
      issuer_(std::move(options.issuer)),
      expires_in_seconds_(options.expires_in_seconds),
      alg_(std::move(options.alg)),
      enc_(std::move(options.enc)) {
  // An empty secret would give an all-zero key that anyone can forge tokens with.
  if (secret_.empty()) datasaur_config_detail::raise_invalid_field("secret", "must not be empty");
  // The token builder sets "iat", "iss" and "exp" as members of a copy of these claims, which
  // needs an object.
  if (!claims_.is_object()) datasaur_config_detail::raise_invalid_field("claims", "must be a mapping");
  // Zero or less would put "exp" at or before "iat". For example, 0 gives a token that has already
  // expired when it is made.
  if (expires_in_seconds_ <= 0) datasaur_config_detail::raise_invalid_field("expires_in_seconds", "must be greater than 0");
  // The key length comes from `enc` under "dir" and from `alg` otherwise; `enc` must name a
  // content encryption in both cases, so a bad pair fails here rather than at every call.
  const auto& content_sizes = JWE_ENCRYPTION_KEY_SIZES();
  const auto& wrap_sizes = JWE_KEY_WRAP_KEY_SIZES();
  const auto content = content_sizes.find(enc_);
  // Under "dir" this may be end(). It is then never dereferenced, because both the check below and
  // the key length read `content` instead.
  const auto wrap = wrap_sizes.find(alg_);
  // Passes when `enc` is known and `alg` is either "dir" or a known wrap. For example,
  // alg="A128KW", enc="A256GCM" passes, while alg="RSA-OAEP" fails.
  if (content == content_sizes.end() || (alg_ != "dir" && wrap == wrap_sizes.end())) {
    throw exceptions::RizurodezValueError("Unsupported JWE configuration: alg=" + pystyle::repr(alg_) +
                                          ", enc=" + pystyle::repr(enc_) +
                                          ". Use a supported JWE algorithm and encryption and retry.");
  }
  // For example, dir with A256GCM takes 32 from `enc`, but A128KW with A256GCM takes 16 from
  // `alg`, because there the secret only wraps the content key.
  key_len_ = alg_ == "dir" ? content->second : wrap->second;
}

// Builds a record from a JSON map. A missing optional field keeps its Options default, and a
// present field must have the right JSON type. The constructor then applies the range and
// algorithm checks.
DatasaurJWEConfig DatasaurJWEConfig::model_validate(const Json& fields) {
  using datasaur_config_detail::raise_invalid_field;
  if (!fields.is_object()) {
    throw exceptions::RizurodezValueError(
        "Invalid JWE configuration: expected a mapping of its fields. Fix the JWE configuration and retry.");
  }
  Options options;
  const auto secret = fields.find("secret");
  // A null secret counts as missing, so it reports "is required" rather than a type error.
  if (secret == fields.end() || secret->is_null()) raise_invalid_field("secret", "is required");
  if (!secret->is_string()) raise_invalid_field("secret", "must be a string");
  options.secret = vorn_core::SecretString(secret->get<std::string>());
  if (const auto claims = fields.find("claims"); claims != fields.end()) {
    if (!claims->is_object()) raise_invalid_field("claims", "must be a mapping");
    options.claims = *claims;
  }
  // An absent field leaves the Options default in place. A present null is not skipped: it is not
  // a string, so it raises.
  const auto text_field = [&fields](std::string_view name, std::string& target) {
    const auto found = fields.find(name);
    if (found == fields.end()) return;
    if (!found->is_string()) raise_invalid_field(name, "must be a string");
    target = found->get<std::string>();
  };
  text_field("issuer", options.issuer);
  text_field("alg", options.alg);
  text_field("enc", options.enc);
  if (const auto expires = fields.find("expires_in_seconds"); expires != fields.end()) {
    // Only JSON integers pass. For example, 60.0 or "60" is refused here, before the constructor's
    // range check.
    if (!expires->is_number_integer()) raise_invalid_field("expires_in_seconds", "must be an integer");
    options.expires_in_seconds = expires->get<std::int64_t>();
  }
  return DatasaurJWEConfig(std::move(options));
}

// The secret goes through the SecretString overload of vorn_core::repr; every other field uses
// pystyle::repr.
std::string DatasaurJWEConfig::to_string() const {
  return "DatasaurJWEConfig(secret=" + vorn_core::repr(secret_) + ", claims=" + pystyle::repr(claims_) +
         ", issuer=" + pystyle::repr(issuer_) + ", expires_in_seconds=" + std::to_string(expires_in_seconds_) +
         ", alg=" + pystyle::repr(alg_) + ", enc=" + pystyle::repr(enc_) + ")";
}

// Streams exactly the to_string text, so printing and logging show the same form.
std::ostream& operator<<(std::ostream& out, const DatasaurJWEConfig& config) { return out << config.to_string(); }

}  // namespace vorn_rizurodez::lm_invoker
