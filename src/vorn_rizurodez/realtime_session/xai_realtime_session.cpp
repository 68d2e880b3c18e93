/*
 * Adapts the WebSocket skeleton to the xAI realtime interface: building the session config,
 * writing client events and dispatching server events. The session merges the user's config over a
 * default and appends tool definitions. On connect it sends one SESSION_UPDATE, then hands the
 * socket and its tool map to a new orchestrator. The orchestrator turns audio, transcript and text
 * deltas into output events and collects function calls until RESPONSE_DONE. It then queues those
 * calls as one batch for a separate tool task, which runs known tools, answers each with a
 * function-call output item and requests a new response. Speech start and stop toggle the shared
 * interruption flag, and speech start also cancels the current response.
 */
#include "vorn_rizurodez/realtime_session/xai_realtime_session.hpp"

#include "net/websocket.hpp"
#include "pystyle/base64.hpp"
#include "pystyle/json.hpp"
#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/constants/audio.hpp"
#include "vorn_rizurodez/realtime_session/realtime_socket.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;
using xai_realtime::EventType;
using xai_realtime::InputType;
using xai_realtime::Key;
using xai_realtime::OutputType;

// Built once, on the first call, as a function-local static and returned by reference.
// `_build_config` copies it before changing anything. The input and output formats take their
// rates from the audio constants.
const Json& DEFAULT_XAI_SESSION_CONFIG() {
  static const Json config{
      {Key::VOICE, "eve"},
      {Key::INSTRUCTIONS, "You are a helpful assistant."},
      {Key::TURN_DETECTION, {{Key::TYPE, Key::SERVER_VAD}}},
      {Key::AUDIO,
       {{Key::INPUT, {{Key::FORMAT, {{Key::TYPE, "audio/pcm"}, {Key::RATE, constants::InputAudioConfig::SAMPLE_RATE}}}}},
        {Key::OUTPUT,
         {{Key::FORMAT, {{Key::TYPE, "audio/pcm"}, {Key::RATE, constants::OutputAudioConfig::SAMPLE_RATE}}}}}}},
  };
  return config;
}

std::string xai_realtime_url(const std::string& base_url, const std::string& model) {
  return realtime_model_url(base_url, model);
}

std::string xai_audio_append_frame(std::string_view audio_base64) {
  // Base64 needs no JSON escaping: the frame is put together without a JSON value.
  std::string frame;
  // Reserves the payload size plus 56 bytes for the surrounding keys and punctuation, so the
  // string need not grow during the appends as long as those fit in 56.
  frame.reserve(audio_base64.size() + 56);
  frame += R"({")";
  frame += Key::TYPE;
  frame += R"(": ")";
  frame += Key::INPUT_AUDIO_BUFFER;
  frame += R"(.append", ")";
  frame += Key::AUDIO;
  frame += R"(": ")";
  frame += audio_base64;
  frame += "\"}";
  return frame;
}

std::optional<Json> parse_xai_server_message(std::string_view message) { return parse_json_object_message(message); }

namespace xai_realtime_detail {

// Client events are written as the interface's peers write JSON: ", " and ": " separators,
// non-ASCII characters as \u escapes.
std::string xai_wire_text(const Json& message) { return pystyle::dumps(message); }

// A member's text: a JSON string as it is, another value as its JSON text, "" when absent.
std::string xai_text_member(const Json& message, const char* key) {
  auto found = message.find(key);
  // A null member is treated like a missing one. For example {"delta": 5} gives "5", while
  // {"delta": null} and a message without "delta" both give "".
  if (found == message.end() || found->is_null()) return {};
  return found->is_string() ? found->get<std::string>() : found->dump();
}

}  // namespace xai_realtime_detail

using xai_realtime_detail::xai_text_member;
using xai_realtime_detail::xai_wire_text;

// ---------------------------------------------------------------------------------------
// Orchestrator: sender and receiver

XAIRealtimeOrchestrator::XAIRealtimeOrchestrator(std::shared_ptr<RealtimeSocket> socket, Parts parts,
                                                 std::map<std::string, vorn_core::Tool> tools)
    : WebSocketRealtimeOrchestrator(std::move(parts)), ws(std::move(socket)), tool_dict(std::move(tools)) {}

RealtimeSocket& XAIRealtimeOrchestrator::_socket() { return *ws; }

asio::awaitable<void> XAIRealtimeOrchestrator::send_json(const Json& message) {
  co_await ws->send_text(xai_wire_text(message));
}

asio::awaitable<void> XAIRealtimeOrchestrator::_send_input(const RealtimeEvent& event) {
  switch (event.data_type) {
    case RealtimeDataType::AUDIO: {
      // Audio is sent only as non-empty bytes. Text-typed data marked as audio, or an empty chunk,
      // is dropped without a message.
      if (!event.data.is_bytes() || event.data.value().empty()) break;
      std::string frame = xai_audio_append_frame(pystyle::b64encode(event.data.value()));
      co_await ws->send_text(std::move(frame));
      break;
    }
    // Text becomes a user message item followed by a separate response request, sent in that
    // order, so the model answers every typed message.
    case RealtimeDataType::TEXT: {
      Json part{{Key::TYPE, InputType::INPUT_TEXT}, {Key::TEXT, event.data.value()}};
      Json item{{Key::TYPE, InputType::MESSAGE}, {Key::ROLE, Key::USER}, {Key::CONTENT, Json::array({part})}};
      Json message{{Key::TYPE, InputType::CONVERSATION_ITEM_CREATE}, {Key::ITEM, std::move(item)}};
      co_await send_json(message);
      Json request{{Key::TYPE, Key::RESPONSE_CREATE}};
      co_await send_json(request);
      break;
    }
    // Images are accepted but never sent to this provider.
    case RealtimeDataType::IMAGE:
      break;
  }
}

std::optional<Json> XAIRealtimeOrchestrator::_read_server_message(const vorn_net::WebSocketMessage& raw_message) {
  // Text or binary, every server message is one JSON document; one that is not a JSON
  // object carries no event and is skipped like text that is not JSON.
  std::optional<Json> message = parse_xai_server_message(raw_message.data);
  if (!message) _logger->warning("Skipping malformed JSON message from XAI WebSocket.");
  return message;
}

asio::awaitable<void> XAIRealtimeOrchestrator::_process_model_output(const std::string& event_type,
                                                                     const Json& message) {
  // Types not listed here are ignored. Text deltas take the same path as audio transcript deltas,
  // so both reach streamers as output text.
  if (event_type == EventType::RESPONSE_OUTPUT_AUDIO_DELTA) {
    _process_audio_delta(message);
  } else if (event_type == EventType::RESPONSE_OUTPUT_AUDIO_TRANSCRIPT_DELTA) {
    _process_transcript_delta(message);
  } else if (event_type == EventType::CONVERSATION_ITEM_TRANSCRIPTION_COMPLETED) {
    _process_input_transcription_completed(message);
  } else if (event_type == EventType::RESPONSE_TEXT_DELTA) {
    _process_transcript_delta(message);
  } else if (event_type == EventType::RESPONSE_FUNCTION_CALL_ARGUMENTS_DONE) {
    _process_function_call_done(message);
  } else if (event_type == EventType::INPUT_AUDIO_BUFFER_SPEECH_STARTED) {
    co_await _process_speech_started();
  } else if (event_type == EventType::INPUT_AUDIO_BUFFER_SPEECH_STOPPED) {
    co_await _process_speech_stopped();
  } else if (event_type == EventType::RESPONSE_DONE) {
    _process_response_done();
  }
}

// ---------------------------------------------------------------------------------------
// Orchestrator: output events

void XAIRealtimeOrchestrator::_process_audio_delta(const Json& message) {
  // A missing delta is read as "", so `_decode_audio` returns empty without a warning. The static
  // keeps the reference valid.
  static const Json absent = "";
  auto delta = message.find(Key::DELTA);
  std::string audio = _decode_audio(delta != message.end() ? *delta : absent);
  // Empty audio, whether from a missing delta or a failed decode, produces no event.
  if (!audio.empty()) output_queue->try_push(RealtimeEvent::output_audio(std::move(audio)));
}

void XAIRealtimeOrchestrator::_process_transcript_delta(const Json& message) {
  std::string delta = xai_text_member(message, Key::DELTA);
  if (!delta.empty()) output_queue->try_push(RealtimeEvent::output_text(std::move(delta)));
}

void XAIRealtimeOrchestrator::_process_input_transcription_completed(const Json& message) {
  std::string transcript = xai_text_member(message, OutputType::TRANSCRIPT);
  if (!transcript.empty()) output_queue->try_push(RealtimeEvent::input_text(std::move(transcript)));
}

void XAIRealtimeOrchestrator::_process_response_done() {
  if (!_pending_tool_calls.empty()) {
    // The pending list is moved into a batch and reset, so calls of the next response start a new
    // batch. The batch goes to the tool task's queue and the receiver keeps reading, so running
    // tools never holds up server messages.
    XAIToolCallBatch batch = std::move(_pending_tool_calls);
    _pending_tool_calls = {};
    tool_call_queue.try_push(std::move(batch));
  }
  // Pushed on every response end, with or without tool calls.
  output_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE));
}

asio::awaitable<void> XAIRealtimeOrchestrator::_process_speech_started() {
  // The flag is set in the shared state before the cancel request goes out.
  co_await state->set_interruption(true);
  Json cancel{{Key::TYPE, Key::RESPONSE_CANCEL}};
  co_await send_json(cancel);
}

// Clears only the flag. Nothing is sent to the server here.
asio::awaitable<void> XAIRealtimeOrchestrator::_process_speech_stopped() { co_await state->set_interruption(false); }

// ---------------------------------------------------------------------------------------
// Orchestrator: tool calling

void XAIRealtimeOrchestrator::_process_function_call_done(const Json& message) {
  XAIPendingToolCall pending;
  pending.call.id = xai_text_member(message, Key::CALL_ID);
  pending.call.name = xai_text_member(message, Key::NAME);
  auto arguments = message.find(Key::ARGUMENTS);
  // Absent, null or empty-string arguments leave args at its default with no error. A non-string
  // value, such as an object sent directly, marks the call bad.
  if (arguments != message.end() && !arguments->is_null() && !(arguments->is_string() && arguments->empty())) {
    if (!arguments->is_string()) {
      pending.bad_arguments = "the arguments are not JSON text";
    } else {
      try {
        Json decoded = pystyle::loads(arguments->get_ref<const std::string&>());
        // Valid JSON that is not an object, such as "[1]", marks the call bad. Text that is not
        // JSON at all falls to the catch below.
        if (decoded.is_object()) {
          pending.call.args = std::move(decoded);
        } else {
          pending.bad_arguments = "the arguments are not a JSON object";
        }
      } catch (const pystyle::JsonDecodeError&) {
        // Arguments that are not JSON at all: the call runs without arguments.
      }
    }
  }
  // Every call is kept, even one with an empty name; calls not in tool_dict are filtered out later
  // by the tool task.
  _pending_tool_calls.push_back(std::move(pending));
}

void XAIRealtimeOrchestrator::_spawn_provider_tasks() {
  // The tool task exists only when the session was given tools.
  if (!tool_dict.empty()) spawn(static_cast<TaskBody>(&XAIRealtimeOrchestrator::_execute_tool_calling));
}

asio::awaitable<void> XAIRealtimeOrchestrator::_execute_tool_calling() {
  for (;;) {
    std::optional<XAIToolCallBatch> batch = co_await tool_call_queue.pop();
    if (!batch) co_return;
    bool ran = false;
    for (auto& pending : *batch) {
      // Names not in tool_dict are left to the server: they are logged at debug level and get no
      // output from here.
      if (!tool_dict.contains(pending.call.name)) {
        _logger->debug("Skipping server-side tool call: " + pystyle::repr(pending.call.name));
        continue;
      }
      // Calls in a batch run one after another, each fully answered before the next starts.
      co_await _process_function_call(std::move(pending));
      ran = true;
    }
    // One response request follows the whole batch, and only when at least one call was answered
    // here. A batch of server-side calls alone requests nothing.
    if (ran) {
      Json request{{Key::TYPE, Key::RESPONSE_CREATE}};
      co_await send_json(request);
    }
  }
}

asio::awaitable<void> XAIRealtimeOrchestrator::_process_function_call(XAIPendingToolCall pending) {
  Json announcement{{"id", pending.call.id}, {"name", pending.call.name}, {"args", pending.call.args}};
  // at() finds the tool because the caller checked contains() first.
  const vorn_core::Tool& tool = tool_dict.at(pending.call.name);
  Json result = co_await _run_tool_call(&tool, pending, std::move(announcement));
  // The result is sent as JSON text in the output field: {"output": 42} goes out as the string
  // "{\"output\": 42}".
  Json item{{Key::TYPE, OutputType::FUNCTION_CALL_OUTPUT},
            {Key::CALL_ID, pending.call.id},
            {Key::OUTPUT, xai_wire_text(result)}};
  Json message{{Key::TYPE, InputType::CONVERSATION_ITEM_CREATE}, {Key::ITEM, std::move(item)}};
  co_await send_json(message);
  // Completion is reported only after the output item has been sent, and its metadata holds the
  // result object itself.
  output_queue->try_push(
      RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL_COMPLETE, Json{{Key::OUTPUT, std::move(result)}}));
}

// ---------------------------------------------------------------------------------------
// Session

Json XAIRealtimeSession::_format_tools(const std::vector<vorn_core::Tool>& tools) {
  Json definitions = Json::array();
  for (const auto& tool : tools) {
    // A tool without a description gets a null description instead of dropping the key.
    definitions.push_back(Json{{Key::TYPE, Key::FUNCTION},
                               {Key::NAME, tool.name},
                               {Key::DESCRIPTION, tool.description ? Json(*tool.description) : Json()},
                               {Key::PARAMETERS, tool.input_schema}});
  }
  return definitions;
}

Json XAIRealtimeSession::_build_config(const std::vector<vorn_core::Tool>& tools, const std::optional<Json>& config) {
  Json built = DEFAULT_XAI_SESSION_CONFIG();
  // A null config counts as none; any non-mapping raises.
  if (config && !config->is_null()) {
    if (!config->is_object()) {
      throw exceptions::RizurodezTypeError("The session `config` must be a mapping. Provide a mapping and retry.");
    }
    for (const auto& [key, value] : config->items()) {
      auto current = built.find(key);
      // The audio entry is merged one level deep. For example, user {"audio": {"input": X}}
      // replaces only the input entry and keeps the default output. Any other key, or an audio
      // value that is not a map, replaces the default outright.
      if (key == Key::AUDIO && current != built.end() && current->is_object() && value.is_object()) {
        for (const auto& [audio_key, audio_value] : value.items()) (*current)[audio_key] = audio_value;
      } else {
        built[key] = value;
      }
    }
  }
  if (!tools.empty()) {
    Json& listed = built[Key::TOOLS];
    // A missing tools entry becomes an empty list. An explicit null from the user is kept and
    // therefore raises below, as does any other non-list.
    if (listed.is_null() && !(config && config->is_object() && config->contains(Key::TOOLS))) {
      listed = Json::array();
    }
    if (!listed.is_array()) {
      throw exceptions::RizurodezTypeError(
          "The session `config` entry 'tools' must be a list when tools are given. Provide a list and retry.");
    }
    // Generated definitions are appended after any the user listed.
    for (auto& definition : _format_tools(tools)) listed.push_back(std::move(definition));
  }
  return built;
}

XAIRealtimeSession::XAIRealtimeSession(Options options)
    : WebSocketRealtimeSession("XAIRealtimeSession", std::move(options.retry_config), std::move(options.base_url),
                               options.max_message_bytes) {
  vorn_core::check_optional_packages("websockets", std::nullopt, "xai");
  model_name = std::move(options.model_name);
  // The key is resolved before the config is built, so a missing key is reported before any config
  // error.
  _set_api_key(options.api_key, Key::XAI_API_KEY);
  config = _build_config(options.tools, options.config);
  // With insert_or_assign, a later tool with the same name replaces an earlier one in tool_dict,
  // though `_build_config` above has already listed both definitions.
  for (auto& tool : options.tools) tool_dict.insert_or_assign(tool.name, std::move(tool));
}

WebSocketRealtimeSession::Endpoint XAIRealtimeSession::_endpoint() const {
  // The header value is Key::BEARER joined directly to the key, with nothing added between them.
  return {.url = xai_realtime_url(base_url, model_name),
          .headers = {{Key::AUTHORIZATION, std::string(Key::BEARER) + api_key.get_secret_value()}}};
}

asio::awaitable<std::shared_ptr<RealtimeOrchestrator>> XAIRealtimeSession::_open_conversation(
    std::shared_ptr<RealtimeSocket> socket, RealtimeOrchestrator::Parts parts) {
  // The update carries the merged config and is sent before the orchestrator exists, so it
  // precedes every event the orchestrator sends.
  Json update{{Key::TYPE, EventType::SESSION_UPDATE}, {Key::SESSION, config}};
  std::string update_text = xai_wire_text(update);
  co_await socket->send_text(std::move(update_text));
  co_return std::make_shared<XAIRealtimeOrchestrator>(std::move(socket), std::move(parts), tool_dict);
}

}  // namespace vorn_rizurodez::realtime_session
