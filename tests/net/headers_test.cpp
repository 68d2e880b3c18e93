#include <gtest/gtest.h>

#include "net/errors.hpp"
#include "net/headers.hpp"

namespace {

using vorn_net::Headers;

TEST(Headers, NamesCompareWithoutCaseAndRepeatsAreKept) {
  Headers headers{{"Content-Type", "application/json"}, {"Set-Cookie", "a=1"}};
  headers.add("set-cookie", "b=2");
  EXPECT_EQ(headers.get("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(headers.get("missing"), std::nullopt);
  EXPECT_EQ(headers.size(), 3u);
  headers.set("SET-COOKIE", "c=3");
  EXPECT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.get("set-cookie"), "c=3");
}

TEST(Headers, SensitiveNamesAreRecognised) {
  for (const char* name : {"Authorization", "proxy-authorization", "X-Api-Key", "api-key", "x-goog-api-key", "Cookie",
                           "Set-Cookie", "X-Auth-Token", "x-amz-security-token", "X-Client-Secret", "OCP-APIM-SUBSCRIPTION-KEY"}) {
    EXPECT_TRUE(vorn_net::is_sensitive_header(name)) << name;
  }
  for (const char* name : {"Content-Type", "anthropic-version", "Retry-After", "x-request-id", "User-Agent"}) {
    EXPECT_FALSE(vorn_net::is_sensitive_header(name)) << name;
  }
}

TEST(Headers, RedactedCopiesAndJsonHideCredentialsOnly) {
  Headers headers{{"Authorization", "Bearer sk-1"}, {"x-goog-api-key", "g"}, {"Link", "a"}, {"link", "b"}};
  auto redacted = headers.redacted();
  EXPECT_EQ(redacted.get("authorization"), vorn_net::kRedacted);
  EXPECT_EQ(redacted.get("x-goog-api-key"), vorn_net::kRedacted);
  EXPECT_EQ(redacted.get("link"), "a");
  EXPECT_EQ(headers.to_json().dump(),
            R"({"Authorization":"[redacted]","x-goog-api-key":"[redacted]","Link":"a","link":"b"})");
}

TEST(RedactUrl, DropsUserInfoAndCredentialQueryValues) {
  struct Case {
    const char* url;
    const char* shown;
  };
  for (const auto& [url, shown] : std::vector<Case>{
           {"https://api.test/v1/models", "https://api.test/v1/models"},
           {"https://user:pass@api.test/x", "https://api.test/x"},
           {"https://api.test/x?key=AIza123&alt=sse", "https://api.test/x?key=%5Bredacted%5D&alt=sse"},
           {"https://s3.test/o?X-Amz-Signature=abc&X-Amz-Credential=c&part=1",
            "https://s3.test/o?X-Amz-Signature=%5Bredacted%5D&X-Amz-Credential=%5Bredacted%5D&part=1"},
           {"wss://rt.test/ws?access_token=t", "wss://rt.test/ws?access_token=%5Bredacted%5D"},
           {"not a url at all \x01", "[unparsable url]"},
           // no authority: credentials would stay in the path
           {"https:user:pass@host/path", "[redacted url]"},
           {"http:/user:pw@h/x?key=k", "[redacted url]"},
           {"mailto:user:pw@x", "[redacted url]"},
           {"http://user:pw@/p", "http:///p"},
           {"https:host/path", "https:host/path"},
       }) {
    EXPECT_EQ(vorn_net::redact_url(url), shown) << url;
  }
}

TEST(TransportError, KeepsKindStatusAndRedactsWhatItShows) {
  vorn_net::TransportError error(vorn_net::FailureKind::http_status, "HTTP status 401", "https://u:p@api.test/x?api_key=k",
                                 401, {{"WWW-Authenticate", "Bearer"}, {"Set-Cookie", "s=secret"}}, "{\"error\":1}");
  EXPECT_EQ(error.url(), "https://api.test/x?api_key=%5Bredacted%5D");
  EXPECT_EQ(error.debug_info().dump(),
            R"({"kind":"http_status","url":"https://api.test/x?api_key=%5Bredacted%5D","status":401,)"
            R"("headers":{"WWW-Authenticate":"Bearer","Set-Cookie":"[redacted]"}})");
  EXPECT_EQ(error.body(), "{\"error\":1}");
  EXPECT_FALSE(error.is_timeout());
  EXPECT_TRUE(vorn_net::TransportError(vorn_net::FailureKind::read_timeout, "t").is_timeout());
}

}  // namespace
