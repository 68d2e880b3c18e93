#include "vorn_rizurodez/realtime_session/xai_realtime_session.hpp"

#include <cstdlib>
#include <exception>
#include <functional>

#include <boost/asio/this_coro.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "net/websocket.hpp"
#include "pystyle/base64.hpp"
#include "pystyle/json.hpp"
#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/exceptions.hpp"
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
  std::string url = base_url;
  url += base_url.find('?') == std::string::npos ? "?model=" : "&model=";
  url += boost::urls::encode(model, boost::urls::unreserved_chars);
  return url;
}

std::string xai_audio_append_frame(std::string_view audio_base64) {
  // Base64 needs no JSON escaping: the frame is put together without a JSON value.
  std::string frame;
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

std::optional<Json> parse_xai_server_message(std::string_view message) {
  Json parsed;
  try {
    parsed = pystyle::loads(message);
  } catch (const pystyle::JsonDecodeError&) {
    return std::nullopt;
  }
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

namespace xai_realtime_detail {

// Client events are written as the interface's peers write JSON: ", " and ": " separators,
// non-ASCII characters as \u escapes.
std::string xai_wire_text(const Json& message) { return pystyle::dumps(message); }

// A member's text: a JSON string as it is, another value as its JSON text, "" when absent.
std::string xai_text_member(const Json& message, const char* key) {
  auto found = message.find(key);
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
    : RealtimeOrchestrator(std::move(parts)), ws(std::move(socket)), tool_dict(std::move(tools)) {}

asio::awaitable<void> XAIRealtimeOrchestrator::send_json(const Json& message) {
  co_await ws->send_text(xai_wire_text(message));
}

asio::awaitable<void> XAIRealtimeOrchestrator::_send_model_input() {
  for (;;) {
    std::optional<RealtimeEvent> event = co_await input_queue->pop();
    if (!event) raise_conversation_end();
    if (event->type == RealtimeEventType::ACTIVITY) {
      if (event->data == RealtimeActivityType::TERMINATION) raise_conversation_end();
      // Other activities are signals between the streamers and the session, not words of
      // the user: the model never hears of them.
      continue;
    }
    switch (event->data_type) {
      case RealtimeDataType::AUDIO: {
        if (!event->data.is_bytes() || event->data.value().empty()) break;
        std::string frame = xai_audio_append_frame(pystyle::b64encode(event->data.value()));
        co_await ws->send_text(std::move(frame));
        break;
      }
      case RealtimeDataType::TEXT: {
        Json part{{Key::TYPE, InputType::INPUT_TEXT}, {Key::TEXT, event->data.value()}};
        Json item{{Key::TYPE, InputType::MESSAGE}, {Key::ROLE, Key::USER}, {Key::CONTENT, Json::array({part})}};
        Json message{{Key::TYPE, InputType::CONVERSATION_ITEM_CREATE}, {Key::ITEM, std::move(item)}};
        co_await send_json(message);
        Json request{{Key::TYPE, Key::RESPONSE_CREATE}};
        co_await send_json(request);
        break;
      }
      case RealtimeDataType::IMAGE:
        break;
    }
  }
}

asio::awaitable<void> XAIRealtimeOrchestrator::_receive_model_output() {
  try {
    for (;;) {
      std::optional<vorn_net::WebSocketMessage> raw_message = co_await ws->receive();
      if (!raw_message) break;
      // Text or binary, every server message is one JSON document; one that is not a JSON
      // object carries no event and is skipped like text that is not JSON.
      std::optional<Json> parsed = parse_xai_server_message(raw_message->data);
      if (!parsed) {
        _logger->warning("Skipping malformed JSON message from XAI WebSocket.");
        continue;
      }
      const Json& message = *parsed;
      auto type = message.find(Key::TYPE);
      static const std::string no_type;
      const std::string& event_type =
          type != message.end() && type->is_string() ? type->get_ref<const std::string&>() : no_type;
      co_await _process_model_output(event_type, message);
    }
  } catch (...) {
    input_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    throw;
  }
  input_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
}

asio::awaitable<void> XAIRealtimeOrchestrator::_process_model_output(const std::string& event_type,
                                                                     const Json& message) {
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
  static const Json absent = "";
  auto delta = message.find(Key::DELTA);
  std::string audio = _decode_audio(delta != message.end() ? *delta : absent);
  if (!audio.empty()) output_queue->try_push(RealtimeEvent::output_audio(std::move(audio)));
}

std::string XAIRealtimeOrchestrator::_decode_audio(const Json& encoded_audio) const {
  if (!pystyle::truthy(encoded_audio)) return {};
  std::string other_text;
  if (!encoded_audio.is_string()) other_text = encoded_audio.dump();
  std::string_view text = encoded_audio.is_string() ? std::string_view(encoded_audio.get_ref<const std::string&>())
                                                    : std::string_view(other_text);
  try {
    return pystyle::b64decode(text, /*validate=*/true);
  } catch (const pystyle::Base64Error&) {
    _logger->warning("Unable to decode audio payload.");
    return {};
  }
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
    XAIToolCallBatch batch = std::move(_pending_tool_calls);
    _pending_tool_calls = {};
    tool_call_queue.try_push(std::move(batch));
  }
  output_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE));
}

asio::awaitable<void> XAIRealtimeOrchestrator::_process_speech_started() {
  co_await state->set_interruption(true);
  Json cancel{{Key::TYPE, Key::RESPONSE_CANCEL}};
  co_await send_json(cancel);
}

asio::awaitable<void> XAIRealtimeOrchestrator::_process_speech_stopped() { co_await state->set_interruption(false); }

// ---------------------------------------------------------------------------------------
// Orchestrator: tool calling

void XAIRealtimeOrchestrator::_process_function_call_done(const Json& message) {
  XAIPendingToolCall pending;
  pending.call.id = xai_text_member(message, Key::CALL_ID);
  pending.call.name = xai_text_member(message, Key::NAME);
  auto arguments = message.find(Key::ARGUMENTS);
  if (arguments != message.end() && !arguments->is_null() && !(arguments->is_string() && arguments->empty())) {
    if (!arguments->is_string()) {
      pending.bad_arguments = "the arguments are not JSON text";
    } else {
      try {
        Json decoded = pystyle::loads(arguments->get_ref<const std::string&>());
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
  _pending_tool_calls.push_back(std::move(pending));
}

void XAIRealtimeOrchestrator::_spawn_provider_tasks() {
  if (!tool_dict.empty()) spawn(static_cast<TaskBody>(&XAIRealtimeOrchestrator::_execute_tool_calling));
}

asio::awaitable<void> XAIRealtimeOrchestrator::_execute_tool_calling() {
  for (;;) {
    std::optional<XAIToolCallBatch> batch = co_await tool_call_queue.pop();
    if (!batch) co_return;
    bool ran = false;
    for (auto& pending : *batch) {
      if (!tool_dict.contains(pending.call.name)) {
        _logger->debug("Skipping server-side tool call: " + pystyle::repr(pending.call.name));
        continue;
      }
      co_await _process_function_call(std::move(pending));
      ran = true;
    }
    if (ran) {
      Json request{{Key::TYPE, Key::RESPONSE_CREATE}};
      co_await send_json(request);
    }
  }
}

asio::awaitable<void> XAIRealtimeOrchestrator::_process_function_call(XAIPendingToolCall pending) {
  const std::string& name = pending.call.name;
  output_queue->try_push(RealtimeEvent::activity(
      RealtimeActivityType::TOOL_CALL, Json{{"id", pending.call.id}, {"name", name}, {"args", pending.call.args}}));
  const Json failed{{"error", "Tool '" + name + "' execution failed"}};
  Json result;
  std::string failure;
  if (pending.bad_arguments) {
    failure = *pending.bad_arguments;
  } else {
    try {
      const vorn_core::Tool& tool = tool_dict.at(name);
      Json arguments = pending.call.args;
      Json output = co_await tool.invoke(std::move(arguments));
      result = Json{{"output", std::move(output)}};
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      if (vorn_core::is_cancellation(error)) throw;
      failure = vorn_core::message_of(error);
    }
  }
  std::string result_text;
  if (failure.empty()) {
    try {
      result_text = xai_wire_text(result);
    } catch (const std::exception& error) {
      failure = std::string("the result has no JSON form: ") + error.what();
    }
  }
  if (!failure.empty()) {
    // The error's own text stays here; the model gets the generic failure.
    _logger->error("Error executing tool '{}'\n{}", name, failure);
    result = failed;
    result_text = xai_wire_text(result);
  }
  Json item{{Key::TYPE, OutputType::FUNCTION_CALL_OUTPUT}, {Key::CALL_ID, pending.call.id}, {Key::OUTPUT, result_text}};
  Json message{{Key::TYPE, InputType::CONVERSATION_ITEM_CREATE}, {Key::ITEM, std::move(item)}};
  co_await send_json(message);
  output_queue->try_push(
      RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL_COMPLETE, Json{{Key::OUTPUT, std::move(result)}}));
}

// ---------------------------------------------------------------------------------------
// Session

namespace xai_realtime_detail {

std::string xai_api_key(const std::optional<std::string>& given) {
  if (given && !given->empty()) return *given;
  const char* from_environment = std::getenv(Key::XAI_API_KEY);
  return from_environment != nullptr ? std::string(from_environment) : std::string();
}

}  // namespace xai_realtime_detail

Json XAIRealtimeSession::_format_tools(const std::vector<vorn_core::Tool>& tools) {
  Json definitions = Json::array();
  for (const auto& tool : tools) {
    definitions.push_back(Json{{Key::TYPE, Key::FUNCTION},
                               {Key::NAME, tool.name},
                               {Key::DESCRIPTION, tool.description ? Json(*tool.description) : Json()},
                               {Key::PARAMETERS, tool.input_schema}});
  }
  return definitions;
}

Json XAIRealtimeSession::_build_config(const std::vector<vorn_core::Tool>& tools, const std::optional<Json>& config) {
  Json built = DEFAULT_XAI_SESSION_CONFIG();
  if (config && !config->is_null()) {
    if (!config->is_object()) {
      throw exceptions::RizurodezTypeError("The session `config` must be a mapping. Provide a mapping and retry.");
    }
    for (const auto& [key, value] : config->items()) {
      auto current = built.find(key);
      if (key == Key::AUDIO && current != built.end() && current->is_object() && value.is_object()) {
        for (const auto& [audio_key, audio_value] : value.items()) (*current)[audio_key] = audio_value;
      } else {
        built[key] = value;
      }
    }
  }
  if (!tools.empty()) {
    Json& listed = built[Key::TOOLS];
    if (listed.is_null() && !(config && config->is_object() && config->contains(Key::TOOLS))) {
      listed = Json::array();
    }
    if (!listed.is_array()) {
      throw exceptions::RizurodezTypeError(
          "The session `config` entry 'tools' must be a list when tools are given. Provide a list and retry.");
    }
    for (auto& definition : _format_tools(tools)) listed.push_back(std::move(definition));
  }
  return built;
}

XAIRealtimeSession::XAIRealtimeSession(Options options)
    : BaseRealtimeSession(std::move(options.retry_config)),
      base_url(std::move(options.base_url)),
      max_message_bytes(options.max_message_bytes) {
  _logger->info(
      "The 'XAIRealtimeSession' class is currently in beta and may be subject to changes in the future.\n"
      "It is intended only for quick prototyping in local environments.\n"
      "Please avoid using it in production environments.");
  vorn_core::check_optional_packages("websockets", std::nullopt, "xai");
  model_name = std::move(options.model_name);
  std::string key = xai_realtime_detail::xai_api_key(options.api_key);
  if (key.empty()) {
    throw exceptions::RizurodezValueError(
        "The API key is missing. Provide `api_key` or set the 'XAI_API_KEY' environment variable and retry.");
  }
  api_key = vorn_core::SecretString(std::move(key));
  config = _build_config(options.tools, options.config);
  for (auto& tool : options.tools) tool_dict.insert_or_assign(tool.name, std::move(tool));
}

asio::awaitable<void> XAIRealtimeSession::_start(const InputStreamers& input_streamers,
                                                 const OutputStreamers& output_streamers,
                                                 std::shared_ptr<RealtimeState> state) {
  _logger->info("Starting 'XAIRealtimeSession' with model: " + pystyle::repr(model_name) + ".");
  vorn_net::WebSocketOptions socket_options;
  socket_options.headers = {{Key::AUTHORIZATION, std::string(Key::BEARER) + api_key.get_secret_value()}};
  socket_options.max_message_bytes = max_message_bytes;
  std::string url = xai_realtime_url(base_url, model_name);
  auto input_queue = std::make_shared<RealtimeEventQueue>();
  auto output_queue = std::make_shared<RealtimeEventQueue>();
  std::shared_ptr<RealtimeSocket> socket;
  std::exception_ptr outcome;
  try {
    vorn_net::WebSocket opened = co_await vorn_net::WebSocket::connect(std::move(url), std::move(socket_options));
    socket = std::make_shared<RealtimeSocket>(std::move(opened));
    auto conversation = [&](vorn_core::TaskGroup& group) -> asio::awaitable<void> {
      group.spawn(RealtimeSocket::run_writer(socket));
      Json update{{Key::TYPE, EventType::SESSION_UPDATE}, {Key::SESSION, config}};
      std::string update_text = xai_wire_text(update);
      co_await socket->send_text(std::move(update_text));
      auto orchestrator = std::make_shared<XAIRealtimeOrchestrator>(
          socket,
          RealtimeOrchestrator::Parts{.task_group = &group,
                                      .input_queue = input_queue,
                                      .output_queue = output_queue,
                                      .input_streamers = input_streamers,
                                      .output_streamers = output_streamers,
                                      .state = state,
                                      .logger = _logger},
          tool_dict);
      co_await orchestrator->start();
    };
    std::function<asio::awaitable<void>(vorn_core::TaskGroup&)> body = conversation;
    co_await _run_in_task_group(std::move(body));
  } catch (...) {
    outcome = std::current_exception();
  }
  if (socket) {
    co_await asio::this_coro::reset_cancellation_state();
    co_await socket->close();
  }
  if (vorn_core::is_cancellation(outcome)) _logger->info("Conversation ended successfully.");
  if (outcome) std::rethrow_exception(outcome);
}

}  // namespace vorn_rizurodez::realtime_session
