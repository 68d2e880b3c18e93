// The realtime sessions' reading of server messages (OpenAI and xAI), through a whole
// conversation with a loopback server that sends the input's messages and closes. Byte 0
// is a mode byte: bit 0 picks xAI; bit 1 sends the messages as binary frames. The rest is
// the messages, one per line. Nothing may end the conversation but the close or the
// package's errors.
#include <cstdint>

#include "fuzz_support.hpp"
#include "realtime_fuzz.hpp"
#include "vorn_rizurodez/realtime_session/openai_realtime_session.hpp"
#include "vorn_rizurodez/realtime_session/xai_realtime_session.hpp"

namespace realtime = vorn_rizurodez::realtime_session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn_fuzz::quiet_logs();
  vorn_fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte();
  std::vector<vorn_fuzz::LoopbackServer::Frame> frames;
  std::string_view rest = input.rest();
  while (!rest.empty() && frames.size() < 256) {
    const std::size_t end = rest.find('\n');
    frames.push_back({std::string(rest.substr(0, end)), !(mode & 2)});
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  vorn_fuzz::loopback().set_ws_frames(std::move(frames));
  const std::string url = vorn_fuzz::loopback().ws_url() + "/v1/realtime";
  if (mode & 1) {
    realtime::XAIRealtimeSession session({.model_name = "grok-voice", .api_key = "fuzz-key", .base_url = url});
    vorn_fuzz::expect_package_errors([&] { vorn_fuzz::run(vorn_fuzz::converse(session)); }, "the xAI session");
  } else {
    realtime::OpenAIRealtimeSession session({.model_name = "gpt-realtime", .api_key = "fuzz-key", .base_url = url});
    vorn_fuzz::expect_package_errors([&] { vorn_fuzz::run(vorn_fuzz::converse(session)); }, "the OpenAI session");
  }
  return 0;
}
