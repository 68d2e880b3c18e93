#pragma once
// The replies of the benchmark server, byte for byte those of bench/peers/fake_server.mjs:
// a Response object of 2,048 bytes, and a stream of `delta_events` text deltas between the
// opening and closing events, one SSE block per entry.

#include <cstddef>
#include <string>
#include <vector>

namespace vorn_bench {

inline constexpr std::size_t kPlainReplyBytes = 2048;
inline constexpr std::size_t kStreamDeltaEvents = 2000;

std::string plain_reply_body();
std::vector<std::string> stream_reply_blocks(std::size_t delta_events = kStreamDeltaEvents);
// The text that the plain reply and the stream carry.
std::string plain_reply_text();
std::string stream_reply_text(std::size_t delta_events = kStreamDeltaEvents);

}  // namespace vorn_bench
