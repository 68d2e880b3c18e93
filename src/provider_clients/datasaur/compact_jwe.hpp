#pragma once
// Compact JWE (RFC 7516) with the symmetric algorithms of RFC 7518: direct encryption
// ("dir"), AES key wrap ("A128KW", "A192KW", "A256KW") and AES-GCM key wrap ("A128GCMKW",
// "A192GCMKW", "A256GCMKW"), with the AES-GCM ("A128GCM", "A192GCM", "A256GCM") and
// AES-CBC-HMAC ("A128CBC-HS256", "A192CBC-HS384", "A256CBC-HS512") content encryptions.
//
//   Json header = {{"alg", "dir"}, {"enc", "A256GCM"}};
//   std::string token = provider_clients::datasaur::encrypt_compact_jwe(header, R"({"iss": "me"})", key32);
//   // "<header>..<iv>.<ciphertext>.<tag>": with "dir" the encrypted-key segment is empty
//
// The protected header is written in the host's JSON form (", " and ": " separators,
// non-ASCII escaped) and is the additional authenticated data. The AES-GCM key wraps add
// their "iv" and "tag" to it, after the given entries, as the compact form has no other
// header. Every token draws a fresh initialization vector (and, with a key wrap, a fresh
// content-encryption key) from the random source: OpenSSL's generator unless a test gives
// its own.

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace provider_clients::datasaur {

using Json = nlohmann::ordered_json;

// `count` random bytes.
using RandomBytes = std::function<std::string(std::size_t count)>;

// A header naming an algorithm outside the tables above, a key whose length the algorithm
// does not take, or a failure inside OpenSSL.
class JweError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The key length in bytes that `enc` takes as its content-encryption key; none for a name
// outside the table.
std::optional<std::size_t> jwe_content_key_size(std::string_view enc);
// The key length in bytes of a key-wrapping `alg`; none for "dir" and unknown names.
std::optional<std::size_t> jwe_key_wrap_key_size(std::string_view alg);

// The compact serialisation of `plaintext` encrypted under `header` (a map holding at least
// "alg" and "enc") with `key`: the content-encryption key itself under "dir", the
// key-encryption key otherwise. JweError when the header or the key does not fit.
std::string encrypt_compact_jwe(const Json& header, std::string_view plaintext, std::string_view key,
                                const RandomBytes& random = {});

}  // namespace provider_clients::datasaur
