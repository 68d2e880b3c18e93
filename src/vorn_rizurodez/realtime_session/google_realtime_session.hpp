#pragma once
// A live conversation with a Gemini Live model (beta), as JSON messages over Google's
// BidiGenerateContent WebSocket interface: Google Gen AI with an API key, or Vertex AI with
// a service account.
//
//   GoogleRealtimeSession session({.model_name = "gemini-live-2.5-flash-preview",   // key from GOOGLE_API_KEY
//                                  .tools = {weather},
//                                  .config = Json{{"system_instruction", "Be brief."}}});
//   co_await session.start({microphone, keyboard}, {speaker});   // returns when the user ends it
//
// Each connection opens with a "setup" message built from `config` (the live connection
// settings, by their snake_case names), the tools as non-blocking function declarations and
// the session-resumption handle of the conversation so far. Typed text, audio chunks and
// camera images go to the model as realtime input; the model's speech arrives as output
// audio events, the transcripts of both speakers as text events, and turn boundaries,
// interruptions and tool calls as activity events. An interruption sets the shared
// interruption flag, so the output dispatcher drops model output until the interruption
// event reaches it.
//
// Tool calls of one server message run side by side; their results go back in one tool
// response. A failing tool never ends the conversation: its error is logged here and the
// model gets "Tool '<name>' execution failed".
//
// When the server announces the end of a connection ("goAway"), the session connects again
// and resumes the provider-side session with the latest resumption handle. A connection that
// made no progress (no server content, tool call or new handle) is followed by a growing
// pause, and after `max_reconnects_without_progress` such connections in a row the last
// failure leaves `start`.
//
// `start` returns normally when the conversation ends by itself (a termination activity
// from an input streamer), after "Conversation ended successfully." is logged; a
// cancellation from outside leaves `start` as a cancellation.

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
#include "vorn_rizurodez/realtime_session/realtime_session.hpp"
#include "vorn_rizurodez/realtime_session/websocket_realtime_session.hpp"

namespace vorn_core {
class ExceptionGroup;
}
namespace provider_clients::google {
class ServiceAccountCredentials;
}

namespace vorn_rizurodez::realtime_session {

class RealtimeSocket;
using Json = nlohmann::ordered_json;

namespace google_realtime {

// Keys of the session's events and tool results.
struct Key {
  static constexpr const char* ERROR = "error";
  static constexpr const char* MIME_TYPE = "mime_type";
  static constexpr const char* OUTPUT = "output";
  static constexpr const char* RESULT = "result";
  static constexpr const char* ROLE = "role";
};

// Members of the interface's messages.
struct Wire {
  static constexpr const char* ARGS = "args";
  static constexpr const char* AUDIO = "audio";
  static constexpr const char* BEHAVIOR = "behavior";
  static constexpr const char* DATA = "data";
  static constexpr const char* DESCRIPTION = "description";
  static constexpr const char* FINISHED = "finished";
  static constexpr const char* FUNCTION_CALLS = "functionCalls";
  static constexpr const char* FUNCTION_DECLARATIONS = "functionDeclarations";
  static constexpr const char* FUNCTION_RESPONSES = "functionResponses";
  static constexpr const char* GENERATION_COMPLETE = "generationComplete";
  static constexpr const char* GENERATION_CONFIG = "generationConfig";
  static constexpr const char* GO_AWAY = "goAway";
  static constexpr const char* HANDLE = "handle";
  static constexpr const char* ID = "id";
  static constexpr const char* INLINE_DATA = "inlineData";
  static constexpr const char* INPUT_TRANSCRIPTION = "inputTranscription";
  static constexpr const char* INTERRUPT = "INTERRUPT";
  static constexpr const char* INTERRUPTED = "interrupted";
  static constexpr const char* MIME_TYPE = "mimeType";
  static constexpr const char* MODEL = "model";
  static constexpr const char* MODEL_TURN = "modelTurn";
  static constexpr const char* NAME = "name";
  static constexpr const char* NEW_HANDLE = "newHandle";
  static constexpr const char* NON_BLOCKING = "NON_BLOCKING";
  static constexpr const char* OUTPUT_TRANSCRIPTION = "outputTranscription";
  static constexpr const char* PARAMETERS = "parameters";
  static constexpr const char* PARTS = "parts";
  static constexpr const char* REALTIME_INPUT = "realtimeInput";
  static constexpr const char* RESPONSE = "response";
  static constexpr const char* RESUMABLE = "resumable";
  static constexpr const char* SCHEDULING = "scheduling";
  static constexpr const char* SERVER_CONTENT = "serverContent";
  static constexpr const char* SESSION_RESUMPTION = "sessionResumption";
  static constexpr const char* SESSION_RESUMPTION_UPDATE = "sessionResumptionUpdate";
  static constexpr const char* SETUP = "setup";
  static constexpr const char* SETUP_COMPLETE = "setupComplete";
  static constexpr const char* TEXT = "text";
  static constexpr const char* TIME_LEFT = "timeLeft";
  static constexpr const char* TOOL_CALL = "toolCall";
  static constexpr const char* TOOL_RESPONSE = "toolResponse";
  static constexpr const char* TOOLS = "tools";
  static constexpr const char* TURN_COMPLETE = "turnComplete";
  static constexpr const char* VIDEO = "video";
};

}  // namespace google_realtime

// Google Gen AI's own address; Vertex AI's is "wss://<location>-aiplatform.googleapis.com".
inline constexpr const char* GOOGLE_LIVE_GENAI_URL = "wss://generativelanguage.googleapis.com";
inline constexpr const char* GOOGLE_LIVE_GENAI_PATH =
    "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
inline constexpr const char* GOOGLE_LIVE_VERTEX_PATH =
    "/ws/google.cloud.aiplatform.v1beta1.LlmBidiService/BidiGenerateContent";

// {"response_modalities": ["AUDIO"], "input_audio_transcription": {}, "output_audio_transcription": {}}
const Json& DEFAULT_LIVE_CONNECT_CONFIG();

// One function call of a server tool-call message.
using GoogleLiveToolCall = RealtimeToolCall;
using GoogleLiveToolCallBatch = std::vector<GoogleLiveToolCall>;

// The skeleton's sender and message reading; its own receiver, which dispatches by the
// messages' top-level members and takes the end of the stream as a failure, and its own
// tool executor, which runs the calls of a batch side by side.
class GoogleRealtimeOrchestrator : public WebSocketRealtimeOrchestrator {
 public:
  GoogleRealtimeOrchestrator(std::shared_ptr<RealtimeSocket> session, Parts parts,
                             std::map<std::string, vorn_core::Tool> tool_dict);

  std::shared_ptr<RealtimeSocket> session;
  std::map<std::string, vorn_core::Tool> tool_dict;
  // Batches of calls, one per server tool-call message, taken one at a time by the executor.
  vorn_core::AsyncQueue<GoogleLiveToolCallBatch> tool_call_queue;

  // Set by the receiver once the server sent content, a tool call or a new resumption handle.
  bool made_progress() const noexcept { return made_progress_; }

  // The processing steps of one server message (`content` is its "serverContent").
  void _process_audio_output(const Json& content);
  void _process_text_output(const Json& content);
  boost::asio::awaitable<void> _process_activity_output(const Json& content);
  void _emit_turn_complete(std::optional<std::string> role);
  void _process_tool_call(const Json& tool_call);
  // Stores a resumable update's handle; raises ReconnectNeededError on a go-away notice.
  boost::asio::awaitable<void> _process_session_resumption(const Json& message);
  // Runs one call and returns its function response (a failing tool gives an error result).
  boost::asio::awaitable<Json> _invoke_tool(GoogleLiveToolCall tool_call);

 protected:
  RealtimeSocket& _socket() override;
  boost::asio::awaitable<void> _send_input(const RealtimeEvent& event) override;
  std::optional<Json> _read_server_message(const vorn_net::WebSocketMessage& message) override;
  boost::asio::awaitable<void> _receive_model_output() override;
  void _spawn_provider_tasks() override;

 private:
  boost::asio::awaitable<void> _execute_tool_calling();
  boost::asio::awaitable<void> _process_message(const Json& message);

  bool made_progress_ = false;
};

class GoogleRealtimeSession : public BaseRealtimeSession {
 public:
  struct Options {
    std::string model_name;
    // At most one of the three credentials. None: Gen AI with the key in GOOGLE_API_KEY
    // (read only for Google's own address, never sent to a `base_url`).
    std::optional<std::string> api_key;
    std::optional<std::string> credentials_path;
    std::optional<Json> credentials_info;
    std::optional<std::string> project_id;  // Vertex AI; absent or empty: the credentials' project
    std::string location = "us-central1";   // Vertex AI
    std::vector<vorn_core::Tool> tools;
    std::optional<Json> config;  // live connection settings, set over DEFAULT_LIVE_CONNECT_CONFIG
    std::optional<vorn_core::RetryConfig> retry_config;
    std::string base_url;  // empty: the service's own address (ws:// or wss://)
    std::size_t max_message_bytes = std::size_t{16} << 20;  // larger server messages fail the read
    // Reconnections after go-away notices: connections without progress in a row before
    // giving up, and the pause before the first such reconnection (doubled each time, at
    // most 30 s). A connection with progress reconnects at once.
    int max_reconnects_without_progress = 5;
    double reconnect_backoff_seconds = 0.5;
  };

  // Logs the beta notice; RizurodezValueError for more than one credential, or for a
  // service account that cannot be loaded; RizurodezTypeError when `config` is neither
  // absent, null nor a mapping.
  explicit GoogleRealtimeSession(Options options);
  ~GoogleRealtimeSession() override;

  // The live connection settings: the defaults, the caller's entries set over them, and
  // "tools" replaced by one entry of function declarations when tools are given.
  static Json _build_config(const std::vector<vorn_core::Tool>& tools, const std::optional<Json>& config);
  // {"name", "description", "parameters", "behavior": "NON_BLOCKING"}, the parameters with
  // their local references replaced by their definitions and without a top-level "$defs".
  static Json _format_tool(const vorn_core::Tool& tool);
  // True when every direct member of the group is a ReconnectNeededError.
  static bool _can_reconnect(const vorn_core::ExceptionGroup& exception_group);

  std::string model_name;
  Json client_params = Json::object();  // "api_key", or "vertexai", "credentials", "project", "location"
  Json config;
  std::map<std::string, vorn_core::Tool> tool_dict;
  std::string base_url;
  std::size_t max_message_bytes;
  int max_reconnects_without_progress;
  double reconnect_backoff_seconds;

 protected:
  boost::asio::awaitable<void> _start(const InputStreamers& input_streamers, const OutputStreamers& output_streamers,
                                      std::shared_ptr<RealtimeState> state) override;

 private:
  struct ConnectionOutcome {
    bool conversation_ended = false;
    bool made_progress = false;
  };
  boost::asio::awaitable<void> _start_session(const InputStreamers& input_streamers,
                                              const OutputStreamers& output_streamers,
                                              std::shared_ptr<RealtimeState> state,
                                              std::shared_ptr<ConnectionOutcome> outcome);

  std::shared_ptr<provider_clients::google::ServiceAccountCredentials> credentials_;
};

// The "setup" message of a connection: the model's resource name, the settings of `config`
// in the interface's form (generation settings under "generationConfig"), and the session
// resumption with `handle` (none: without a handle). RizurodezTypeError when `config`
// holds "session_resumption"; RizurodezValueError for a setting the interface does not have.
Json build_google_live_setup(const std::string& model, const Json& config, const Json& handle);

// The client message that sends one audio chunk or image frame (`kind` "audio" or "video").
std::string google_live_media_frame(std::string_view kind, std::string_view bytes, std::string_view mime_type);

// A server message (text or binary) as a JSON object; nothing when it is not one.
std::optional<Json> parse_google_live_message(std::string_view message);

}  // namespace vorn_rizurodez::realtime_session
