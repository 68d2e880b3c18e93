#pragma once
// A loopback fake of OpenAI's realtime WebSocket interface that plays scripted
// conversations.
//
//   vorn_test::OpenAIRealtimeFake fake;
//   using Fake = vorn_test::OpenAIRealtimeFake;
//   fake.on("response.create", {Fake::transcript_delta("Hi"), Fake::audio_delta(pcm), Fake::response_done()});
//   fake.on("input_audio_buffer.append", {Fake::speech_started()}, /*nth=*/1);
//   fake.on("input_audio_buffer.append", {Fake::close_stream()}, /*nth=*/3);
//   ... run a session against fake.base_url() ...
//   fake.client_events("conversation.item.create");      // what the session sent, parsed
//   fake.handshake().header("authorization");             // "Bearer <key>"
//
// The fake greets each connection with "session.created" and answers every
// "session.update" with "session.updated"; scripted frames follow the client event that
// triggers them, in the order they were scripted. Frames may be server events, malformed
// text, binary frames or the end of the stream. The scripting is ScriptedSocket's, keyed by
// the client event's "type" (TypedEventRealtimeFake).

#include <string>
#include <string_view>

#include "support/scripted_realtime_fake.hpp"

namespace vorn_test {

class OpenAIRealtimeFake : public TypedEventRealtimeFake {
 public:
  OpenAIRealtimeFake();

  // Server events, besides the shared ones (event, response_done, error_event, raw_text,
  // binary, close_stream).
  static FakeWsMessage audio_delta(std::string_view pcm);           // base64 of the bytes
  static FakeWsMessage audio_delta_payload(std::string payload);    // the delta as given
  static FakeWsMessage transcript_delta(std::string text);
  static FakeWsMessage speech_started();
  static FakeWsMessage function_call(std::string name, std::string call_id, const Json& arguments);
};

}  // namespace vorn_test
