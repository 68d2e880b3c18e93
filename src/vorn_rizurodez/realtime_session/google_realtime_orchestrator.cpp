// The traffic of one Gemini Live connection: the sender, the receiver with its processing
// steps, and the tool executor.
#include <utility>

#include "net/websocket.hpp"
#include "pystyle/base64.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/google_realtime_errors.hpp"
#include "vorn_rizurodez/realtime_session/google_realtime_session.hpp"
#include "vorn_rizurodez/realtime_session/realtime_socket.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"
#include "vorn_rizurodez/schema/enums.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;
using google_realtime::Key;
using google_realtime::Wire;

namespace google_live_detail {

// Client messages as compact JSON; text that is not valid UTF-8 is mended, never a failure
// of the sender.
std::string google_live_wire_text(const Json& message) {
  // Compact output with no indentation and non-ASCII kept as is; the replace handler substitutes
  // invalid UTF-8 instead of throwing.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The member `key` of `message` when it is an object, else null.
const Json* google_live_object(const Json& message, const char* key) {
  auto found = message.find(key);
  if (found == message.end() || !found->is_object()) return nullptr;
  return &*found;
}

// A flag counts only when it is exactly true.
bool google_live_flag(const Json& message, const char* key) {
  auto found = message.find(key);
  return found != message.end() && found->is_boolean() && found->get<bool>();
}

// A text member that holds a non-empty string.
const std::string* google_live_text(const Json& message, const char* key) {
  auto found = message.find(key);
  // An empty string counts as absent, so empty ids, names, transcripts and audio data are all
  // skipped by the callers.
  if (found == message.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return nullptr;
  return &found->get_ref<const std::string&>();
}

}  // namespace google_live_detail

using google_live_detail::google_live_flag;
using google_live_detail::google_live_object;
using google_live_detail::google_live_text;
using google_live_detail::google_live_wire_text;

std::string google_live_media_frame(std::string_view kind, std::string_view bytes, std::string_view mime_type) {
  // Base64 needs no JSON escaping: only the MIME type goes through the JSON writer.
  std::string frame;
  // Base64 takes 4 bytes per 3 input bytes, and 96 covers the JSON wrapper and the MIME type; e.g.
  // 3000 audio bytes reserve 4000 + 96 = 4096.
  frame.reserve(bytes.size() / 3 * 4 + 96);
  frame += R"({"realtimeInput":{")";
  frame += kind;
  frame += R"(":{"data":")";
  pystyle::b64encode_to(frame, bytes);
  frame += R"(","mimeType":)";
  // The MIME type is serialized as a JSON string, so any quotes or backslashes in it are escaped.
  frame += google_live_wire_text(Json(std::string(mime_type)));
  frame += "}}}";
  return frame;
}

std::optional<Json> parse_google_live_message(std::string_view message) { return parse_json_object_message(message); }

GoogleRealtimeOrchestrator::GoogleRealtimeOrchestrator(std::shared_ptr<RealtimeSocket> live_session, Parts parts,
                                                       std::map<std::string, vorn_core::Tool> tools)
    : WebSocketRealtimeOrchestrator(std::move(parts)), session(std::move(live_session)), tool_dict(std::move(tools)) {}

RealtimeSocket& GoogleRealtimeOrchestrator::_socket() { return *session; }

// ---------------------------------------------------------------------------------------
// Sender

asio::awaitable<void> GoogleRealtimeOrchestrator::_send_input(const RealtimeEvent& event) {
  // A string MIME type in the event metadata wins; otherwise the fallback for the data type is
  // used.
  auto mime_type = [&event](const char* fallback) {
    auto given = event.metadata.find(Key::MIME_TYPE);
    if (given != event.metadata.end() && given->is_string()) return given->get<std::string>();
    return std::string(fallback);
  };
  switch (event.data_type) {
    case RealtimeDataType::TEXT: {
      // data.value() throws std::bad_optional_access when a text, audio or image event carries no
      // data.
      Json message{{Wire::REALTIME_INPUT, {{Wire::TEXT, event.data.value()}}}};
      co_await session->send_text(google_live_wire_text(message));
      break;
    }
    case RealtimeDataType::AUDIO: {
      std::string frame = google_live_media_frame(Wire::AUDIO, event.data.value(), mime_type("audio/pcm"));
      co_await session->send_text(std::move(frame));
      break;
    }
    case RealtimeDataType::IMAGE: {
      // Camera images reach the model as video frames.
      std::string frame = google_live_media_frame(Wire::VIDEO, event.data.value(), mime_type("image/jpeg"));
      co_await session->send_text(std::move(frame));
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Receiver

std::optional<Json> GoogleRealtimeOrchestrator::_read_server_message(const vorn_net::WebSocketMessage& raw_message) {
  // The service sends its JSON in binary frames as often as in text frames.
  std::optional<Json> message = parse_google_live_message(raw_message.data);
  if (!message) _logger->warning("Skipping malformed message from Gemini Live.");
  return message;
}

asio::awaitable<void> GoogleRealtimeOrchestrator::_receive_model_output() {
  for (;;) {
    std::optional<Json> message = co_await _next_server_message();
    if (!message) {
      // Without a go-away notice the server has no reason to close: the connection failed.
      throw exceptions::RizurodezRuntimeError(
          "The Gemini Live connection was closed by the server. Start the session again and retry.");
    }
    // Messages are processed one at a time, so the ReconnectNeededError thrown for a go-away
    // notice leaves this loop.
    co_await _process_message(*message);
  }
}

asio::awaitable<void> GoogleRealtimeOrchestrator::_process_message(const Json& message) {
  if (const Json* content = google_live_object(message, Wire::SERVER_CONTENT)) {
    // made_progress_ is set by server content, by tool calls and by a stored resumption handle,
    // but not by a go-away notice alone.
    made_progress_ = true;
    // Audio first, then transcripts, then activity flags: completion and interruption events are
    // queued after the outputs of the same message.
    _process_audio_output(*content);
    _process_text_output(*content);
    co_await _process_activity_output(*content);
  }
  if (const Json* tool_call = google_live_object(message, Wire::TOOL_CALL)) {
    made_progress_ = true;
    _process_tool_call(*tool_call);
  }
  // Resumption is handled last, so that content in the same message is queued before a go-away
  // notice throws.
  co_await _process_session_resumption(message);
}

void GoogleRealtimeOrchestrator::_process_audio_output(const Json& content) {
  const Json* model_turn = google_live_object(content, Wire::MODEL_TURN);
  if (model_turn == nullptr) return;
  auto parts = model_turn->find(Wire::PARTS);
  if (parts == model_turn->end() || !parts->is_array()) return;
  for (const Json& part : *parts) {
    if (!part.is_object()) continue;
    const Json* inline_data = google_live_object(part, Wire::INLINE_DATA);
    if (inline_data == nullptr) continue;
    const std::string* encoded = google_live_text(*inline_data, Wire::DATA);
    if (encoded == nullptr) continue;
    std::string audio;
    try {
      // Strict decoding: a malformed chunk is logged and skipped, while the other parts of the
      // turn are still queued.
      audio = pystyle::b64decode(*encoded, /*validate=*/true);
    } catch (const pystyle::Base64Error&) {
      _logger->warning("Unable to decode audio payload.");
      continue;
    }
    output_queue->try_push(RealtimeEvent::output_audio(std::move(audio)));
  }
}

void GoogleRealtimeOrchestrator::_process_text_output(const Json& content) {
  if (const Json* input = google_live_object(content, Wire::INPUT_TRANSCRIPTION)) {
    if (const std::string* text = google_live_text(*input, Wire::TEXT)) {
      output_queue->try_push(RealtimeEvent::input_text(*text));
    }
    // A finished input transcription closes the user's turn with role metadata, after any
    // transcript text of the same message.
    if (google_live_flag(*input, Wire::FINISHED)) _emit_turn_complete(std::string(to_string(schema::MessageRole::USER)));
  }
  if (const Json* output = google_live_object(content, Wire::OUTPUT_TRANSCRIPTION)) {
    if (const std::string* text = google_live_text(*output, Wire::TEXT)) {
      output_queue->try_push(RealtimeEvent::output_text(*text));
    }
    if (google_live_flag(*output, Wire::FINISHED)) _emit_turn_complete(std::string(to_string(schema::MessageRole::ASSISTANT)));
  }
}

asio::awaitable<void> GoogleRealtimeOrchestrator::_process_activity_output(const Json& content) {
  if (google_live_flag(content, Wire::INTERRUPTED)) {
    // The flag is set before the event is queued: the dispatcher drops the model's output
    // still waiting until the interruption reaches it.
    co_await state->set_interruption(true);
    output_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION));
  }
  if (google_live_flag(content, Wire::GENERATION_COMPLETE)) {
    _emit_turn_complete(std::string(to_string(schema::MessageRole::ASSISTANT)));
  }
  // turnComplete closes the turn without a role, whereas generationComplete carries the assistant
  // role.
  if (google_live_flag(content, Wire::TURN_COMPLETE)) _emit_turn_complete(std::nullopt);
}

void GoogleRealtimeOrchestrator::_emit_turn_complete(std::optional<std::string> role) {
  // A given role becomes a one-entry object under Key::ROLE; no role gives an empty object.
  Json metadata = role ? Json{{Key::ROLE, std::move(*role)}} : Json::object();
  output_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE, std::move(metadata)));
}

asio::awaitable<void> GoogleRealtimeOrchestrator::_process_session_resumption(const Json& message) {
  if (const Json* update = google_live_object(message, Wire::SESSION_RESUMPTION_UPDATE)) {
    auto handle = update->find(Wire::NEW_HANDLE);
    // A handle counts when it is present, not null and not an empty string; a handle that is not a
    // string is stored as it is.
    const bool has_handle = handle != update->end() && !handle->is_null() &&
                            !(handle->is_string() && handle->get_ref<const std::string&>().empty());
    // The handle is stored only when resumable is exactly true.
    if (google_live_flag(*update, Wire::RESUMABLE) && has_handle) {
      made_progress_ = true;
      co_await state->set_session_handler(*handle);
    }
  }
  auto go_away = message.find(Wire::GO_AWAY);
  if (go_away != message.end() && !go_away->is_null()) {
    // time_left only feeds the log line: a string is used as is, other JSON is serialized, and an
    // absent or null value prints None.
    std::string time_left = "None";
    if (go_away->is_object()) {
      auto given = go_away->find(Wire::TIME_LEFT);
      if (given != go_away->end() && !given->is_null()) {
        time_left = given->is_string() ? given->get<std::string>() : google_live_wire_text(*given);
      }
    }
    _logger->info("Connection closing in " + time_left + ". Restarting the session...");
    // The default message of this error asks for session resumption; it ends the receive loop.
    throw ReconnectNeededError();
  }
}

// ---------------------------------------------------------------------------------------
// Tool calling

void GoogleRealtimeOrchestrator::_process_tool_call(const Json& tool_call) {
  GoogleLiveToolCallBatch batch;
  auto calls = tool_call.find(Wire::FUNCTION_CALLS);
  if (calls != tool_call.end() && calls->is_array()) {
    for (const Json& call : *calls) {
      if (!call.is_object()) continue;
      const std::string* id = google_live_text(call, Wire::ID);
      const std::string* name = google_live_text(call, Wire::NAME);
      // A call lacking a non-empty id or name is dropped, because the response to it needs both.
      if (id == nullptr || name == nullptr) continue;
      GoogleLiveToolCall pending;
      pending.call.id = *id;
      pending.call.name = *name;
      auto args = call.find(Wire::ARGS);
      // Absent or null arguments leave args at its default; a non-object is not rejected here but
      // marked in bad_arguments for _run_tool_call.
      if (args != call.end() && !args->is_null()) {
        if (args->is_object()) {
          pending.call.args = *args;
        } else {
          pending.bad_arguments = "the arguments are not a mapping";
        }
      }
      batch.push_back(std::move(pending));
    }
  }
  // Even an empty batch is queued; the executor skips it.
  tool_call_queue.try_push(std::move(batch));
}

void GoogleRealtimeOrchestrator::_spawn_provider_tasks() {
  // Tool calls run in their own task, so the receiver keeps reading server messages while tools
  // execute.
  spawn(static_cast<TaskBody>(&GoogleRealtimeOrchestrator::_execute_tool_calling));
}

asio::awaitable<void> GoogleRealtimeOrchestrator::_execute_tool_calling() {
  for (;;) {
    std::optional<GoogleLiveToolCallBatch> batch = co_await tool_call_queue.pop();
    // A nullopt from pop ends the executor task.
    if (!batch) co_return;
    if (batch->empty()) continue;
    std::vector<asio::awaitable<Json>> invocations;
    invocations.reserve(batch->size());
    // Each pending call is moved into its invocation, so the batch's entries are not used after
    // this point.
    for (auto& pending : *batch) invocations.push_back(_invoke_tool(std::move(pending)));
    // Results in the order of the calls, whichever finishes first.
    std::vector<Json> responses = co_await vorn_core::parallel_gather(std::move(invocations));
    // All responses of a batch go back in one toolResponse message, sent only after every call of
    // the batch has finished.
    Json response{{Wire::TOOL_RESPONSE, {{Wire::FUNCTION_RESPONSES, std::move(responses)}}}};
    co_await session->send_text(google_live_wire_text(response));
  }
}

asio::awaitable<Json> GoogleRealtimeOrchestrator::_invoke_tool(GoogleLiveToolCall pending) {
  // The announcement repeats the call with data set to null; the tool pointer passed along is null
  // when no tool has that name.
  Json announcement{{"id", pending.call.id}, {"name", pending.call.name}, {"args", pending.call.args}, {"data", nullptr}};
  auto tool = tool_dict.find(pending.call.name);
  Json result = co_await _run_tool_call(tool != tool_dict.end() ? &tool->second : nullptr, pending,
                                        std::move(announcement));
  // Each result is also queued as a TOOL_CALL_COMPLETE event before it is returned for the batch
  // reply.
  output_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL_COMPLETE, Json{{Key::RESULT, result}}));
  // Every function response asks for INTERRUPT scheduling.
  co_return Json{{Wire::ID, pending.call.id},
                 {Wire::NAME, pending.call.name},
                 {Wire::RESPONSE, std::move(result)},
                 {Wire::SCHEDULING, Wire::INTERRUPT}};
}

}  // namespace vorn_rizurodez::realtime_session
