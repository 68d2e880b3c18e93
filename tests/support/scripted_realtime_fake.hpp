#pragma once
// The base of the loopback fakes of the realtime WebSocket interfaces: a FakeServer whose
// WebSocket routes answer the client's JSON messages from a ScriptedSocket, and what the
// client sent.
//
//   class MyLiveFake : public vorn_test::ScriptedRealtimeFake {
//    public:
//     MyLiveFake() : ScriptedRealtimeFake(kind_of_message) {
//       server_.on_websocket("/live", script_.handler(), {greeting});
//     }
//   };
//   fake.on("input", {MyLiveFake::raw_text("not json"), MyLiveFake::close_stream()}, /*nth=*/2);
//   fake.client_frames();                       // the client's text frames as written
//   fake.handshake().header("authorization");   // of the last connection
//
// `TypedEventRealtimeFake` is the base of the interfaces whose events name themselves in
// "type" (OpenAI's and xAI's): it serves "/v1/realtime", greets each connection, answers
// every "session.update" with "session.updated", and reads the client's events by type.

#include <string>
#include <string_view>
#include <vector>

#include "support/fake_server.hpp"
#include "support/scripted_socket.hpp"

namespace vorn_test {

class ScriptedRealtimeFake {
 public:
  ScriptedRealtimeFake(const ScriptedRealtimeFake&) = delete;
  ScriptedRealtimeFake& operator=(const ScriptedRealtimeFake&) = delete;

  FakeServer& server() { return server_; }

  // Answers the nth client message of that kind (counted from 1 over all connections; 0
  // for every one) with these frames.
  void on(std::string kind, std::vector<FakeWsMessage> frames, int nth = 0);

  // The client's text frames as sent.
  std::vector<std::string> client_frames() const;
  // The opening handshake of the last connection.
  RecordedRequest handshake() const;

  // Frames that are not the interface's messages, and the end of the stream.
  static FakeWsMessage raw_text(std::string text);
  static FakeWsMessage binary(std::string bytes);
  static FakeWsMessage close_stream();

 protected:
  explicit ScriptedRealtimeFake(ScriptedSocket::KindOf kind_of);
  ~ScriptedRealtimeFake();

  // The client's text frames, parsed (a frame that is not JSON becomes a string).
  std::vector<Json> parsed_client_frames() const;

  ScriptedSocket script_;
  FakeServer server_;
};

class TypedEventRealtimeFake : public ScriptedRealtimeFake {
 public:
  // "ws://127.0.0.1:<port>/v1/realtime"
  std::string base_url() const;

  // The client's events, parsed (a frame that is not JSON becomes a string), all or of one type.
  std::vector<Json> client_events() const;
  std::vector<Json> client_events(std::string_view type) const;

  // A server event as a text frame.
  static FakeWsMessage event(const Json& event);
  static FakeWsMessage response_done();
  static FakeWsMessage error_event(std::string message);

 protected:
  explicit TypedEventRealtimeFake(const Json& greeting);
  ~TypedEventRealtimeFake();
};

}  // namespace vorn_test
