/*
 * Builds compact JWE tokens from a JSON header, a plaintext and a key, using OpenSSL's AES ciphers
 * and HMAC. encrypt_compact_jwe reads "alg" and "enc", looks each name up in one of two constant
 * tables for its key size and its mode, then either uses the key as the content key or draws a
 * random content key and wraps it with RFC 3394 key wrap or AES-GCM. The protected header is
 * encoded only after a GCM wrap has added its entries, and that encoded text is the additional
 * authenticated data for the content seal, done by gcm_seal or cbc_hmac_seal. Every OpenSSL call
 * is checked and any failure becomes a JweError, and draw checks how many random bytes each source
 * returns.
 */
#include "provider_clients/datasaur/compact_jwe.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "pystyle/base64.hpp"
#include "pystyle/json.hpp"

namespace provider_clients::datasaur {

namespace compact_jwe_detail {

// The 96-bit nonce, set explicitly as the IV length in gcm_seal; it serves both the content IV and
// the IV of a GCM key wrap.
constexpr std::size_t GCM_IV_SIZE = 12;
constexpr std::size_t GCM_TAG_SIZE = 16;
// One AES block, which is also the most PKCS#7 padding can add in cbc_encrypt.
constexpr std::size_t CBC_IV_SIZE = 16;

// key_size is the whole content key; for the CBC rows it holds the MAC half and the encryption
// half, so A128CBC-HS256 takes 32 bytes, split 16 and 16.
struct ContentEncryption {
  std::string_view name;
  std::size_t key_size;
  bool is_gcm;
};

constexpr std::array<ContentEncryption, 6> CONTENT_ENCRYPTIONS{{
    {"A128GCM", 16, true},
    {"A192GCM", 24, true},
    {"A256GCM", 32, true},
    {"A128CBC-HS256", 32, false},
    {"A192CBC-HS384", 48, false},
    {"A256CBC-HS512", 64, false},
}};

// key_size is the length of the key-encryption key the caller must pass; is_gcm selects AES-GCM
// wrapping over RFC 3394 wrap.
struct KeyWrap {
  std::string_view name;
  std::size_t key_size;
  bool is_gcm;
};

constexpr std::array<KeyWrap, 6> KEY_WRAPS{{
    {"A128KW", 16, false},
    {"A192KW", 24, false},
    {"A256KW", 32, false},
    {"A128GCMKW", 16, true},
    {"A192GCMKW", 24, true},
    {"A256GCMKW", 32, true},
}};

// Exact, case-sensitive match; a null result becomes a JweError or an empty optional in the
// callers.
const ContentEncryption* find_content_encryption(std::string_view name) {
  for (const auto& row : CONTENT_ENCRYPTIONS) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

const KeyWrap* find_key_wrap(std::string_view name) {
  for (const auto& row : KEY_WRAPS) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The padding is dropped, so 16 bytes give 22 characters rather than 24 ending in "==".
std::string base64url(std::string_view bytes) {
  std::string text = pystyle::urlsafe_b64encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// A count of zero returns an empty string without calling RAND_bytes.
std::string openssl_random(std::size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw JweError("The random generator failed.");
  }
  return bytes;
}

// A non-empty injected source replaces OpenSSL; its length is checked so a short reply cannot
// silently shorten an IV or a key.
std::string draw(const RandomBytes& random, std::size_t count) {
  std::string bytes = random ? random(count) : openssl_random(count);
  if (bytes.size() != count) throw JweError("The random source gave the wrong number of bytes.");
  return bytes;
}

// The mutable overload writes into the string's storage, so the string must be sized before
// OpenSSL writes to it.
const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Frees the context on every path, including each JweError thrown by check.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

CipherContext new_cipher_context() {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) throw JweError("OpenSSL could not make a cipher context.");
  return context;
}

// OpenSSL's EVP and CTRL calls return 1 on success, and anything else is turned into an error
// naming the step.
void check(int result, std::string_view step) {
  if (result != 1) throw JweError("OpenSSL failed to " + std::string(step) + ".");
}

// Ciphers fetched once from the default provider: a legacy `EVP_aes_*()` handle would be
// fetched again on every initialisation. The legacy handle stands in if a fetch fails.
const EVP_CIPHER* fetched_cipher(const char* name, const EVP_CIPHER* legacy) {
  const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return cipher != nullptr ? cipher : legacy;
}

// The statics are initialised once, on the first call; the key length then picks the cipher, so 24
// bytes select AES-192-GCM.
const EVP_CIPHER* aes_gcm(std::size_t key_size) {
  static const EVP_CIPHER* const gcm128 = fetched_cipher("AES-128-GCM", EVP_aes_128_gcm());
  static const EVP_CIPHER* const gcm192 = fetched_cipher("AES-192-GCM", EVP_aes_192_gcm());
  static const EVP_CIPHER* const gcm256 = fetched_cipher("AES-256-GCM", EVP_aes_256_gcm());
  switch (key_size) {
    case 16: return gcm128;
    case 24: return gcm192;
    case 32: return gcm256;
    default: throw JweError("AES-GCM takes a key of 16, 24 or 32 bytes.");
  }
}

const EVP_CIPHER* aes_cbc(std::size_t key_size) {
  static const EVP_CIPHER* const cbc128 = fetched_cipher("AES-128-CBC", EVP_aes_128_cbc());
  static const EVP_CIPHER* const cbc192 = fetched_cipher("AES-192-CBC", EVP_aes_192_cbc());
  static const EVP_CIPHER* const cbc256 = fetched_cipher("AES-256-CBC", EVP_aes_256_cbc());
  switch (key_size) {
    case 16: return cbc128;
    case 24: return cbc192;
    case 32: return cbc256;
    default: throw JweError("AES-CBC takes a key of 16, 24 or 32 bytes.");
  }
}

const EVP_CIPHER* aes_wrap(std::size_t key_size) {
  static const EVP_CIPHER* const wrap128 = fetched_cipher("AES-128-WRAP", EVP_aes_128_wrap());
  static const EVP_CIPHER* const wrap192 = fetched_cipher("AES-192-WRAP", EVP_aes_192_wrap());
  static const EVP_CIPHER* const wrap256 = fetched_cipher("AES-256-WRAP", EVP_aes_256_wrap());
  switch (key_size) {
    case 16: return wrap128;
    case 24: return wrap192;
    case 32: return wrap256;
    default: throw JweError("AES key wrap takes a key of 16, 24 or 32 bytes.");
  }
}

struct Sealed {
  std::string ciphertext;
  std::string tag;
};

// The cipher is chosen first without a key, the nonce length is set, and only then are the key and
// nonce given in a second init, since the length must be known before the nonce is loaded. The AAD
// is fed with a null output buffer before any plaintext.
Sealed gcm_seal(std::string_view key, std::string_view iv, std::string_view aad, std::string_view plaintext) {
  CipherContext context = new_cipher_context();
  check(EVP_EncryptInit_ex(context.get(), aes_gcm(key.size()), nullptr, nullptr, nullptr), "start AES-GCM");
  check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr),
        "set the AES-GCM nonce length");
  check(EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes_of(key), bytes_of(iv)), "key AES-GCM");
  int written = 0;
  if (!aad.empty()) {
    check(EVP_EncryptUpdate(context.get(), nullptr, &written, bytes_of(aad), static_cast<int>(aad.size())),
          "authenticate the header");
  }
  Sealed sealed;
  // GCM adds no padding, so the ciphertext is as long as the plaintext and the final step writes
  // nothing.
  sealed.ciphertext.assign(plaintext.size(), '\0');
  int length = 0;
  if (!plaintext.empty()) {
    check(EVP_EncryptUpdate(context.get(), bytes_of(sealed.ciphertext), &length, bytes_of(plaintext),
                            static_cast<int>(plaintext.size())),
          "encrypt with AES-GCM");
  }
  int final_length = 0;
  check(EVP_EncryptFinal_ex(context.get(), bytes_of(sealed.ciphertext) + length, &final_length), "finish AES-GCM");
  // The tag can only be read from the context once the final step has run.
  sealed.tag.assign(GCM_TAG_SIZE, '\0');
  check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(GCM_TAG_SIZE), bytes_of(sealed.tag)),
        "read the AES-GCM tag");
  return sealed;
}

// Padding is on by default: 20 bytes of plaintext give 32, and 16 give 32 because a full padding
// block is added; the buffer is then cut to the written length.
std::string cbc_encrypt(std::string_view key, std::string_view iv, std::string_view plaintext) {
  CipherContext context = new_cipher_context();
  check(EVP_EncryptInit_ex(context.get(), aes_cbc(key.size()), nullptr, bytes_of(key), bytes_of(iv)), "start AES-CBC");
  std::string ciphertext(plaintext.size() + CBC_IV_SIZE, '\0');  // PKCS#7 adds at most one block
  int length = 0;
  if (!plaintext.empty()) {
    check(EVP_EncryptUpdate(context.get(), bytes_of(ciphertext), &length, bytes_of(plaintext),
                            static_cast<int>(plaintext.size())),
          "encrypt with AES-CBC");
  }
  int final_length = 0;
  check(EVP_EncryptFinal_ex(context.get(), bytes_of(ciphertext) + length, &final_length), "finish AES-CBC");
  ciphertext.resize(static_cast<std::size_t>(length + final_length));
  return ciphertext;
}

// Takes the whole CBC key, so 32 bytes select SHA-256, whose output is later cut to 16 bytes.
const EVP_MD* cbc_hmac_digest(std::size_t key_size) {
  switch (key_size) {
    case 32: return EVP_sha256();
    case 48: return EVP_sha384();
    case 64: return EVP_sha512();
    default: throw JweError("AES-CBC-HMAC takes a key of 32, 48 or 64 bytes.");
  }
}

// RFC 7518 5.2.2.1: the first half of the key authenticates, the second half encrypts; the
// tag is the first half of HMAC(AAD || IV || ciphertext || AAD length in bits, 64-bit big endian).
Sealed cbc_hmac_seal(std::string_view key, std::string_view iv, std::string_view aad, std::string_view plaintext) {
  // For A256CBC-HS512 the 64-byte key gives a 32-byte MAC key and a 32-byte AES-256 key, and the
  // tag keeps 32 of the 64 HMAC bytes.
  const std::size_t half = key.size() / 2;
  const std::string_view mac_key = key.substr(0, half);
  const std::string_view enc_key = key.substr(half);
  Sealed sealed;
  sealed.ciphertext = cbc_encrypt(enc_key, iv, plaintext);
  std::string signed_bytes;
  signed_bytes.reserve(aad.size() + iv.size() + sealed.ciphertext.size() + 8);
  signed_bytes.append(aad).append(iv).append(sealed.ciphertext);
  // For example, a 50-character encoded header gives 400 bits, appended as six zero bytes, then
  // 0x01 and 0x90.
  const std::uint64_t aad_bits = static_cast<std::uint64_t>(aad.size()) * 8;
  for (int shift = 56; shift >= 0; shift -= 8) signed_bytes.push_back(static_cast<char>((aad_bits >> shift) & 0xff));
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_length = 0;
  if (HMAC(cbc_hmac_digest(key.size()), mac_key.data(), static_cast<int>(mac_key.size()), bytes_of(signed_bytes),
           signed_bytes.size(), mac.data(), &mac_length) == nullptr) {
    throw JweError("OpenSSL failed to compute the HMAC.");
  }
  sealed.tag.assign(reinterpret_cast<const char*>(mac.data()), half);
  return sealed;
}

// RFC 3394 AES key wrap with the default initial value.
std::string aes_key_wrap(std::string_view kek, std::string_view cek) {
  // EVP refuses wrap modes unless this flag is set; no IV is passed, so the default initial value
  // applies. The output is 8 bytes longer than its input, so a 32-byte content key wraps to 40
  // bytes.
  CipherContext context = new_cipher_context();
  EVP_CIPHER_CTX_set_flags(context.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  check(EVP_EncryptInit_ex(context.get(), aes_wrap(kek.size()), nullptr, bytes_of(kek), nullptr), "start AES key wrap");
  std::string wrapped(cek.size() + 8, '\0');
  int length = 0;
  check(EVP_EncryptUpdate(context.get(), bytes_of(wrapped), &length, bytes_of(cek), static_cast<int>(cek.size())),
        "wrap the content key");
  int final_length = 0;
  check(EVP_EncryptFinal_ex(context.get(), bytes_of(wrapped) + length, &final_length), "finish AES key wrap");
  wrapped.resize(static_cast<std::size_t>(length + final_length));
  return wrapped;
}

// Throws for an entry that is absent or not a string, and returns a copy of its text.
std::string text_member(const Json& header, std::string_view name) {
  const auto found = header.find(name);
  if (found == header.end() || !found->is_string()) {
    throw JweError("The JWE header needs a text \"" + std::string(name) + "\" entry.");
  }
  return found->get<std::string>();
}

}  // namespace compact_jwe_detail

std::optional<std::size_t> jwe_content_key_size(std::string_view enc) {
  const auto* row = compact_jwe_detail::find_content_encryption(enc);
  return row ? std::optional<std::size_t>(row->key_size) : std::nullopt;
}

std::optional<std::size_t> jwe_key_wrap_key_size(std::string_view alg) {
  const auto* row = compact_jwe_detail::find_key_wrap(alg);
  return row ? std::optional<std::size_t>(row->key_size) : std::nullopt;
}

std::string encrypt_compact_jwe(const Json& header, std::string_view plaintext, std::string_view key,
                                const RandomBytes& random) {
  using namespace compact_jwe_detail;
  // The header is checked before the key, so a bad header is reported even when the key is also
  // wrong.
  if (!header.is_object()) throw JweError("The JWE header must be a map.");
  const std::string alg = text_member(header, "alg");
  const std::string enc = text_member(header, "enc");
  const ContentEncryption* content = find_content_encryption(enc);
  if (content == nullptr) throw JweError("Unsupported JWE content encryption: " + enc + ".");

  // A copy, so a GCM wrap can add "iv" and "tag" without changing the caller's header.
  Json protected_header = header;
  std::string content_key;
  std::string encrypted_key;
  // Under "dir" encrypted_key stays empty, which leaves the second segment empty.
  if (alg == "dir") {
    if (key.size() != content->key_size) {
      throw JweError(enc + " takes a key of " + std::to_string(content->key_size) + " bytes.");
    }
    content_key = std::string(key);
  } else {
    const KeyWrap* wrap = find_key_wrap(alg);
    if (wrap == nullptr) throw JweError("Unsupported JWE key management: " + alg + ".");
    if (key.size() != wrap->key_size) {
      throw JweError(alg + " takes a key of " + std::to_string(wrap->key_size) + " bytes.");
    }
    // The content key's length comes from "enc", not from the wrap: A128KW with A256GCM takes a
    // 16-byte wrapping key but draws a 32-byte content key.
    content_key = draw(random, content->key_size);
    if (wrap->is_gcm) {
      const std::string wrap_iv = draw(random, GCM_IV_SIZE);
      // Wrapped with no AAD; the ciphertext is the encrypted key, and its IV and tag travel in the
      // protected header.
      Sealed sealed = gcm_seal(key, wrap_iv, {}, content_key);
      encrypted_key = std::move(sealed.ciphertext);
      protected_header["iv"] = base64url(wrap_iv);
      protected_header["tag"] = base64url(sealed.tag);
    } else {
      encrypted_key = aes_key_wrap(key, content_key);
    }
  }

  // Encoded only after the wrap, so any "iv" and "tag" entries are covered by the content tag; the
  // encoded text, not the raw JSON, is the AAD.
  const std::string encoded_header = base64url(pystyle::dumps(protected_header));
  // Drawn after the content key and any wrap IV, so an injected source is asked in that order.
  const std::string iv = draw(random, content->is_gcm ? GCM_IV_SIZE : CBC_IV_SIZE);
  Sealed sealed = content->is_gcm ? gcm_seal(content_key, iv, encoded_header, plaintext)
                                  : cbc_hmac_seal(content_key, iv, encoded_header, plaintext);
  // Only this copy is wiped once it has been used; the caller's key is left as it is.
  OPENSSL_cleanse(content_key.data(), content_key.size());

  // The five segments, joined by dots: header, encrypted key, IV, ciphertext and tag.
  std::string token = encoded_header;
  token += '.';
  token += base64url(encrypted_key);
  token += '.';
  token += base64url(iv);
  token += '.';
  token += base64url(sealed.ciphertext);
  token += '.';
  token += base64url(sealed.tag);
  return token;
}

}  // namespace provider_clients::datasaur
