#pragma once
// The skeleton of a realtime session that talks JSON with a provider over one WebSocket
// (beta). A provider fills in its own parts; the skeleton owns the rest.
//
//   class MyOrchestrator : public WebSocketRealtimeOrchestrator {
//     RealtimeSocket& _socket() override;                                  // the link
//     awaitable<void> _send_input(const RealtimeEvent& event) override;   // text, audio, image
//     std::optional<Json> _read_server_message(const vorn_net::WebSocketMessage&) override;
//     awaitable<void> _process_model_output(const std::string& type, const Json& message) override;
//   };
//   class MySession : public WebSocketRealtimeSession {
//     Endpoint _endpoint() const override;                                 // address and headers
//     awaitable<std::shared_ptr<RealtimeOrchestrator>> _open_conversation(socket, parts) override;
//   };
//
// The session (`_start`): logs "Starting '<class>' with model: '<model>'.", connects, and
// runs the connection's task group: the socket's one writer, the provider's opening
// messages and its orchestrator. Whatever ends the conversation, the socket is closed (also
// when the caller was cancelled); a cancellation, which is the conversation's normal end,
// logs "Conversation ended successfully." before it leaves `start`.
//
// The orchestrator: the sender takes each input event off the queue and hands the user's
// text, audio and images to `_send_input` (activity events are signals between streamers
// and session: a termination ends the conversation, the others are not sent). The receiver
// reads the server's messages (`_read_server_message` turns one into a JSON object, or
// skips it with its own warning), hands each to `_process_model_output` with its text
// "type" ("" when it has none), and puts a termination event on the input queue however
// the stream ends. `_run_tool_call` is the round of one tool call: announced, run, and
// answered with its result or the generic error result.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/headers.hpp"
#include "vorn_core/secret.hpp"
#include "vorn_rizurodez/realtime_session/realtime_orchestrator.hpp"
#include "vorn_rizurodez/realtime_session/realtime_session.hpp"
#include "vorn_rizurodez/schema/tool_call.hpp"

namespace vorn_core {
class Tool;
}
namespace vorn_net {
struct WebSocketMessage;
}

namespace vorn_rizurodez::realtime_session {

class RealtimeSocket;
using Json = nlohmann::ordered_json;

// A function call of the model, kept until it runs.
struct RealtimeToolCall {
  schema::ToolCall call;
  // Set when the arguments cannot be used (not text, or not a mapping): the call then gets
  // an error result without running.
  std::optional<std::string> bad_arguments;
};

class WebSocketRealtimeOrchestrator : public RealtimeOrchestrator {
 public:
  explicit WebSocketRealtimeOrchestrator(Parts parts);

  // Bytes of a base64 audio payload; empty (with the warning "Unable to decode audio
  // payload." when it was not empty) when it is not strict standard base64.
  std::string _decode_audio(const Json& encoded_audio) const;

  // Set by the sender when it ends the conversation (a termination event, or the input
  // queue closed): the conversation's own end.
  bool conversation_ended() const noexcept { return conversation_ended_; }

 protected:
  boost::asio::awaitable<void> _send_model_input() override;
  boost::asio::awaitable<void> _receive_model_output() override;

  // The provider's WebSocket of this connection.
  virtual RealtimeSocket& _socket() = 0;
  // Sends one input event of the user (text, audio or image) to the model.
  virtual boost::asio::awaitable<void> _send_input(const RealtimeEvent& event) = 0;
  // The JSON object of a server message, or nothing (after the provider's warning) to skip it.
  virtual std::optional<Json> _read_server_message(const vorn_net::WebSocketMessage& message) = 0;
  // Acts on one server message by its "type"; none here.
  virtual boost::asio::awaitable<void> _process_model_output(const std::string& event_type, const Json& message);

  // The next server message `_read_server_message` keeps; nothing once the stream ended.
  boost::asio::awaitable<std::optional<Json>> _next_server_message();

  // One tool call's round: a "tool_call" activity event with `announcement` as its
  // metadata, the call of `tool` with the call's arguments, and the result: {"output": what
  // the tool returned}, or {"error": "Tool '<name>' execution failed"} when the arguments
  // are bad, `tool` is null, the tool fails or its result has no JSON form (the cause is
  // logged here only, as "Error executing tool '<name>'\n<cause>"). A cancellation leaves.
  boost::asio::awaitable<Json> _run_tool_call(const vorn_core::Tool* tool, const RealtimeToolCall& pending,
                                              Json announcement);

 private:
  bool conversation_ended_ = false;
};

class WebSocketRealtimeSession : public BaseRealtimeSession {
 public:
  std::string model_name;
  vorn_core::SecretString api_key;
  Json config;
  std::string base_url;
  std::size_t max_message_bytes;

 protected:
  // Logs the beta notice of `class_name`.
  WebSocketRealtimeSession(std::string class_name, std::optional<vorn_core::RetryConfig> retry_config,
                           std::string base_url, std::size_t max_message_bytes);

  // Sets `api_key` from `given`, else from the environment variable `variable`; a
  // RizurodezValueError when neither holds one.
  void _set_api_key(const std::optional<std::string>& given, const char* variable);

  struct Endpoint {
    std::string url;
    vorn_net::Headers headers;  // of the opening handshake
  };
  virtual Endpoint _endpoint() const = 0;
  // Runs in the connection's task group once the writer runs: sends the provider's opening
  // messages and makes the orchestrator of the connection.
  virtual boost::asio::awaitable<std::shared_ptr<RealtimeOrchestrator>> _open_conversation(
      std::shared_ptr<RealtimeSocket> socket, RealtimeOrchestrator::Parts parts) = 0;

  boost::asio::awaitable<void> _start(const InputStreamers& input_streamers, const OutputStreamers& output_streamers,
                                      std::shared_ptr<RealtimeState> state) override;

 private:
  std::string class_name_;
};

// The endpoint URL for a model: the base URL with "model" set in its query (escaped).
std::string realtime_model_url(const std::string& base_url, const std::string& model);

// A server message (text or binary) as a JSON object, read the way the interfaces' peers
// read JSON; nothing when it is not JSON or not an object. For messages holding a long
// base64 string this reader is several times cheaper than the general parser (see
// docs/PERFORMANCE.md).
std::optional<Json> parse_json_object_message(std::string_view message);

}  // namespace vorn_rizurodez::realtime_session
