#pragma once
// A live conversation with an xAI voice model (beta), as JSON events over xAI's realtime
// WebSocket interface.
//
//   XAIRealtimeSession session({.model_name = "grok-voice-think-fast-1.0",   // key from XAI_API_KEY
//                               .tools = {weather},
//                               .config = Json{{"voice", "ara"}}});
//   co_await session.start({microphone, keyboard}, {speaker});
//
// Each connection starts with a "session.update" carrying `config`. Typed text goes to the
// model as a user message followed by a request for a response; audio chunks (16 kHz PCM,
// as the session configuration declares them) are appended to the server's input buffer as
// they come, and the server's voice detection decides when to answer. The model's speech
// arrives as output audio events, its transcript and text replies as output text events,
// the user's transcribed speech as input text events, and each finished response as a
// text-complete activity event.
//
// When the server reports that the user started speaking, the session sets the shared
// interruption flag (the output dispatcher then drops model output) and asks the server to
// cancel its response; the flag is cleared when the user stops speaking.
//
// Tool calls of one response run once the response is done, one after another, by a tool
// executor that exists when the session has tools. Each local call is announced by a
// "tool_call" activity event and its end by "tool_call_complete"; its result (or the error
// result of a failing call) goes back to the model, and one "response.create" follows the
// batch. Calls of tools the session does not hold are the server's own and are skipped.
//
// The conversation ends by a cancellation (operation_aborted) that leaves `start`, after
// "Conversation ended successfully." is logged: a termination activity event on the input
// queue, the end of the server's stream, or a cancellation of the caller.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_core/async.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/realtime_session/websocket_realtime_session.hpp"

namespace vorn_rizurodez::realtime_session {

class RealtimeSocket;
using Json = nlohmann::ordered_json;

namespace xai_realtime {

// Keys of the exchange; code names them through these holders.
struct Key {
  static constexpr const char* ARGUMENTS = "arguments";
  static constexpr const char* AUDIO = "audio";
  static constexpr const char* AUTHORIZATION = "Authorization";
  static constexpr const char* BEARER = "Bearer ";
  static constexpr const char* CALL_ID = "call_id";
  static constexpr const char* CONTENT = "content";
  static constexpr const char* CONVERSATION_ITEM = "conversation.item";
  static constexpr const char* DELTA = "delta";
  static constexpr const char* DESCRIPTION = "description";
  static constexpr const char* EVENT_ID = "event_id";
  static constexpr const char* FORMAT = "format";
  static constexpr const char* FUNCTION = "function";
  static constexpr const char* FUNCTION_CALL_OUTPUT = "function_call_output";
  static constexpr const char* ID = "id";
  static constexpr const char* INPUT = "input";
  static constexpr const char* INPUT_AUDIO_BUFFER = "input_audio_buffer";
  static constexpr const char* INSTRUCTIONS = "instructions";
  static constexpr const char* ITEM = "item";
  static constexpr const char* MODEL = "model";
  static constexpr const char* NAME = "name";
  static constexpr const char* OUTPUT = "output";
  static constexpr const char* PARAMETERS = "parameters";
  static constexpr const char* RATE = "rate";
  static constexpr const char* RESPONSE = "response";
  static constexpr const char* RESPONSE_CANCEL = "response.cancel";
  static constexpr const char* RESPONSE_CREATE = "response.create";
  static constexpr const char* ROLE = "role";
  static constexpr const char* SESSION = "session";
  static constexpr const char* SERVER_VAD = "server_vad";
  static constexpr const char* TEXT = "text";
  static constexpr const char* TOOLS = "tools";
  static constexpr const char* TURN_DETECTION = "turn_detection";
  static constexpr const char* TYPE = "type";
  static constexpr const char* USER = "user";
  static constexpr const char* VOICE = "voice";
  static constexpr const char* XAI_API_KEY = "XAI_API_KEY";
};

struct InputType {
  static constexpr const char* CONVERSATION_ITEM_CREATE = "conversation.item.create";
  static constexpr const char* INPUT_AUDIO = "input_audio";
  static constexpr const char* INPUT_TEXT = "input_text";
  static constexpr const char* MESSAGE = "message";
};

struct OutputType {
  static constexpr const char* FUNCTION_CALL_OUTPUT = "function_call_output";
  static constexpr const char* MESSAGE = "message";
  static constexpr const char* TRANSCRIPT = "transcript";
};

// Event types of the exchange: the server events the receiver acts on, the client's
// session update, and server events that are read and dropped.
struct EventType {
  static constexpr const char* CONVERSATION_CREATED = "conversation.created";
  static constexpr const char* CONVERSATION_ITEM_ADDED = "conversation.item.added";
  static constexpr const char* CONVERSATION_ITEM_DELETED = "conversation.item.deleted";
  static constexpr const char* CONVERSATION_ITEM_TRANSCRIPTION_COMPLETED =
      "conversation.item.input_audio_transcription.completed";
  static constexpr const char* ERROR = "error";
  static constexpr const char* INPUT_AUDIO_BUFFER_CLEARED = "input_audio_buffer.cleared";
  static constexpr const char* INPUT_AUDIO_BUFFER_COMMITTED = "input_audio_buffer.committed";
  static constexpr const char* INPUT_AUDIO_BUFFER_SPEECH_STARTED = "input_audio_buffer.speech_started";
  static constexpr const char* INPUT_AUDIO_BUFFER_SPEECH_STOPPED = "input_audio_buffer.speech_stopped";
  static constexpr const char* RESPONSE_CONTENT_PART_ADDED = "response.content_part.added";
  static constexpr const char* RESPONSE_CONTENT_PART_DONE = "response.content_part.done";
  static constexpr const char* RESPONSE_CREATED = "response.created";
  static constexpr const char* RESPONSE_DONE = "response.done";
  static constexpr const char* RESPONSE_FUNCTION_CALL_ARGUMENTS_DELTA = "response.function_call_arguments.delta";
  static constexpr const char* RESPONSE_FUNCTION_CALL_ARGUMENTS_DONE = "response.function_call_arguments.done";
  static constexpr const char* RESPONSE_OUTPUT_AUDIO_DELTA = "response.output_audio.delta";
  static constexpr const char* RESPONSE_OUTPUT_AUDIO_DONE = "response.output_audio.done";
  static constexpr const char* RESPONSE_OUTPUT_AUDIO_TRANSCRIPT_DELTA = "response.output_audio_transcript.delta";
  static constexpr const char* RESPONSE_OUTPUT_AUDIO_TRANSCRIPT_DONE = "response.output_audio_transcript.done";
  static constexpr const char* RESPONSE_OUTPUT_ITEM_ADDED = "response.output_item.added";
  static constexpr const char* RESPONSE_OUTPUT_ITEM_DONE = "response.output_item.done";
  static constexpr const char* RESPONSE_TEXT_DELTA = "response.text.delta";
  static constexpr const char* SESSION_CREATED = "session.created";
  static constexpr const char* SESSION_UPDATE = "session.update";
  static constexpr const char* SESSION_UPDATED = "session.updated";
};

}  // namespace xai_realtime

// The public realtime endpoint; the model goes in the "model" query parameter.
inline constexpr const char* XAI_REALTIME_BASE_URL = "wss://api.x.ai/v1/realtime";

// Voice "eve", a helpful-assistant instruction, server voice detection, 16 kHz PCM in and
// 24 kHz PCM out: every session configuration starts from a copy.
const Json& DEFAULT_XAI_SESSION_CONFIG();

// A function call of a running response, recorded until the response is done.
using XAIPendingToolCall = RealtimeToolCall;
using XAIToolCallBatch = std::vector<XAIPendingToolCall>;

class XAIRealtimeOrchestrator : public WebSocketRealtimeOrchestrator {
 public:
  XAIRealtimeOrchestrator(std::shared_ptr<RealtimeSocket> ws, Parts parts,
                          std::map<std::string, vorn_core::Tool> tool_dict);

  std::shared_ptr<RealtimeSocket> ws;
  std::map<std::string, vorn_core::Tool> tool_dict;
  // Batches of finished responses, taken one at a time by the tool executor.
  vorn_core::AsyncQueue<XAIToolCallBatch> tool_call_queue;

 protected:
  RealtimeSocket& _socket() override;
  boost::asio::awaitable<void> _send_input(const RealtimeEvent& event) override;
  std::optional<Json> _read_server_message(const vorn_net::WebSocketMessage& message) override;
  boost::asio::awaitable<void> _process_model_output(const std::string& event_type, const Json& message) override;
  void _spawn_provider_tasks() override;

 private:
  void _process_audio_delta(const Json& message);
  void _process_transcript_delta(const Json& message);
  void _process_input_transcription_completed(const Json& message);
  void _process_function_call_done(const Json& message);
  void _process_response_done();
  boost::asio::awaitable<void> _process_speech_started();
  boost::asio::awaitable<void> _process_speech_stopped();
  boost::asio::awaitable<void> _execute_tool_calling();
  boost::asio::awaitable<void> _process_function_call(XAIPendingToolCall pending);
  boost::asio::awaitable<void> send_json(const Json& message);

  XAIToolCallBatch _pending_tool_calls;  // touched by the receiver task only
};

class XAIRealtimeSession : public WebSocketRealtimeSession {
 public:
  struct Options {
    std::string model_name;
    std::optional<std::string> api_key;  // empty or absent: XAI_API_KEY
    std::vector<vorn_core::Tool> tools;
    std::optional<Json> config;  // set over DEFAULT_XAI_SESSION_CONFIG ("audio" merged one level)
    std::optional<vorn_core::RetryConfig> retry_config;
    std::string base_url = XAI_REALTIME_BASE_URL;
    std::size_t max_message_bytes = std::size_t{16} << 20;  // larger server messages fail the read
  };

  // Logs the beta notice; raises RizurodezValueError when no key is found, and
  // RizurodezTypeError when `config` is neither absent, null nor a mapping, or when tools
  // are given and the caller's "tools" is not a list.
  explicit XAIRealtimeSession(Options options);

  // The session configuration: the defaults with the caller's entries set over them, and
  // the caller's "tools" followed by one function definition per tool.
  static Json _build_config(const std::vector<vorn_core::Tool>& tools, const std::optional<Json>& config);
  // {"type": "function", "name", "description", "parameters"} per tool, in order.
  static Json _format_tools(const std::vector<vorn_core::Tool>& tools);

  std::map<std::string, vorn_core::Tool> tool_dict;

 protected:
  Endpoint _endpoint() const override;
  // Sends the session update, then makes the orchestrator.
  boost::asio::awaitable<std::shared_ptr<RealtimeOrchestrator>> _open_conversation(
      std::shared_ptr<RealtimeSocket> socket, RealtimeOrchestrator::Parts parts) override;
};

// The endpoint URL for a model: the base URL with "model" set in its query (escaped).
std::string xai_realtime_url(const std::string& base_url, const std::string& model);

// The client event that appends base64 audio to the server's input audio buffer.
std::string xai_audio_append_frame(std::string_view audio_base64);
// A server message (text or binary) as a JSON object; nothing when it is not JSON or not
// an object.
std::optional<Json> parse_xai_server_message(std::string_view message);

}  // namespace vorn_rizurodez::realtime_session
