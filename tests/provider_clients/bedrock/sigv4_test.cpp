// The signer against AWS's published examples and against requests the AWS SDK's own signer
// signed (tests/data/bedrock/generate_sigv4.py wrote them with python3-botocore).
#include "provider_clients/bedrock/sigv4.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "support/test_data.hpp"

namespace {

using provider_clients::bedrock::AwsCredentials;
using Json = nlohmann::ordered_json;

// The session token is set only when the given value is a string, so the default null or a fixture
// null leaves it empty.
AwsCredentials credentials_of(const Json& data, const Json& session_token = nullptr) {
  AwsCredentials credentials{.access_key_id = data["credentials"]["access_key_id"].get<std::string>(),
                             .secret_access_key = vorn_core::SecretString(
                                 data["credentials"]["secret_access_key"].get<std::string>())};
  if (session_token.is_string()) credentials.session_token.emplace(session_token.get<std::string>());
  return credentials;
}

TEST(SigV4, PublishedExamplesGiveTheirAuthorization) {
  // Each case fixes the method, URL, headers, body, region, service and amz_date. The
  // Authorization value is therefore deterministic and is compared in full.
  const Json data = Json::parse(vorn_test::read_test_data("bedrock/sigv4_vectors.json"));
  ASSERT_FALSE(data["cases"].empty());
  for (const auto& example : data["cases"]) {
    SCOPED_TRACE(example["name"].get<std::string>());
    vorn_net::Headers headers;
    for (const auto& [name, value] : example["headers"].items()) headers.add(name, value.get<std::string>());
    const std::string method = example["method"];
    const std::string url = example["url"];
    const std::string body = example["body"];
    const provider_clients::bedrock::SignableRequest request{.method = method, .url = url, .headers = headers,
                                                             .body = body};
    const provider_clients::bedrock::SigningScope scope{.region = example["region"], .service = example["service"]};
    // authorization() takes the timestamp as a string instead of reading the clock.
    EXPECT_EQ(provider_clients::bedrock::authorization(request, credentials_of(data), scope,
                                                       example["amz_date"].get<std::string>()),
              example["authorization"].get<std::string>());
  }
}

// The published derived-key example of the AWS documentation.
TEST(SigV4, SigningKeyMatchesTheDocumentedDerivation) {
  // The key is derived from the secret, the date stamp and the scope's region and service. The
  // expected hex is the documented result for these inputs.
  const auto key = provider_clients::bedrock::signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215",
                                                          {.region = "us-east-1", .service = "iam"});
  std::string hex;
  for (unsigned char c : key) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 0xF];
  }
  EXPECT_EQ(hex, "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SigV4, PostRequestsWithJsonBodiesMatchTheSdkSigner) {
  const Json data = Json::parse(vorn_test::read_test_data("bedrock/sigv4_post_vectors.json"));
  // The three cases were signed by botocore's signer.
  ASSERT_EQ(data["cases"].size(), 3u);
  for (const auto& example : data["cases"]) {
    SCOPED_TRACE(example["name"].get<std::string>());
    // The URL the client builds for the model id is the one the SDK signed.
    const std::string operation = example["url"].get<std::string>().ends_with("/converse") ? "converse" : "converse-stream";
    const std::string url = example["url"];
    // The segment encode_path_label makes from the model id must be the one inside the URL
    // botocore signed.
    EXPECT_NE(url.find("/model/" + provider_clients::bedrock::encode_path_label(example["model_id"].get<std::string>()) +
                       "/" + operation),
              std::string::npos);

    vorn_net::Request request{.method = "POST", .url = url, .body = example["body"].get<std::string>()};
    request.headers.add("Content-Type", example["headers"]["Content-Type"].get<std::string>());
    request.headers.add("Accept", example["headers"]["Accept"].get<std::string>());
    // 2024-05-17T09:30:05Z
    const auto moment = std::chrono::sys_days{std::chrono::year{2024} / 5 / 17} + std::chrono::hours{9} +
                        std::chrono::minutes{30} + std::chrono::seconds{5};
    // sign_request changes the request in place, adding X-Amz-Date and Authorization, and
    // X-Amz-Security-Token when a token is given.
    provider_clients::bedrock::sign_request(request, credentials_of(data, example["session_token"]),
                                            {.region = example["region"], .service = example["service"]}, moment);
    EXPECT_EQ(request.headers.get("X-Amz-Date"), example["headers"]["X-Amz-Date"].get<std::string>());
    EXPECT_EQ(request.headers.get("Authorization"), example["headers"]["Authorization"].get<std::string>());
    if (example["session_token"].is_string()) {
      EXPECT_EQ(request.headers.get("X-Amz-Security-Token"), example["session_token"].get<std::string>());
    } else {
      EXPECT_FALSE(request.headers.contains("X-Amz-Security-Token"));
    }
  }
}

TEST(SigV4, ModelIdsBecomeOnePathSegment) {
  using provider_clients::bedrock::encode_path_label;
  // ':' is percent-encoded, while '.' and '-' are kept.
  EXPECT_EQ(encode_path_label("anthropic.claude-v2:1"), "anthropic.claude-v2%3A1");
  EXPECT_EQ(encode_path_label("arn:aws:bedrock:us-east-1:1:inference-profile/x y"),
            "arn%3Aaws%3Abedrock%3Aus-east-1%3A1%3Ainference-profile%2Fx%20y");
  // Dot-only labels would be resolved away as path steps.
  EXPECT_EQ(encode_path_label(".."), "%2E%2E");
  EXPECT_EQ(encode_path_label("a..b"), "a..b");
  // '?', '#' and '%' are encoded so they cannot start a query, a fragment or an escape.
  EXPECT_EQ(encode_path_label("?#%"), "%3F%23%25");
}

TEST(SigV4, HostHeaderKeepsOnlyANonDefaultPort) {
  using provider_clients::bedrock::host_header;
  EXPECT_EQ(host_header("https://bedrock-runtime.us-east-1.amazonaws.com/model/x"), "bedrock-runtime.us-east-1.amazonaws.com");
  // The default https port 443 is dropped, while port 8123 on http is kept.
  EXPECT_EQ(host_header("https://h.example:443/"), "h.example");
  EXPECT_EQ(host_header("http://127.0.0.1:8123/model"), "127.0.0.1:8123");
}

}  // namespace
