#pragma once
// AWS Signature Version 4 for our Bedrock client: the canonical request, the string to
// sign, the derived signing key (HMAC-SHA256 through OpenSSL) and the Authorization header.
//
//   AwsCredentials credentials{.access_key_id = "AKID...", .secret_access_key = SecretString(secret)};
//   vorn_net::Request request = vorn_net::Request::json("POST", url, body);
//   sign_request(request, credentials, {.region = "us-east-1", .service = "bedrock"}, std::chrono::system_clock::now());
//   // request now carries X-Amz-Date, X-Amz-Security-Token (with a session token) and Authorization
//
// Every header of the request is signed (names lower-cased, values trimmed and inner runs
// of spaces collapsed), `Host` is added from the URL when absent. The URL's path must be
// percent-encoded already (as `encode_path_label` does for a model id); the canonical URI
// encodes it once more, as AWS services other than S3 expect. The pieces are public so that
// tests can check each step against AWS's published examples.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "net/headers.hpp"
#include "vorn_core/secret.hpp"

namespace vorn_net {
struct Request;
}

namespace provider_clients::bedrock {

struct AwsCredentials {
  std::string access_key_id;
  vorn_core::SecretString secret_access_key;
  std::optional<vorn_core::SecretString> session_token;
};

struct SigningScope {
  std::string region;
  std::string service;
};

// One request as the signer sees it. `headers` must hold every header that will be sent
// and signed (Host and X-Amz-Date included).
struct SignableRequest {
  std::string_view method;
  std::string_view url;
  const vorn_net::Headers& headers;
  std::string_view body;
};

// "20150830T123600Z" for a moment.
std::string amz_date(std::chrono::system_clock::time_point moment);
// RFC 3986 percent-encoding of every byte but A-Z a-z 0-9 - _ . ~ ; a label made of dots
// only ("." or "..") has its dots encoded too, so it cannot climb out of its path segment.
std::string encode_path_label(std::string_view label);
// The lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
// "host[:port]" of a URL (the port only when it is not the scheme's default).
std::string host_header(std::string_view url);

std::string canonical_request(const SignableRequest& request);
std::string string_to_sign(std::string_view amz_date, const SigningScope& scope, std::string_view canonical_request);
std::array<unsigned char, 32> signing_key(std::string_view secret_access_key, std::string_view date,
                                          const SigningScope& scope);
// The whole Authorization header value for a request whose headers already hold X-Amz-Date.
std::string authorization(const SignableRequest& request, const AwsCredentials& credentials, const SigningScope& scope,
                          std::string_view amz_date);

// Adds Host (when absent), X-Amz-Date, X-Amz-Security-Token (with a session token) and
// Authorization to the request.
void sign_request(vorn_net::Request& request, const AwsCredentials& credentials, const SigningScope& scope,
                  std::chrono::system_clock::time_point now);

}  // namespace provider_clients::bedrock
