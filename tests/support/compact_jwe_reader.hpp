#pragma once
// The receiving side of compact JWE tokens for tests (what an AgentKit server does with a
// bearer token): splits the five segments, unwraps the content key ("dir", AES key wrap,
// AES-GCM key wrap), checks the tag and decrypts (AES-GCM, AES-CBC-HMAC).
//
//   auto opened = vorn_test::decrypt_compact_jwe(token, key);   // throws JweReadError
//   opened.header;      // the protected header as sent, e.g. {"alg": "dir", "enc": "A256GCM"}
//   opened.plaintext;   // the claims text
//
// The fixed vectors made by the reference library check this reader; the reader then
// checks tokens of our own encoder wherever the reference library is not installed.

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn_test {

struct OpenedJwe {
  nlohmann::ordered_json header;
  std::string encrypted_key;  // raw bytes of the second segment
  std::string iv;             // raw bytes of the third segment
  std::string plaintext;
};

class JweReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws JweReadError for a token that is not five segments, an unknown algorithm, a key of
// the wrong length or a tag that does not verify.
OpenedJwe decrypt_compact_jwe(std::string_view token, std::string_view key);

// The key an AgentKit server derives from a shared secret: its UTF-8 bytes cut or
// zero-padded to `length`.
std::string agentkit_key(std::string_view secret, std::size_t length);

}  // namespace vorn_test
