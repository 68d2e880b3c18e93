#pragma once
// The Chat Completions replies of the benchmark server, byte for byte those of
// bench/peers/fake_server.mjs: a completion of 2,048 bytes, and a stream of `delta_events`
// content chunks between the role chunk and the finish and usage chunks, one SSE block per
// entry, ended by "data: [DONE]".

#include <cstddef>
#include <string>
#include <vector>

namespace vorn_bench {

inline constexpr std::size_t kChatPlainReplyBytes = 2048;
inline constexpr std::size_t kChatStreamDeltaEvents = 2000;

std::string chat_plain_reply_body();
std::vector<std::string> chat_stream_reply_blocks(std::size_t delta_events = kChatStreamDeltaEvents);
std::string chat_plain_reply_text();
std::string chat_stream_reply_text(std::size_t delta_events = kChatStreamDeltaEvents);

}  // namespace vorn_bench
