/*
 * Table tests for redact_url and truncate_text. redact_url keeps only scheme, host, port and path,
 * lower-casing scheme and host. It replaces user info with "***" and drops query, fragment and
 * path parameters. It returns just "***" for text it cannot parse, or when there is no host and
 * the text before an "@" could be credentials. Both functions cut by code points and mark a cut
 * with "...".
 */
#include <gtest/gtest.h>

#include "vorn_rizurodez/schema/_helper.hpp"

namespace vorn_rizurodez::schema {
namespace {

// Expected texts were produced with the host's own URL parser.
TEST(RedactUrl, KeepsSchemeHostPortAndPathOnly) {
  const std::string a29(29, 'a');
  struct Case {
    std::string url;
    std::string expected;
  };
  // A port of 0 or an empty port is dropped. A port that is not a number or is above 65535 makes
  // the whole result "***". Brackets around an IPv6 host are removed in the output.
  const Case cases[] = {
      {"wss://user:pw@host-a:8443/a/b?q=1#frag", "wss://***@host-a:8443/a/b"},
      {"https://:secret@host/x", "https://***@host/x"},
      {"https://@host/x", "https://host/x"},
      {"http://user:pw@/p", "http://***@/p"},
      {"http://host:0/p", "http://host/p"},
      {"http://host:/p", "http://host/p"},
      {"http://host:abc/p", "***"},
      {"http://user:pw@host:70000/p", "***"},
      {"", "***"},
      {"no scheme here", "***"},
      {"//host/path", "***"},
      {"openai/http://h:8000/v1", "***"},
      {"http://[::1/v1", "***"},
      {"http://h/a;b/c;d?x", "http://h/a;b/c"},
      {"HTTPS://Example.COM/Path", "https://example.com/Path"},
      {"http://[::1]:8080/v1", "http://::1:8080/v1"},
      // No host: whatever stands before an "@" may be credentials.
      {"https:user:pass@host/path", "***"},
      {"http:/user:pw@h/x", "***"},
      {"HTTPS:token@host/x?q=1", "***"},
      {"mailto:user:pw@x", "***"},
      {"mailto:someone@example.com", "***"},
      {"https:host/a@b", "***"},
      {"https:host/a;p@q", "https://host/a"},  // the "@" is in the parameters, which are dropped
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"https://example.com/" + a29 + "a", "https://example.com/" + a29 + "a"},               // 50: whole
      {"https://example.com/" + a29 + "aa", "https://example.com/" + a29 + "a..."},           // 51: cut
      {"https://h\u00e9llo.example/\u00fcn\u00ef/" + std::string(60, 'x'),                     // code points
       "https://h\u00e9llo.example/\u00fcn\u00ef/" + std::string(24, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.expected) << c.url;
  EXPECT_EQ(redact_url("wss://user:pw@host-a:8443/a/b?q=1#frag").size(), 25u);
  EXPECT_EQ(redact_url("https://host/abcdef", 10), "https://ho...");
}

TEST(TruncateText, CutsCodePointsAndMarksTheCut) {
  struct Case {
    std::string value;
    std::int64_t max_length;
    std::string expected;
  };
  // A negative limit counts back from the end: "abcdef" with -2 keeps 4 code points, and "ab" with
  // -5 keeps none. "..." appears only when something was cut, which is why "" with limit 0 stays
  // "".
  const Case cases[] = {
      {"abc", 3, "abc"},     {"abcd", 3, "abc..."}, {"", 0, ""},
      {"a", 0, "..."},       {"abcdef", -2, "abcd..."}, {"ab", -5, "..."},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9..."},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_text(c.value, c.max_length), c.expected) << c.value;
}

}  // namespace
}  // namespace vorn_rizurodez::schema
