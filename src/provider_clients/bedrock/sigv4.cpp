/*
 * Builds AWS Signature Version 4 headers for an outgoing request. sign_request adds Host,
 * X-Amz-Date and an optional session token, then passes a view of the request to authorization.
 * authorization chains canonical_request, string_to_sign and signing_key, then HMACs the string to
 * sign with the derived key. The helpers in sigv4_detail supply the shared pieces:
 * percent-encoding, header and query canonicalisation, and SHA-256 and HMAC built on one OpenSSL
 * digest that is fetched once and reused.
 */
#include "provider_clients/bedrock/sigv4.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <openssl/evp.h>

#include "net/http_client.hpp"

namespace provider_clients::bedrock {

namespace sigv4_detail {

// Lower-case hex is used for digests and signatures and upper-case hex for %XX escapes; both end
// up in the signed text, so each must match byte for byte.
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// This is the RFC 3986 unreserved set; uri_encode percent-encodes every other byte, including
// every byte of 0x80 and above.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Writes one byte as %XX from its high and low nibbles, so ':' (0x3A) becomes "%3A".
void append_encoded(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHexDigits[c >> 4]);
  out.push_back(kUpperHexDigits[c & 0xF]);
}

// URI-encoding of the signing rules: unreserved bytes stay, everything else is %XX;
// `keep_slash` keeps "/" for whole paths.
std::string uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size() + 16);
  for (unsigned char c : text) {
    // With keep_slash, '/' passes through but '%' does not, so an already-escaped path like
    // "/m%3A1" comes out as "/m%253A1".
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      append_encoded(out, c);
    }
  }
  return out;
}

// Returns the value of one hex digit in either case, or -1 so that callers can reject a malformed
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %XX escapes into bytes and copies a '%' not followed by two hex digits unchanged;
// canonical_query runs this before uri_encode, so a lower-case escape such as "%3a" is re-encoded
// as "%3A".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Writes two lower-case hex digits per byte, high nibble first, so a 32-byte digest gives 64
// characters.
std::string to_hex(const unsigned char* bytes, std::size_t size) {
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
  }
  return out;
}

// SHA-256 through a digest fetched once: OpenSSL 3's one-shot helpers look the algorithm
// up on every call, which cost more than the hashing of a request.
const EVP_MD* sha256_digest() {
  // The static is initialised once, thread-safely, on first use; if the fetch fails, the null
  // stays cached and every later call throws.
  static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (digest == nullptr) throw std::runtime_error("SHA-256 is not available from OpenSSL");
  return digest;
}

// Owns one EVP_MD_CTX for a single SHA-256 computation; copying is deleted so that only this
// object frees the context.
struct DigestContext {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  DigestContext() {
    // A destructor does not run when its constructor throws, so the context is freed here before
    // the throw; a null context also fails here, before any digest call can use it.
    if (context == nullptr || EVP_DigestInit_ex2(context, sha256_digest(), nullptr) != 1) {
      EVP_MD_CTX_free(context);
      throw std::runtime_error("SHA-256 could not start");
    }
  }
  ~DigestContext() { EVP_MD_CTX_free(context); }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 failed");
  }
  // Call this once per context, because the context is not re-initialised afterwards; this is why
  // hmac uses a fresh DigestContext for the inner hash and another for the outer one.
  std::array<unsigned char, 32> finish() {
    std::array<unsigned char, 32> out{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context, out.data(), &size) != 1) throw std::runtime_error("SHA-256 failed");
    return out;
  }
};

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  DigestContext digest;
  digest.update(bytes);
  return digest.finish();
}

// Declared ahead so that hmac can view its hashed key and inner hash as bytes; the view borrows
// the array, so the array must outlive it.
std::string_view as_view(const std::array<unsigned char, 32>& bytes);

// HMAC-SHA256 (RFC 2104) over the fetched digest.
std::array<unsigned char, 32> hmac(std::string_view key, std::string_view data) {
  constexpr std::size_t kBlock = 64;
  std::array<unsigned char, 32> hashed_key{};
  // A key longer than the 64-byte SHA-256 block is replaced by its 32-byte hash. A shorter key,
  // such as "AWS4" plus a 40-character secret (44 bytes), is used as is and zero-padded below.
  if (key.size() > kBlock) {
    hashed_key = sha256(key);
    key = as_view(hashed_key);
  }
  std::array<char, kBlock> inner_pad{};
  std::array<char, kBlock> outer_pad{};
  for (std::size_t i = 0; i < kBlock; ++i) {
    const char byte = i < key.size() ? key[i] : 0;
    inner_pad[i] = static_cast<char>(byte ^ 0x36);
    outer_pad[i] = static_cast<char>(byte ^ 0x5c);
  }
  // Computes H(outer_pad || H(inner_pad || data)); the inner hash must finish before the outer
  // hash can take it.
  DigestContext inner;
  inner.update(std::string_view(inner_pad.data(), kBlock));
  inner.update(data);
  const auto inner_hash = inner.finish();
  DigestContext outer;
  outer.update(std::string_view(outer_pad.data(), kBlock));
  outer.update(as_view(inner_hash));
  return outer.finish();
}

std::string_view as_view(const std::array<unsigned char, 32>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Trims the value and collapses inner runs of spaces to one, as the canonical headers want.
std::string canonical_header_value(std::string_view value) {
  // Only space and tab count as blanks. A pending space is written only before a later non-blank
  // character and only once output exists, so leading and trailing blanks vanish: "  a \t b  "
  // becomes "a b".
  std::string out;
  out.reserve(value.size());
  bool in_space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out.push_back(' ');
    in_space = false;
    out.push_back(c);
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda goes through unsigned char because std::tolower is undefined for negative char
  // values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Sorted (name, joined value) pairs of the headers to sign.
std::vector<std::pair<std::string, std::string>> canonical_headers(const vorn_net::Headers& headers) {
  // Names are compared after lower-casing, so "X-A" and "x-a" merge, with their values joined by
  // commas in the headers' iteration order: "1" then "2" gives "1,2".
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : headers) {
    std::string key = lower(name);
    std::string text = canonical_header_value(value);
    auto found = std::find_if(fields.begin(), fields.end(), [&key](const auto& field) { return field.first == key; });
    if (found != fields.end()) {
      found->second += "," + text;
    } else {
      fields.emplace_back(std::move(key), std::move(text));
    }
  }
  // After merging, names are unique, so the pair sort orders by name alone, byte-wise; this order
  // fixes both the canonical header lines and the SignedHeaders list.
  std::sort(fields.begin(), fields.end());
  return fields;
}

std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Splits on '&' until nothing is left; a trailing '&' or a "&&" yields empty parts, which are
  // skipped.
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    // A part without '=' keeps an empty value, so "flag" signs as "flag="; both key and value are
    // decoded and then re-encoded with '/' escaped.
    std::string key = uri_encode(percent_decode(part.substr(0, eq)), false);
    std::string value = eq == std::string_view::npos ? std::string() : uri_encode(percent_decode(part.substr(eq + 1)), false);
    pairs.emplace_back(std::move(key), std::move(value));
  }
  // Sorting the pairs orders them by encoded key, then by value when a key repeats: "b=2&a=1&a=0"
  // becomes "a=0&a=1&b=2".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += key;
    out.push_back('=');
    out += value;
  }
  return out;
}

}  // namespace sigv4_detail

using namespace sigv4_detail;

std::string amz_date(std::chrono::system_clock::time_point moment) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm utc{};
  // gmtime_r gives UTC, so the stamp ends in 'Z' whatever the local zone. The result has 16
  // characters, and its first 8 are the date that later steps cut out with substr(0, 8).
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::string encode_path_label(std::string_view label) {
  // uri_encode keeps '.' as unreserved, so a label made only of dots is escaped here instead: ".."
  // gives "%2E%2E"; an empty label skips this branch and encodes to an empty string.
  if (!label.empty() && label.find_first_not_of('.') == std::string_view::npos) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) out += "%2E";
    return out;
  }
  // Without keep_slash, a '/' in the label becomes "%2F", so one label stays one path segment;
  // "m:1" gives "m%3A1".
  return uri_encode(label, false);
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return to_hex(digest.data(), digest.size());
}

std::string host_header(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw std::invalid_argument("the URL to sign is not a valid URI");
  std::string host(parsed->encoded_host());
  if (parsed->has_port()) {
    const bool is_default = (parsed->scheme() == "https" && parsed->port() == "443") ||
                            (parsed->scheme() == "http" && parsed->port() == "80");
    if (!is_default) host += ":" + std::string(parsed->port());
  }
  return host;
}

std::string canonical_request(const SignableRequest& request) {
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed) throw std::invalid_argument("the URL to sign is not a valid URI");
  std::string_view path = parsed->encoded_path();
  std::string out;
  out.reserve(256 + request.body.size() / 64);
  out.append(request.method).push_back('\n');
  out += path.empty() ? std::string("/") : uri_encode(path, true);
  out.push_back('\n');
  out += canonical_query(parsed->encoded_query());
  out.push_back('\n');
  const auto fields = canonical_headers(request.headers);
  // Each header is written as a name:value line, and the names are gathered into the
  // semicolon-separated list that follows the blank line.
  std::string signed_names;
  for (const auto& [name, value] : fields) {
    out += name;
    out.push_back(':');
    out += value;
    out.push_back('\n');
    if (!signed_names.empty()) signed_names.push_back(';');
    signed_names += name;
  }
  // The last header line already ends in '\n', so this second one leaves the blank line that
  // separates the header block from the signed names.
  out.push_back('\n');
  out += signed_names;
  out.push_back('\n');
  // The body's hash is signed as the payload hash, so the body must be exactly the bytes that will
  // be sent.
  out += sha256_hex(request.body);
  return out;
}

std::string string_to_sign(std::string_view amz_date, const SigningScope& scope, std::string_view canonical_request) {
  std::string out(kAlgorithm);
  out.push_back('\n');
  out.append(amz_date).push_back('\n');
  // Writes the credential scope: the stamp's 8-character date, region, service and the fixed
  // terminator; authorization writes the same scope into the Credential field.
  out.append(amz_date.substr(0, 8)).append("/").append(scope.region).append("/").append(scope.service);
  out.append("/aws4_request\n");
  out += sha256_hex(canonical_request);
  return out;
}

std::array<unsigned char, 32> signing_key(std::string_view secret_access_key, std::string_view date,
                                          const SigningScope& scope) {
  // Each step's 32-byte MAC keys the next one: "AWS4" plus the secret keys the date, then come
  // region, service and the literal "aws4_request". Only the date part enters the key, so every
  // request with the same date and scope gets the same key.
  const std::string seed = "AWS4" + std::string(secret_access_key);
  const auto date_key = hmac(seed, date);
  const auto region_key = hmac(as_view(date_key), scope.region);
  const auto service_key = hmac(as_view(region_key), scope.service);
  return hmac(as_view(service_key), "aws4_request");
}

std::string authorization(const SignableRequest& request, const AwsCredentials& credentials, const SigningScope& scope,
                          std::string_view amz_date) {
  // canonical_request is built once here; string_to_sign hashes it, and the hex of the HMAC over
  // that string becomes the Signature.
  const std::string canonical = canonical_request(request);
  const std::string to_sign = string_to_sign(amz_date, scope, canonical);
  const auto key = signing_key(credentials.secret_access_key.get_secret_value(), amz_date.substr(0, 8), scope);
  const auto signature = hmac(as_view(key), to_sign);
  std::string signed_names;
  // canonical_headers runs again on the same headers, so it yields the same sorted names that
  // canonical_request signed.
  for (const auto& [name, value] : canonical_headers(request.headers)) {
    if (!signed_names.empty()) signed_names.push_back(';');
    signed_names += name;
  }
  std::string out(kAlgorithm);
  // The result looks like "AWS4-HMAC-SHA256 Credential=<key
  // id>/<date>/<region>/<service>/aws4_request, SignedHeaders=a;b, Signature=<64 hex>".
  out.append(" Credential=").append(credentials.access_key_id).push_back('/');
  out.append(amz_date.substr(0, 8)).append("/").append(scope.region).append("/").append(scope.service);
  out.append("/aws4_request, SignedHeaders=").append(signed_names).append(", Signature=");
  out += to_hex(signature.data(), signature.size());
  return out;
}

void sign_request(vorn_net::Request& request, const AwsCredentials& credentials, const SigningScope& scope,
                  std::chrono::system_clock::time_point now) {
  // Host, date and token are set before the snapshot below, so they are among the signed headers.
  if (!request.headers.contains("Host")) request.headers.set("Host", host_header(request.url));
  const std::string date = amz_date(now);
  request.headers.set("X-Amz-Date", date);
  if (credentials.session_token) request.headers.set("X-Amz-Security-Token", credentials.session_token->get_secret_value());
  // Any Authorization from an earlier signing is removed so that it is not itself signed into the
  // new signature.
  request.headers.erase("Authorization");
  // SignableRequest only views the request's strings and refers to its headers, so they must not
  // change until authorization returns; Authorization is set only after that argument has been
  // computed.
  const SignableRequest signable{.method = request.method, .url = request.url, .headers = request.headers,
                                 .body = request.body};
  request.headers.set("Authorization", authorization(signable, credentials, scope, date));
}

}  // namespace provider_clients::bedrock
