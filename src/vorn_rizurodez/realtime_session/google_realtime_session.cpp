/*
 * Connects a Gemini Live conversation and keeps it going across server-ended connections. The
 * constructor merges the caller's settings over the defaults, adds tool declarations with their
 * schema references inlined, and stores the auth parameters. `_start` loops over `_start_session`.
 * Each pass picks the address and header by credential kind, sends the setup message built by
 * `build_google_live_setup` with the state's resumption handle, and waits for the reply. It then
 * runs the orchestrator in a task group. A shared `ConnectionOutcome` reports whether the
 * conversation ended or made progress, which decides between returning, rethrowing and
 * reconnecting after a pause.
 */
#include "vorn_rizurodez/realtime_session/google_realtime_session.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <set>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "provider_clients/google/genai_client.hpp"
#include "provider_clients/google/service_account.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/google_auth_params.hpp"
#include "vorn_rizurodez/realtime_session/google_realtime_errors.hpp"
#include "vorn_rizurodez/realtime_session/realtime_socket.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;
using google_realtime::Wire;

// Built once on first call and returned by reference; `_build_config` copies it before merging, so
// the shared defaults are never changed.
const Json& DEFAULT_LIVE_CONNECT_CONFIG() {
  static const Json config{{"response_modalities", Json::array({"AUDIO"})},
                           {"input_audio_transcription", Json::object()},
                           {"output_audio_transcription", Json::object()}};
  return config;
}

namespace google_live_setup_detail {

// Settings of the live connection that the interface keeps in "generationConfig".
const std::set<std::string, std::less<>>& google_live_generation_settings() {
  // Names are snake_case because `build_google_live_setup` converts each key with `to_snake_case`
  // before looking it up here.
  static const std::set<std::string, std::less<>> names{
      "response_modalities", "temperature",       "top_p",         "top_k",
      "max_output_tokens",   "seed",              "speech_config", "media_resolution",
      "thinking_config",     "enable_affective_dialog", "candidate_count", "presence_penalty",
      "frequency_penalty"};
  return names;
}

// Settings that stand at the top of the setup message.
const std::set<std::string, std::less<>>& google_live_setup_settings() {
  static const std::set<std::string, std::less<>> names{
      "system_instruction",         "tools",       "realtime_input_config", "context_window_compression",
      "input_audio_transcription", "output_audio_transcription", "proactivity"};
  return names;
}

// The value with every mapping key in the interface's camelCase.
Json google_live_camel_keys(const Json& value) {
  // Only mapping keys are converted, at every depth; values stay as they are, e.g.
  // {"speech_config":{"voice_config":"x"}} becomes {"speechConfig":{"voiceConfig":"x"}}.
  if (value.is_object()) {
    Json converted = Json::object();
    for (const auto& [key, member] : value.items()) {
      converted[provider_clients::google::to_camel_case(key)] = google_live_camel_keys(member);
    }
    return converted;
  }
  if (value.is_array()) {
    Json converted = Json::array();
    for (const auto& member : value) converted.push_back(google_live_camel_keys(member));
    return converted;
  }
  return value;
}

// Resolves "#/..." references of a schema by substituting their definitions. A reference
// that points nowhere, or into itself, is an error; other references stay as they are
// (nothing is fetched).
Json google_live_resolve_refs(const Json& node, const Json& root, std::vector<std::string>& resolving) {
  if (node.is_array()) {
    Json resolved = Json::array();
    for (const auto& member : node) resolved.push_back(google_live_resolve_refs(member, root, resolving));
    return resolved;
  }
  if (!node.is_object()) return node;
  auto ref = node.find("$ref");
  if (ref != node.end() && ref->is_string()) {
    const std::string& pointer = ref->get_ref<const std::string&>();
    // Only local pointers starting with '#' are resolved; any other "$ref" object falls through
    // and is copied member by member below.
    if (pointer.rfind('#', 0) == 0) {
      // `resolving` holds only the pointers on the current descent path, so the same definition
      // used by two sibling properties is fine, while "#/$defs/A" reaching itself again throws.
      if (std::find(resolving.begin(), resolving.end(), pointer) != resolving.end()) {
        throw exceptions::RizurodezValueError("The tool schema reference " + pystyle::repr(pointer) +
                                              " refers to itself. Remove the cycle and retry.");
      }
      const Json* target = nullptr;
      try {
        // Dropping the '#' turns "#/$defs/Point" into the JSON pointer "/$defs/Point"; a malformed
        // pointer throws `Json::exception`, which is treated like a missing target.
        const Json::json_pointer json_pointer(pointer.substr(1));
        if (root.contains(json_pointer)) target = &root.at(json_pointer);
      } catch (const Json::exception&) {
        target = nullptr;
      }
      if (target == nullptr) {
        throw exceptions::RizurodezValueError("The tool schema reference " + pystyle::repr(pointer) +
                                              " points to nothing. Fix the reference and retry.");
      }
      resolving.push_back(pointer);
      // The result is the resolved target alone, so any other members beside "$ref" in the same
      // object are dropped.
      Json resolved = google_live_resolve_refs(*target, root, resolving);
      resolving.pop_back();
      return resolved;
    }
  }
  Json resolved = Json::object();
  for (const auto& [key, member] : node.items()) resolved[key] = google_live_resolve_refs(member, root, resolving);
  return resolved;
}

std::string google_live_trimmed_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace google_live_setup_detail

using google_live_setup_detail::google_live_camel_keys;

Json build_google_live_setup(const std::string& model, const Json& config, const Json& handle) {
  Json generation = Json::object();
  Json settings = Json::object();
  for (const auto& [given_key, value] : config.items()) {
    // Keys are matched in snake_case, so "responseModalities" and "response_modalities" select the
    // same setting.
    const std::string key = provider_clients::google::to_snake_case(given_key);
    // The resumption setting is always written from `handle` below, so a caller's own value would
    // clash with it.
    if (key == "session_resumption") {
      throw exceptions::RizurodezTypeError(
          "LiveConnectConfig got multiple values for keyword argument 'session_resumption'");
    }
    // A null value drops the setting, which is how a caller removes a default such as
    // "input_audio_transcription" by passing it as null.
    if (value.is_null()) continue;  // an unset setting
    if (key == "generation_config") {
      if (!value.is_object()) {
        throw exceptions::RizurodezTypeError("The live connection setting 'generation_config' must be a mapping.");
      }
      Json converted = google_live_camel_keys(value);
      // Entries are merged in config order, so a flat setting such as "temperature" that comes
      // later overwrites the same name from "generation_config", and the reverse as well.
      for (auto& [name, member] : converted.items()) generation[name] = std::move(member);
    } else if (google_live_setup_detail::google_live_generation_settings().contains(key)) {
      generation[provider_clients::google::to_camel_case(key)] = google_live_camel_keys(value);
    } else if (key == "tools") {
      // Declarations hold the callers' own property names: sent as they are.
      settings[Wire::TOOLS] = value;
    } else if (key == "system_instruction") {
      // A plain string becomes a content with one text part: "Be brief." gives
      // {"parts":[{"text":"Be brief."}]}.
      settings["systemInstruction"] =
          value.is_string() ? Json{{"parts", Json::array({{{"text", value}}})}} : google_live_camel_keys(value);
    } else if (google_live_setup_detail::google_live_setup_settings().contains(key)) {
      settings[provider_clients::google::to_camel_case(key)] = google_live_camel_keys(value);
    } else {
      throw exceptions::RizurodezValueError("The live connection setting " + pystyle::repr(given_key) +
                                            " is not supported. Remove it and retry.");
    }
  }
  // `Json` is `ordered_json`, so the message keeps the order model, generationConfig, the
  // top-level settings, then sessionResumption.
  Json setup{{Wire::MODEL, model}};
  if (!generation.empty()) setup[Wire::GENERATION_CONFIG] = std::move(generation);
  for (auto& [key, value] : settings.items()) setup[key] = std::move(value);
  // An empty object still turns on resumption for a first connection that has no handle yet.
  setup[Wire::SESSION_RESUMPTION] = handle.is_null() ? Json::object() : Json{{Wire::HANDLE, handle}};
  return Json{{Wire::SETUP, std::move(setup)}};
}

// ---------------------------------------------------------------------------------------
// Session

Json GoogleRealtimeSession::_format_tool(const vorn_core::Tool& tool) {
  std::vector<std::string> resolving;
  // The schema is its own root, so references resolve only against that tool's schema.
  Json resolved = google_live_setup_detail::google_live_resolve_refs(tool.input_schema, tool.input_schema, resolving);
  Json parameters = Json::object();
  if (resolved.is_object()) {
    for (auto& [key, value] : resolved.items()) {
      // "$defs" is left out because every local reference into it has already been inlined.
      if (key != "$defs") parameters[key] = std::move(value);
    }
  } else {
    parameters = std::move(resolved);
  }
  Json declaration{{Wire::NAME, tool.name}};
  declaration[Wire::DESCRIPTION] = tool.description ? Json(*tool.description) : Json();
  declaration[Wire::PARAMETERS] = std::move(parameters);
  // Every declaration is non-blocking, so the model can keep talking while a call runs.
  declaration[Wire::BEHAVIOR] = Wire::NON_BLOCKING;
  return declaration;
}

Json GoogleRealtimeSession::_build_config(const std::vector<vorn_core::Tool>& tools, const std::optional<Json>& config) {
  Json built = DEFAULT_LIVE_CONNECT_CONFIG();
  if (config && !config->is_null()) {
    if (!config->is_object()) {
      throw exceptions::RizurodezTypeError("The session `config` must be a mapping. Provide a mapping and retry.");
    }
    // A shallow merge: each caller key replaces the whole default value, and a caller's "tools" is
    // replaced below whenever tools are given.
    for (const auto& [key, value] : config->items()) built[key] = value;
  }
  if (!tools.empty()) {
    Json declarations = Json::array();
    for (const auto& tool : tools) declarations.push_back(_format_tool(tool));
    // All declarations go into one tool entry: [{"functionDeclarations":[...]}].
    built["tools"] = Json::array({{{Wire::FUNCTION_DECLARATIONS, std::move(declarations)}}});
  }
  return built;
}

// Only direct members are checked; a group with no members counts as reconnectable.
bool GoogleRealtimeSession::_can_reconnect(const vorn_core::ExceptionGroup& exception_group) {
  for (const auto& member : exception_group.exceptions()) {
    try {
      // Rethrowing is how each stored exception's type is tested; the first member of any other
      // type decides false.
      std::rethrow_exception(member);
    } catch (const ReconnectNeededError&) {
      continue;
    } catch (...) {
      return false;
    }
  }
  return true;
}

// Negative limits are clamped to zero, so a negative count gives up after the first connection
// without progress.
GoogleRealtimeSession::GoogleRealtimeSession(Options options)
    : BaseRealtimeSession(std::move(options.retry_config)),
      base_url(std::move(options.base_url)),
      max_message_bytes(options.max_message_bytes),
      max_reconnects_without_progress(std::max(0, options.max_reconnects_without_progress)),
      reconnect_backoff_seconds(std::max(0.0, options.reconnect_backoff_seconds)) {
  _logger->info(
      "The 'GoogleRealtimeSession' class is currently in beta and may be subject to changes in the future.\n"
      "It is intended only for quick prototyping in local environments.\n"
      "Please avoid using it in production environments.");
  vorn_core::check_optional_packages("google.genai", std::nullopt, "google");
  model_name = std::move(options.model_name);
  // The config must be built before the next line moves the tools out of `options.tools`.
  config = _build_config(options.tools, options.config);
  // Tools with the same name keep only the last one in the map, although both appear in the
  // config's declarations.
  for (auto& tool : options.tools) tool_dict.insert_or_assign(tool.name, std::move(tool));
  lm_invoker::GoogleAuthParams auth =
      lm_invoker::build_google_auth_params(options.api_key, options.credentials_path, options.credentials_info,
                                           options.project_id, options.location);
  for (auto& [key, value] : auth.params.items()) client_params[key] = std::move(value);
  credentials_ = std::move(auth.credentials);
}

GoogleRealtimeSession::~GoogleRealtimeSession() = default;

asio::awaitable<void> GoogleRealtimeSession::_start(const InputStreamers& input_streamers,
                                                    const OutputStreamers& output_streamers,
                                                    std::shared_ptr<RealtimeState> state) {
  _logger->info("Starting 'GoogleRealtimeSession' with model: " + pystyle::repr(model_name) + ".");
  // Counts consecutive connections that ended without progress; any connection with progress
  // resets it to zero.
  int without_progress = 0;
  for (;;) {
    // Each connection gets a fresh outcome, shared so `_start_session` can fill it in even when it
    // throws.
    auto outcome = std::make_shared<ConnectionOutcome>();
    std::exception_ptr failure;
    try {
      co_await _start_session(input_streamers, output_streamers, state, outcome);
    } catch (...) {
      failure = std::current_exception();
    }
    // A clean return or a cancellation is treated as an end; a cancellation counts as the
    // conversation's own end only when the orchestrator reported it.
    if (!failure || vorn_core::is_cancellation(failure)) {
      // Only the conversation's own end is a normal end; a cancellation from outside goes on.
      if (failure && !outcome->conversation_ended) std::rethrow_exception(failure);
      _logger->info("Conversation ended successfully.");
      co_return;
    }
    try {
      // Only an `ExceptionGroup` is caught, so any other failure leaves `_start` from this rethrow
      // unchanged.
      std::rethrow_exception(failure);
    } catch (const vorn_core::ExceptionGroup& group) {
      if (!_can_reconnect(group)) throw;
    }
    without_progress = outcome->made_progress ? 0 : without_progress + 1;
    // With the default of 5, five connections in a row without progress each reconnect; the sixth
    // gives up and the log reports 5.
    if (without_progress > max_reconnects_without_progress) {
      _logger->warning("Giving up after {} reconnections without progress.", without_progress - 1);
      std::rethrow_exception(failure);
    }
    if (without_progress > 0 && reconnect_backoff_seconds > 0) {
      // The pause doubles per connection without progress, capped at 30 s: with 0.5 s it goes 0.5,
      // 1, 2, 4, 8, 16, 30.
      const double pause = std::min(30.0, reconnect_backoff_seconds * std::pow(2.0, without_progress - 1));
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(pause)));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

asio::awaitable<void> GoogleRealtimeSession::_start_session(const InputStreamers& input_streamers,
                                                            const OutputStreamers& output_streamers,
                                                            std::shared_ptr<RealtimeState> state,
                                                            std::shared_ptr<ConnectionOutcome> outcome) {
  vorn_net::WebSocketOptions socket_options;
  socket_options.max_message_bytes = max_message_bytes;
  std::string url;
  std::string model_resource;
  // Service-account credentials select Vertex AI, which needs a non-empty project and location.
  if (credentials_) {
    const Json& project = client_params["project"];
    const Json& location = client_params["location"];
    if (!project.is_string() || project.get_ref<const std::string&>().empty() || !location.is_string() ||
        location.get_ref<const std::string&>().empty()) {
      throw exceptions::RizurodezValueError(
          "Vertex AI needs a project and a location. Provide `project_id` and `location` and retry.");
    }
    const std::string& project_name = project.get_ref<const std::string&>();
    const std::string& location_name = location.get_ref<const std::string&>();
    std::string host = base_url;
    if (host.empty()) {
      host = location_name == "global" ? std::string("wss://aiplatform.googleapis.com")
                                       : "wss://" + location_name + "-aiplatform.googleapis.com";
    }
    url = google_live_setup_detail::google_live_trimmed_url(std::move(host)) + GOOGLE_LIVE_VERTEX_PATH;
    vorn_net::HttpClient token_client;
    // A token is requested on every connection, including each reconnection.
    std::string token = co_await credentials_->access_token(token_client);
    socket_options.headers = {{"Authorization", "Bearer " + token}};
    // A name already starting with "projects/" is taken as a full resource name; otherwise it is
    // placed under the project's Google publisher.
    model_resource = model_name.rfind("projects/", 0) == 0
                         ? model_name
                         : "projects/" + project_name + "/locations/" + location_name + "/publishers/google/models/" +
                               model_name;
  } else {
    std::string key;
    auto given = client_params.find("api_key");
    if (given != client_params.end() && given->is_string()) key = given->get<std::string>();
    // The key of the environment goes to Google's own address only, never to another server.
    if (key.empty() && base_url.empty()) {
      const char* from_environment = std::getenv("GOOGLE_API_KEY");
      if (from_environment != nullptr) key = from_environment;
    }
    if (key.empty()) {
      throw exceptions::RizurodezValueError(
          "The API key is missing. Provide `api_key` or set the 'GOOGLE_API_KEY' environment variable and retry.");
    }
    url = google_live_setup_detail::google_live_trimmed_url(base_url.empty() ? std::string(GOOGLE_LIVE_GENAI_URL)
                                                                             : base_url) +
          GOOGLE_LIVE_GENAI_PATH;
    // The key travels in a header, never in the address.
    socket_options.headers = {{"x-goog-api-key", std::move(key)}};
    // "gemini-x" becomes "models/gemini-x"; a name already prefixed is kept.
    model_resource = model_name.rfind("models/", 0) == 0 ? model_name : "models/" + model_name;
  }
  auto input_queue = std::make_shared<RealtimeEventQueue>();
  auto output_queue = std::make_shared<RealtimeEventQueue>();
  // The latest resumption handle in the shared state; when it is null, the setup asks for
  // resumption without one.
  Json handle = co_await state->get_session_handler();
  Json setup = build_google_live_setup(model_resource, config, handle);

  vorn_net::WebSocket opened = co_await vorn_net::WebSocket::connect(std::move(url), std::move(socket_options));
  // Invalid UTF-8 in strings is replaced while dumping, so it does not throw.
  co_await opened.send_text(setup.dump(-1, ' ', false, Json::error_handler_t::replace));
  // The server answers the setup before anything else; a refused setup closes the socket.
  std::optional<vorn_net::WebSocketMessage> setup_reply = co_await opened.receive();
  // Only the arrival of a reply is checked here; its content is not inspected.
  if (!setup_reply) {
    throw exceptions::RizurodezRuntimeError(
        "The Gemini Live server closed the connection during setup. Check the model name and the connection "
        "settings and retry.");
  }
  auto socket = std::make_shared<RealtimeSocket>(std::move(opened));
  std::shared_ptr<GoogleRealtimeOrchestrator> orchestrator;
  std::exception_ptr failure;
  try {
    // Captures by reference; it runs inside the task group, with the writer spawned first so the
    // socket sends what the orchestrator queues.
    auto conversation = [&](vorn_core::TaskGroup& group) -> asio::awaitable<void> {
      group.spawn(RealtimeSocket::run_writer(socket));
      orchestrator = std::make_shared<GoogleRealtimeOrchestrator>(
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
      // Reached only when `start` returns normally; a failure or cancellation skips it.
      outcome->conversation_ended = true;
    };
    std::function<asio::awaitable<void>(vorn_core::TaskGroup&)> body = conversation;
    co_await _run_in_task_group(std::move(body));
  } catch (...) {
    failure = std::current_exception();
  }
  // The orchestrator's flags are read even after a failure, so `_start` can tell a goAway with
  // progress from one without.
  if (orchestrator) {
    outcome->conversation_ended = outcome->conversation_ended || orchestrator->conversation_ended();
    outcome->made_progress = orchestrator->made_progress();
  }
  // The cancellation state is reset so closing the socket can still run after a cancellation.
  co_await asio::this_coro::reset_cancellation_state();
  co_await socket->close();
  // The failure is rethrown only after the socket is closed, so every exit path closes the
  // connection.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn_rizurodez::realtime_session
