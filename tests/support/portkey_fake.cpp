/*
 * Helpers for a fake Portkey gateway: one builds a stream chunk carrying thinking text, the other
 * pulls the routing headers from a recorded request.
 */
#include "support/portkey_fake.hpp"

#include <algorithm>
#include <cctype>

namespace vorn_test {

Json thinking_block_chunk(const std::string& thinking) {
  return chat_chunk(Json{{"role", "assistant"},
                         {"content", ""},
                         {"content_blocks", Json::array({{{"index", 0}, {"delta", {{"thinking", thinking}}}}})}});
}

Json portkey_headers(const RecordedRequest& request) {
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Names are lower-cased first so matching ignores case. rfind at 0 tests the prefix, and when
    // two names are equal after lowering, the later one wins.
    if (lower.rfind("x-portkey-", 0) == 0 || lower == "authorization") headers[lower] = value;
  }
  return headers;
}

}  // namespace vorn_test
