/*
 * Opens compact JWE tokens for tests. decrypt_compact_jwe splits the token into its five
 * dot-separated segments, base64url-decodes them and parses the header. It then gets the content
 * key by the header's "alg" and authenticates and decrypts by its "enc". Each helper in
 * jwe_reader_detail wraps one OpenSSL call sequence, owns its cipher context through a unique_ptr
 * so the context is freed on every exit, throws, and reports failures as JweReadError.
 */
#include "support/compact_jwe_reader.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "pystyle/base64.hpp"

namespace vorn_test {

namespace jwe_reader_detail {

// Compact JWE strips base64 padding, so it is restored to a multiple of four before decoding: a
// six-character segment gets two '='. Any decoder exception is rethrown as JweReadError, so
// callers see one error type.
std::string from_base64url(std::string_view text) {
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  try {
    return pystyle::urlsafe_b64decode(padded);
  } catch (const std::exception& error) {
    throw JweReadError(std::string("bad base64url segment: ") + error.what());
  }
}

// OpenSSL takes unsigned char pointers; these reinterpret the same bytes without copying.
const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// The EVP calls used here return 1 on success; anything else becomes an error naming the step.
void check(int result, const char* step) {
  if (result != 1) throw JweReadError(std::string("OpenSSL failed: ") + step);
}

// Picks the AES variant by key length in bytes; only 16, 24 and 32 are accepted.
const EVP_CIPHER* by_size(std::size_t size, const EVP_CIPHER* c128, const EVP_CIPHER* c192, const EVP_CIPHER* c256) {
  if (size == 16) return c128;
  if (size == 24) return c192;
  if (size == 32) return c256;
  throw JweReadError("unexpected AES key length " + std::to_string(size));
}

// The IV length must be set before the key and IV are loaded, and the AAD must go in before the
// ciphertext. GCM has no padding, so the plaintext is exactly as long as the ciphertext.
std::string gcm_open(std::string_view key, std::string_view iv, std::string_view aad, std::string_view ciphertext,
                     std::string_view tag) {
  Context context(EVP_CIPHER_CTX_new());
  check(EVP_DecryptInit_ex(context.get(), by_size(key.size(), EVP_aes_128_gcm(), EVP_aes_192_gcm(), EVP_aes_256_gcm()),
                           nullptr, nullptr, nullptr),
        "gcm init");
  check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr), "gcm ivlen");
  check(EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes_of(key), bytes_of(iv)), "gcm key");
  int length = 0;
  if (!aad.empty()) check(EVP_DecryptUpdate(context.get(), nullptr, &length, bytes_of(aad), static_cast<int>(aad.size())), "gcm aad");
  std::string plaintext(ciphertext.size(), '\0');
  if (!ciphertext.empty()) {
    check(EVP_DecryptUpdate(context.get(), bytes_of(plaintext), &length, bytes_of(ciphertext),
                            static_cast<int>(ciphertext.size())),
          "gcm decrypt");
  }
  // Copied because the control call takes a writable pointer.
  std::string tag_copy(tag);
  check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_copy.size()), bytes_of(tag_copy)),
        "gcm tag");
  int final_length = 0;
  // The tag is verified only here, so a wrong key, IV, AAD or ciphertext all surface as this
  // failure.
  if (EVP_DecryptFinal_ex(context.get(), bytes_of(plaintext) + length, &final_length) != 1) {
    throw JweReadError("the AES-GCM tag does not verify");
  }
  return plaintext;
}

// The first half of the key is the MAC key and the second half the AES key. The MAC covers AAD,
// IV, ciphertext and the AAD length in bits as a 64-bit big-endian number, and the tag is its
// first half-key-length bytes. A 32-byte key gives HMAC-SHA-256 with 16 bytes and AES-128 with the
// other 16. The tag is checked before anything is decrypted.
std::string cbc_hmac_open(std::string_view key, std::string_view iv, std::string_view aad, std::string_view ciphertext,
                          std::string_view tag) {
  const std::size_t half = key.size() / 2;
  const EVP_MD* digest = half == 16 ? EVP_sha256() : half == 24 ? EVP_sha384() : EVP_sha512();
  std::string signed_bytes = std::string(aad) + std::string(iv) + std::string(ciphertext);
  // Example: 40 bytes of AAD are 320 bits, appended as 00 00 00 00 00 00 01 40.
  const std::uint64_t bits = static_cast<std::uint64_t>(aad.size()) * 8;
  for (int shift = 56; shift >= 0; shift -= 8) signed_bytes.push_back(static_cast<char>((bits >> shift) & 0xff));
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_length = 0;
  HMAC(digest, key.data(), static_cast<int>(half), bytes_of(signed_bytes), signed_bytes.size(), mac.data(), &mac_length);
  // A tag of another length is rejected before comparing; CRYPTO_memcmp compares in constant time.
  if (tag.size() != half || CRYPTO_memcmp(mac.data(), tag.data(), half) != 0) {
    throw JweReadError("the AES-CBC-HMAC tag does not verify");
  }
  const std::string_view enc_key = key.substr(half);
  Context context(EVP_CIPHER_CTX_new());
  check(EVP_DecryptInit_ex(context.get(), by_size(enc_key.size(), EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()),
                           nullptr, bytes_of(enc_key), bytes_of(iv)),
        "cbc init");
  // The extra block is room for OpenSSL's output; the resize keeps only what it wrote after
  // removing the padding.
  std::string plaintext(ciphertext.size() + 16, '\0');
  int length = 0;
  check(EVP_DecryptUpdate(context.get(), bytes_of(plaintext), &length, bytes_of(ciphertext),
                          static_cast<int>(ciphertext.size())),
        "cbc decrypt");
  int final_length = 0;
  check(EVP_DecryptFinal_ex(context.get(), bytes_of(plaintext) + length, &final_length), "cbc padding");
  plaintext.resize(static_cast<std::size_t>(length + final_length));
  return plaintext;
}

// EVP refuses wrap ciphers unless the context carries the wrap-allow flag. The unwrapped key is
// eight bytes shorter than its input, so an input-sized buffer suffices. A failed update is
// reported as a key that does not unwrap.
std::string aes_unwrap(std::string_view kek, std::string_view wrapped) {
  Context context(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX_set_flags(context.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  check(EVP_DecryptInit_ex(context.get(), by_size(kek.size(), EVP_aes_128_wrap(), EVP_aes_192_wrap(), EVP_aes_256_wrap()),
                           nullptr, bytes_of(kek), nullptr),
        "unwrap init");
  std::string key(wrapped.size(), '\0');
  int length = 0;
  if (EVP_DecryptUpdate(context.get(), bytes_of(key), &length, bytes_of(wrapped), static_cast<int>(wrapped.size())) != 1) {
    throw JweReadError("the wrapped key does not unwrap");
  }
  int final_length = 0;
  check(EVP_DecryptFinal_ex(context.get(), bytes_of(key) + length, &final_length), "unwrap final");
  key.resize(static_cast<std::size_t>(length + final_length));
  return key;
}

// Content key length in bytes per "enc". The CBC-HMAC variants need twice the AES key size because
// half is the MAC key: 32 bytes for A128CBC-HS256.
std::size_t content_key_size(const std::string& enc) {
  if (enc == "A128GCM") return 16;
  if (enc == "A192GCM") return 24;
  if (enc == "A256GCM" || enc == "A128CBC-HS256") return 32;
  if (enc == "A192CBC-HS384") return 48;
  if (enc == "A256CBC-HS512") return 64;
  throw JweReadError("unknown enc " + enc);
}

}  // namespace jwe_reader_detail

// Empty segments are kept, so "...." yields five empty parts, while "a.b" yields two and is
// rejected.
OpenedJwe decrypt_compact_jwe(std::string_view token, std::string_view key) {
  using namespace jwe_reader_detail;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 5) throw JweReadError("a compact JWE has five segments, this one " + std::to_string(parts.size()));
  OpenedJwe opened;
  // Parsing without exceptions turns bad JSON into a discarded value, which the object check below
  // rejects.
  opened.header = nlohmann::ordered_json::parse(from_base64url(parts[0]), nullptr, false);
  if (!opened.header.is_object()) throw JweReadError("the header is not a JSON object");
  opened.encrypted_key = from_base64url(parts[1]);
  opened.iv = from_base64url(parts[2]);
  const std::string ciphertext = from_base64url(parts[3]);
  const std::string tag = from_base64url(parts[4]);
  const std::string alg = opened.header.value("alg", "");
  const std::string enc = opened.header.value("enc", "");
  // "enc" is validated first, so a token with an unknown "enc" fails before its "alg" is looked
  // at. A missing member reads as "" and is rejected too.
  const std::size_t cek_size = content_key_size(enc);

  std::string cek;
  // For "dir" the given key is itself the content key. Key wrap decrypts the second segment. GCM
  // key wrap verifies it with the header's own "iv" and "tag" and no AAD.
  if (alg == "dir") {
    if (!opened.encrypted_key.empty()) throw JweReadError("\"dir\" carries no encrypted key");
    cek = std::string(key);
  } else if (alg == "A128KW" || alg == "A192KW" || alg == "A256KW") {
    cek = aes_unwrap(key, opened.encrypted_key);
  } else if (alg == "A128GCMKW" || alg == "A192GCMKW" || alg == "A256GCMKW") {
    if (!opened.header.contains("iv") || !opened.header.contains("tag")) {
      throw JweReadError("an AES-GCM key wrap needs \"iv\" and \"tag\" in the header");
    }
    cek = gcm_open(key, from_base64url(opened.header["iv"].get<std::string>()), {}, opened.encrypted_key,
                   from_base64url(opened.header["tag"].get<std::string>()));
  } else {
    throw JweReadError("unknown alg " + alg);
  }
  if (cek.size() != cek_size) throw JweReadError("the content key has the wrong length for " + enc);
  // Of the "enc" values content_key_size accepts, only the GCM ones contain "GCM".
  const bool is_gcm = enc.find("GCM") != std::string::npos;
  // The AAD is the first segment as sent, still base64url text, not the decoded header.
  opened.plaintext = is_gcm ? gcm_open(cek, opened.iv, parts[0], ciphertext, tag)
                            : cbc_hmac_open(cek, opened.iv, parts[0], ciphertext, tag);
  return opened;
}

// Secret "abc" with length 5 gives "abc" and two zero bytes; with length 2 it gives "ab".
std::string agentkit_key(std::string_view secret, std::size_t length) {
  std::string key(secret.substr(0, length));
  key.resize(length, '\0');
  return key;
}

}  // namespace vorn_test
