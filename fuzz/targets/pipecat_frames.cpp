// The Pipecat session's reading of the agent's protobuf frames, through a whole
// conversation with a loopback agent that sends the input's frames and hangs up. Byte 0 is
// a mode byte: bit 0 clear, the rest is one binary message; set, the rest is a list of
// messages, each a 2-byte big-endian length and its bytes (bit 1 sends each as a text
// message instead). Frames the session cannot use are skipped with a warning; nothing may
// end the conversation but the hang-up or the package's errors.
#include <cstdint>

#include "fuzz_support.hpp"
#include "realtime_fuzz.hpp"
#include "vorn_rizurodez/realtime_session/pipecat_realtime_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn_fuzz::quiet_logs();
  vorn_fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte();
  std::vector<vorn_fuzz::LoopbackServer::Frame> frames;
  std::string_view rest = input.rest();
  if (!(mode & 1)) {
    frames.push_back({std::string(rest), false});
  } else {
    while (rest.size() >= 2 && frames.size() < 64) {
      const std::size_t length = (static_cast<std::uint8_t>(rest[0]) << 8) | static_cast<std::uint8_t>(rest[1]);
      rest.remove_prefix(2);
      const std::string_view frame = rest.substr(0, length);
      rest.remove_prefix(frame.size());
      frames.push_back({std::string(frame), static_cast<bool>(mode & 2)});
    }
  }
  vorn_fuzz::loopback().set_ws_frames(std::move(frames));
  vorn_rizurodez::realtime_session::PipecatRealtimeSession session({.websocket_url = vorn_fuzz::loopback().ws_url() + "/ws"});
  vorn_fuzz::expect_package_errors([&] { vorn_fuzz::run(vorn_fuzz::converse(session)); }, "the Pipecat session");
  return 0;
}
