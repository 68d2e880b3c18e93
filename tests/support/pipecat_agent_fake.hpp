#pragma once
// A loopback stand-in for a Pipecat agent: a WebSocket endpoint that speaks protobuf
// frames, one per binary message. The frames are written byte by byte here (no generated
// code), so the session's encoder and decoder are checked against an independent one.
//
//   vorn_test::PipecatAgentFake agent({PipecatAgentFake::text_frame("Hello")});  // sent on connect
//   agent.on_audio(1, {PipecatAgentFake::interruption_frame()});    // after the first audio frame
//   agent.on_audio(3, {PipecatAgentFake::close()});                 // then hang up
//   ... PipecatRealtimeSession({.websocket_url = agent.url()}) ...
//   agent.received();   // the binary messages the session sent, as bytes

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace vorn_test {

class PipecatAgentFake {
 public:
  explicit PipecatAgentFake(std::vector<FakeWsMessage> greeting = {});

  std::string url() const { return server_.ws_url("/ws"); }

  // Messages sent after the nth binary message received (counted from 1).
  void on_audio(int nth, std::vector<FakeWsMessage> messages);
  std::vector<std::string> received() const;

  // Frames as the agent's interface encodes them.
  static FakeWsMessage text_frame(const std::string& text);
  static FakeWsMessage transcription_frame(const std::string& text, const std::string& user_id = "user-1");
  static FakeWsMessage message_frame(const std::string& data);
  static FakeWsMessage interruption_frame();
  static FakeWsMessage audio_frame(const std::string& pcm, std::uint32_t sample_rate, std::uint32_t num_channels,
                                   std::optional<std::uint64_t> pts = std::nullopt);
  static FakeWsMessage empty_frame();
  static FakeWsMessage raw(std::string bytes);
  static FakeWsMessage text_message(std::string text);
  static FakeWsMessage close();

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> received;
    std::map<int, std::vector<FakeWsMessage>> replies;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  FakeServer server_;
};

}  // namespace vorn_test
