/*
 * Implements the provider-neutral WebSocket realtime skeleton: the URL and message helpers, the
 * orchestrator's sender and receiver loops, the tool round and the session's start. The sender
 * pops input events until a termination or a closed queue and forwards only non-activity events to
 * the provider's `_send_input`. The receiver pulls parsed server messages through
 * `_next_server_message` and dispatches each by its type. The receiver stops the sender by pushing
 * a termination onto the shared input queue. `_start` keeps the socket outside the task group so
 * it can close it after the group finishes, whatever the outcome.
 */
#include "vorn_rizurodez/realtime_session/websocket_realtime_session.hpp"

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
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/realtime_socket.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;

std::string realtime_model_url(const std::string& base_url, const std::string& model) {
  std::string url = base_url;
  url += base_url.find('?') == std::string::npos ? "?model=" : "&model=";
  url += boost::urls::encode(model, boost::urls::unreserved_chars);
  return url;
}

// A decode failure and a document that is not an object (an array, a number, a bare string) both
// give nullopt, so callers handle one empty case. Exceptions other than JsonDecodeError pass
// through.
std::optional<Json> parse_json_object_message(std::string_view message) {
  Json parsed;
  try {
    parsed = pystyle::loads(message);
  } catch (const pystyle::JsonDecodeError&) {
    return std::nullopt;
  }
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

// ---------------------------------------------------------------------------------------
// Orchestrator: sender and receiver

WebSocketRealtimeOrchestrator::WebSocketRealtimeOrchestrator(Parts parts) : RealtimeOrchestrator(std::move(parts)) {}

asio::awaitable<void> WebSocketRealtimeOrchestrator::_send_model_input() {
  for (;;) {
    std::optional<RealtimeEvent> event = co_await input_queue->pop();
    // The flag is set before raise_conversation_end is called, so conversation_ended() already
    // holds true whatever that call does. A closed queue (nullopt) ends things the same way as a
    // termination event.
    if (!event) {
      conversation_ended_ = true;
      raise_conversation_end();
    }
    if (event->type == RealtimeEventType::ACTIVITY) {
      if (event->data == RealtimeActivityType::TERMINATION) {
        conversation_ended_ = true;
        raise_conversation_end();
      }
      // Other activities are signals between the streamers and the session, not words of
      // the user: the model never hears of them.
      continue;
    }
    co_await _send_input(*event);
  }
}

// Loops past messages the provider's reader rejects, so one malformed frame does not end the
// stream. Only a closed socket (receive giving nullopt) yields nothing.
asio::awaitable<std::optional<Json>> WebSocketRealtimeOrchestrator::_next_server_message() {
  for (;;) {
    std::optional<vorn_net::WebSocketMessage> raw_message = co_await _socket().receive();
    if (!raw_message) co_return std::nullopt;
    std::optional<Json> message = _read_server_message(*raw_message);
    if (message) co_return message;
  }
}

asio::awaitable<void> WebSocketRealtimeOrchestrator::_receive_model_output() {
  try {
    for (;;) {
      std::optional<Json> message = co_await _next_server_message();
      if (!message) break;
      auto type = message->find("type");
      // A missing or non-string "type" maps to this shared empty string. The dispatch then sees
      // "", and the reference stays valid after the lookup.
      static const std::string no_type;
      const std::string& event_type =
          type != message->end() && type->is_string() ? type->get_ref<const std::string&>() : no_type;
      co_await _process_model_output(event_type, *message);
    }
  } catch (...) {
    // On any exception, cancellation included, a termination is queued before rethrowing so the
    // sender stops instead of waiting on the queue. try_push is not awaited, so nothing suspends
    // inside the handler.
    input_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    throw;
  }
  // The same push after the stream ends normally: the server closing the socket also ends the
  // sender.
  input_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
}

// The default ignores every message; providers override it to act on the types they know.
asio::awaitable<void> WebSocketRealtimeOrchestrator::_process_model_output(const std::string&, const Json&) {
  co_return;
}

std::string WebSocketRealtimeOrchestrator::_decode_audio(const Json& encoded_audio) const {
  // A falsy payload by pystyle's rules (for example null or "") gives empty bytes without a
  // warning.
  if (!pystyle::truthy(encoded_audio)) return {};
  std::string other_text;
  // A non-string payload is decoded from its JSON text. The number 1234 dumps to "1234", which is
  // valid base64 of three bytes. other_text lives outside the conditional so the view into it
  // stays valid.
  if (!encoded_audio.is_string()) other_text = encoded_audio.dump();
  std::string_view text = encoded_audio.is_string() ? std::string_view(encoded_audio.get_ref<const std::string&>())
                                                    : std::string_view(other_text);
  try {
    // validate=true rejects characters outside the standard alphabet instead of skipping them, so
    // a URL-safe or corrupted payload logs the warning and yields no bytes.
    return pystyle::b64decode(text, /*validate=*/true);
  } catch (const pystyle::Base64Error&) {
    _logger->warning("Unable to decode audio payload.");
    return {};
  }
}

// ---------------------------------------------------------------------------------------
// Orchestrator: the tool round

asio::awaitable<Json> WebSocketRealtimeOrchestrator::_run_tool_call(const vorn_core::Tool* tool,
                                                                    const RealtimeToolCall& pending,
                                                                    Json announcement) {
  const std::string& name = pending.call.name;
  // The announcement goes to the output queue before anything runs, so streamers see the call even
  // when it then fails or is cancelled.
  output_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL, std::move(announcement)));
  Json result;
  std::string failure;
  // Bad arguments are checked before a missing tool, and the tool runs only when both checks pass.
  // A null tool's failure text is its quoted name, for example 'lookup'.
  if (pending.bad_arguments) {
    failure = *pending.bad_arguments;
  } else if (tool == nullptr) {
    failure = pystyle::repr(name);
  } else {
    try {
      // Copied out of the const `pending`, so the tool receives its own Json.
      Json arguments = pending.call.args;
      Json output = co_await tool->invoke(std::move(arguments));
      result = Json{{"output", std::move(output)}};
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      // Cancellation is rethrown so the task group can stop; every other exception becomes the
      // logged failure text.
      if (vorn_core::is_cancellation(error)) throw;
      failure = vorn_core::message_of(error);
    }
  }
  if (failure.empty()) {
    // A result the interface cannot carry (bytes, text that is not UTF-8) is a failure of
    // the call, not of the conversation.
    try {
      (void)pystyle::dumps(result);
    } catch (const std::exception& error) {
      failure = std::string("the result has no JSON form: ") + error.what();
    }
  }
  if (!failure.empty()) {
    // The failure's own text stays in the local log; the model gets the generic one.
    _logger->error("Error executing tool '{}'\n{}", name, failure);
    // Any failure replaces whatever result was set, so a non-serializable output never reaches the
    // model.
    result = Json{{"error", "Tool '" + name + "' execution failed"}};
  }
  co_return result;
}

// ---------------------------------------------------------------------------------------
// Session

WebSocketRealtimeSession::WebSocketRealtimeSession(std::string class_name,
                                                   std::optional<vorn_core::RetryConfig> retry_config,
                                                   std::string url, std::size_t max_bytes)
    : BaseRealtimeSession(std::move(retry_config)),
      base_url(std::move(url)),
      max_message_bytes(max_bytes),
      class_name_(std::move(class_name)) {
  _logger->info("The '" + class_name_ +
                "' class is currently in beta and may be subject to changes in the future.\n"
                "It is intended only for quick prototyping in local environments.\n"
                "Please avoid using it in production environments.");
}

// An empty given key counts as absent and falls back to the environment. An empty environment
// value is also treated as missing, so "" from either source raises.
void WebSocketRealtimeSession::_set_api_key(const std::optional<std::string>& given, const char* variable) {
  std::string key;
  if (given && !given->empty()) {
    key = *given;
  } else if (const char* from_environment = std::getenv(variable)) {
    key = from_environment;
  }
  if (key.empty()) {
    throw exceptions::RizurodezValueError("The API key is missing. Provide `api_key` or set the '" +
                                          std::string(variable) + "' environment variable and retry.");
  }
  api_key = vorn_core::SecretString(std::move(key));
}

asio::awaitable<void> WebSocketRealtimeSession::_start(const InputStreamers& input_streamers,
                                                       const OutputStreamers& output_streamers,
                                                       std::shared_ptr<RealtimeState> state) {
  _logger->info("Starting '" + class_name_ + "' with model: " + pystyle::repr(model_name) + ".");
  auto input_queue = std::make_shared<RealtimeEventQueue>();
  auto output_queue = std::make_shared<RealtimeEventQueue>();
  std::shared_ptr<RealtimeSocket> socket;
  // The outcome is captured instead of propagating at once, so the socket close below runs on
  // every path, cancellation included.
  std::exception_ptr outcome;
  try {
    Endpoint endpoint = _endpoint();
    socket = co_await RealtimeSocket::connect(std::move(endpoint.url), std::move(endpoint.headers), max_message_bytes);
    // The lambda captures locals by reference. This holds because `_run_in_task_group` is awaited
    // to completion before those locals leave scope.
    auto conversation = [&](vorn_core::TaskGroup& group) -> asio::awaitable<void> {
      // The writer is spawned before `_open_conversation`, so it is already running when the
      // provider sends its opening messages.
      group.spawn(RealtimeSocket::run_writer(socket));
      RealtimeOrchestrator::Parts parts{.task_group = &group,
                                        .input_queue = input_queue,
                                        .output_queue = output_queue,
                                        .input_streamers = input_streamers,
                                        .output_streamers = output_streamers,
                                        .state = state,
                                        .logger = _logger};
      std::shared_ptr<RealtimeOrchestrator> orchestrator = co_await _open_conversation(socket, std::move(parts));
      co_await orchestrator->start();
    };
    std::function<asio::awaitable<void>(vorn_core::TaskGroup&)> body = conversation;
    co_await _run_in_task_group(std::move(body));
  } catch (...) {
    outcome = std::current_exception();
  }
  if (socket) {
    // Cancellation state is reset first so the close is not cut short by the same cancellation
    // that ended the conversation.
    co_await asio::this_coro::reset_cancellation_state();
    co_await socket->close();
  }
  // Cancellation is the conversation's normal end, so it is logged as success but is still
  // rethrown to the caller.
  if (vorn_core::is_cancellation(outcome)) _logger->info("Conversation ended successfully.");
  if (outcome) std::rethrow_exception(outcome);
}

}  // namespace vorn_rizurodez::realtime_session
