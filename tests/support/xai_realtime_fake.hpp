#pragma once
// A loopback fake of xAI's realtime WebSocket interface that plays scripted conversations.
//
//   vorn_test::XAIRealtimeFake fake;
//   using Fake = vorn_test::XAIRealtimeFake;
//   fake.on("response.create", {Fake::transcript_delta("Hi"), Fake::audio_delta(pcm), Fake::response_done()});
//   fake.on("input_audio_buffer.append", {Fake::speech_started()}, /*nth=*/1);
//   fake.on("conversation.item.create", {Fake::close_stream()}, /*nth=*/2);
//   ... run a session against fake.base_url() ...
//   fake.client_events("conversation.item.create");      // what the session sent, parsed
//   fake.client_frames();                                 // the same, as written on the wire
//   fake.handshake().header("authorization");             // "Bearer <key>"
//
// The fake greets each connection with "conversation.created" and answers every
// "session.update" with "session.updated"; scripted frames follow the client event that
// triggers them, in the order they were scripted. Frames may be server events, malformed
// text, binary frames or the end of the stream. The scripting is ScriptedSocket's, keyed by
// the client event's "type".

#include <string>
#include <string_view>
#include <vector>

#include "support/fake_server.hpp"
#include "support/scripted_socket.hpp"

namespace vorn_test {

class XAIRealtimeFake {
 public:
  XAIRealtimeFake();
  ~XAIRealtimeFake();
  XAIRealtimeFake(const XAIRealtimeFake&) = delete;
  XAIRealtimeFake& operator=(const XAIRealtimeFake&) = delete;

  // "ws://127.0.0.1:<port>/v1/realtime"
  std::string base_url() const;
  FakeServer& server() { return server_; }

  // Answers the nth client event of that type (counted from 1 over all connections; 0 for
  // every one) with these frames.
  void on(std::string client_event_type, std::vector<FakeWsMessage> frames, int nth = 0);

  // The client's text frames as sent, and parsed (a frame that is not JSON becomes a string).
  std::vector<std::string> client_frames() const;
  std::vector<Json> client_events() const;
  std::vector<Json> client_events(std::string_view type) const;
  // The opening handshake of the last connection.
  RecordedRequest handshake() const;

  // Server events and other frames.
  static FakeWsMessage event(const Json& event);
  static FakeWsMessage audio_delta(std::string_view pcm);         // base64 of the bytes
  static FakeWsMessage audio_delta_payload(Json payload);         // the delta as given
  static FakeWsMessage transcript_delta(std::string text);        // of the spoken reply
  static FakeWsMessage text_delta(std::string text);              // of a text reply
  static FakeWsMessage input_transcript(std::string text);        // the user's finished utterance
  static FakeWsMessage response_done();
  static FakeWsMessage speech_started();
  static FakeWsMessage speech_stopped();
  static FakeWsMessage function_call(std::string name, std::string call_id, Json arguments);  // text as given
  static FakeWsMessage error_event(std::string message);
  static FakeWsMessage raw_text(std::string text);
  static FakeWsMessage binary(std::string bytes);
  static FakeWsMessage close_stream();

 private:
  ScriptedSocket script_;
  FakeServer server_;
};

}  // namespace vorn_test
