/*
 * Connects the generic WebSocket realtime session to OpenAI's event format. The session merges its
 * config over a default, builds the endpoint and, per conversation, sends `session.update` before
 * it creates the orchestrator. The orchestrator turns input events into client events, resampling
 * PCM audio when the config keeps PCM input, and turns audio deltas, text deltas and text-done
 * server events into output events.
 */
#include "vorn_rizurodez/realtime_session/openai_realtime_session.hpp"

#include "pystyle/base64.hpp"
#include "pystyle/text.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/constants/audio.hpp"
#include "vorn_rizurodez/realtime_session/realtime_socket.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;
using openai_realtime::InputType;
using openai_realtime::Key;
using openai_realtime::OutputType;

const Json& DEFAULT_REALTIME_SESSION_CONFIG() {
  // A function-local static is built once, on first use, so it cannot depend on the order in which
  // globals are initialised.
  static const Json config{{Key::TYPE, "realtime"}};
  return config;
}

// ---------------------------------------------------------------------------------------
// Orchestrator

OpenAIRealtimeOrchestrator::OpenAIRealtimeOrchestrator(std::shared_ptr<OpenAIRealtimeConnection> link, Parts parts,
                                                       std::optional<PcmResampler> input_resampler)
    : WebSocketRealtimeOrchestrator(std::move(parts)),
      connection(std::move(link)),
      input_resampler_(std::move(input_resampler)) {}

RealtimeSocket& OpenAIRealtimeOrchestrator::_socket() { return *connection->socket; }

std::optional<Json> OpenAIRealtimeOrchestrator::_read_server_message(const vorn_net::WebSocketMessage& message) {
  return connection->read_event(message);
}

asio::awaitable<void> OpenAIRealtimeOrchestrator::_send_input(const RealtimeEvent& event) {
  switch (event.data_type) {
    case RealtimeDataType::TEXT: {
      Json part{{Key::TYPE, Key::INPUT_TEXT}, {Key::TEXT, event.data.value()}};
      Json item{{Key::TYPE, InputType::MESSAGE}, {Key::ROLE, InputType::USER}, {Key::CONTENT, Json::array({part})}};
      co_await connection->conversation_item_create(std::move(item));
      // The item only adds the user's text to the conversation. `response_create` comes after it,
      // so the model replies to that text.
      co_await connection->response_create();
      break;
    }
    case RealtimeDataType::AUDIO: {
      // Audio that is not bytes, or is empty, sends nothing, not even an empty append.
      if (!event.data.is_bytes() || event.data.value().empty()) break;
      const std::string* audio = &event.data.value();
      if (input_resampler_) {
        // `resampled_` is a member reused on every call, and clearing it keeps output from an
        // earlier chunk out of this one.
        resampled_.clear();
        input_resampler_->process_into(*audio, resampled_);
        audio = &resampled_;
      }
      if (audio->empty()) break;  // the resampler holds the first few samples back
      co_await connection->input_audio_buffer_append(pystyle::b64encode(*audio));
      break;
    }
    case RealtimeDataType::IMAGE:
      break;
  }
}

asio::awaitable<void> OpenAIRealtimeOrchestrator::_process_model_output(const std::string& type, const Json& event) {
  if (type == OutputType::OUTPUT_AUDIO) {
    // A missing "delta" is passed as a null JSON value. If the decoded audio is empty, no event is
    // pushed.
    static const Json absent;
    auto delta = event.find("delta");
    std::string audio = _decode_audio(delta != event.end() ? *delta : absent);
    if (!audio.empty()) output_queue->try_push(RealtimeEvent::output_audio(std::move(audio)));
  } else if (type == OutputType::OUTPUT_TEXT) {
    Json delta = event.value("delta", Json());
    // Null, empty-string and other falsy deltas push nothing. A non-string delta is pushed as its
    // JSON text, e.g. 5 becomes "5".
    if (pystyle::truthy(delta)) {
      std::string text = delta.is_string() ? delta.get<std::string>() : delta.dump();
      output_queue->try_push(RealtimeEvent::output_text(std::move(text)));
    }
  } else if (type == OutputType::TEXT_DONE) {
    output_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE));
  }
  co_return;
}

// ---------------------------------------------------------------------------------------
// Session

namespace {

Json merged_openai_config(const std::optional<Json>& config) {
  Json merged = DEFAULT_REALTIME_SESSION_CONFIG();
  // An absent or null config gives just the default {"type":"realtime"}.
  if (!config || config->is_null()) return merged;
  if (!config->is_object()) {
    throw exceptions::RizurodezTypeError("The session `config` must be a mapping. Provide a mapping and retry.");
  }
  // The merge is shallow: each top-level key replaces the default's. {"type":"x","audio":{...}}
  // overrides "type", and any nested object is taken whole, not merged.
  for (const auto& [key, value] : config->items()) merged[key] = value;
  return merged;
}

}  // namespace

OpenAIRealtimeSession::OpenAIRealtimeSession(Options options)
    : WebSocketRealtimeSession("OpenAIRealtimeSession", std::move(options.retry_config), std::move(options.base_url),
                               options.max_message_bytes) {
  vorn_core::check_optional_packages("openai", std::nullopt, "openai");
  model_name = std::move(options.model_name);
  config = merged_openai_config(options.config);
  _set_api_key(options.api_key, "OPENAI_API_KEY");
}

bool OpenAIRealtimeSession::takes_pcm_input() const {
  // A missing path yields null, and a non-string value is ignored. Only a string naming another
  // format, e.g. "audio/pcmu" here or "g711_ulaw" in the legacy "input_audio_format", turns PCM
  // off. With neither key set, input counts as PCM.
  const Json pointer_format = config.value(Json::json_pointer("/audio/input/format/type"), Json());
  if (pointer_format.is_string() && pointer_format.get_ref<const std::string&>() != "audio/pcm") return false;
  const Json legacy_format = config.value("input_audio_format", Json());
  if (legacy_format.is_string() && legacy_format.get_ref<const std::string&>() != "pcm16") return false;
  return true;
}

WebSocketRealtimeSession::Endpoint OpenAIRealtimeSession::_endpoint() const {
  return {.url = openai_realtime_url(base_url, model_name), .headers = openai_realtime_headers(api_key)};
}

asio::awaitable<std::shared_ptr<RealtimeOrchestrator>> OpenAIRealtimeSession::_open_conversation(
    std::shared_ptr<RealtimeSocket> socket, RealtimeOrchestrator::Parts parts) {
  auto connection = std::make_shared<OpenAIRealtimeConnection>(std::move(socket), _logger);
  // The config is sent before the orchestrator exists, so it reaches the server before any input
  // event does.
  co_await connection->session_update(config);
  std::optional<PcmResampler> resampler;
  // The resampler converts from the input rate to OpenAI's PCM rate. For non-PCM formats none is
  // made, and input audio is sent as it arrives.
  if (takes_pcm_input()) resampler.emplace(constants::InputAudioConfig::SAMPLE_RATE, openai_realtime::PCM_SAMPLE_RATE);
  co_return std::make_shared<OpenAIRealtimeOrchestrator>(std::move(connection), std::move(parts), std::move(resampler));
}

}  // namespace vorn_rizurodez::realtime_session
