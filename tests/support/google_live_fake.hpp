#pragma once
// A loopback fake of Google's Gemini Live WebSocket interface (BidiGenerateContent) that
// plays scripted conversations, for Gen AI and Vertex AI paths alike.
//
//   vorn_test::GoogleLiveFake fake;
//   using Live = vorn_test::GoogleLiveFake;
//   fake.on("realtimeInput", {Live::output_transcript("Hi"), Live::model_audio(pcm), Live::turn_complete()}, 1);
//   fake.on("realtimeInput", {Live::resumption("handle-1"), Live::go_away("10s")}, 2);
//   fake.on("toolResponse", {Live::close_stream()});
//   ... run a session with .base_url = fake.base_url() ...
//   fake.client_messages("setup");                 // what the sessions sent, parsed, per kind
//   fake.handshake().header("x-goog-api-key");
//
// A client message's kind is its one top-level key ("setup", "realtimeInput",
// "toolResponse", ...). Every "setup" is answered with "setupComplete" (a fake made with
// `answer_setup` false leaves that to the test's own script); scripted frames follow the message that
// triggers them, counted over all connections. Server messages go out as binary frames, as
// the service sends them; `raw_text` and `binary` send anything else.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/scripted_realtime_fake.hpp"

namespace vorn_test {

class GoogleLiveFake : public ScriptedRealtimeFake {
 public:
  explicit GoogleLiveFake(bool answer_setup = true);

  // "ws://127.0.0.1:<port>": the session appends the interface's path.
  std::string base_url() const;

  // The client's messages, parsed; of one kind, the value under the kind's key.
  std::vector<Json> client_messages() const;
  std::vector<Json> client_messages(std::string_view kind) const;
  std::size_t connections() const { return server_.accepted_connections(); }

  // Server messages, besides raw_text, binary and close_stream.
  static FakeWsMessage message(const Json& message);  // as a binary frame
  static FakeWsMessage server_content(Json content);
  static FakeWsMessage model_audio(std::string_view pcm);   // one inline-data part, base64
  static FakeWsMessage input_transcript(std::string text, bool finished = false);
  static FakeWsMessage output_transcript(std::string text, bool finished = false);
  static FakeWsMessage interrupted();
  static FakeWsMessage generation_complete();
  static FakeWsMessage turn_complete();
  // {"toolCall": {"functionCalls": calls}}, each call {"id", "name", "args"} as given.
  static FakeWsMessage tool_call(Json function_calls);
  static FakeWsMessage resumption(Json handle, bool resumable = true);
  static FakeWsMessage go_away(std::string time_left);
};

}  // namespace vorn_test
