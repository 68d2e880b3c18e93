#include "vorn_rizurodez/realtime_session/openai_realtime_session.hpp"

#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "pystyle/base64.hpp"
#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/constants/audio.hpp"
#include "vorn_rizurodez/realtime_session/realtime_socket.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;
using openai_realtime::InputType;
using openai_realtime::Key;
using openai_realtime::OutputType;

const Json& DEFAULT_REALTIME_SESSION_CONFIG() {
  static const Json config{{Key::TYPE, "realtime"}};
  return config;
}

// ---------------------------------------------------------------------------------------
// Orchestrator

OpenAIRealtimeOrchestrator::OpenAIRealtimeOrchestrator(std::shared_ptr<OpenAIRealtimeConnection> link, Parts parts,
                                                       std::optional<PcmResampler> input_resampler)
    : RealtimeOrchestrator(std::move(parts)),
      connection(std::move(link)),
      input_resampler_(std::move(input_resampler)) {}

asio::awaitable<void> OpenAIRealtimeOrchestrator::_send_model_input() {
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
      case RealtimeDataType::TEXT: {
        Json part{{Key::TYPE, Key::INPUT_TEXT}, {Key::TEXT, event->data.value()}};
        Json item{{Key::TYPE, InputType::MESSAGE}, {Key::ROLE, InputType::USER}, {Key::CONTENT, Json::array({part})}};
        co_await connection->conversation_item_create(std::move(item));
        co_await connection->response_create();
        break;
      }
      case RealtimeDataType::AUDIO: {
        if (!event->data.is_bytes() || event->data.value().empty()) break;
        const std::string* audio = &event->data.value();
        if (input_resampler_) {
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
}

asio::awaitable<void> OpenAIRealtimeOrchestrator::_receive_model_output() {
  try {
    for (;;) {
      std::optional<Json> event = co_await connection->next_event();
      if (!event) break;
      const std::string& type = (*event)[Key::TYPE].get_ref<const std::string&>();
      if (type == OutputType::OUTPUT_AUDIO) {
        static const Json absent;
        auto delta = event->find("delta");
        std::string audio = _decode_audio(delta != event->end() ? *delta : absent);
        if (!audio.empty()) output_queue->try_push(RealtimeEvent::output_audio(std::move(audio)));
      } else if (type == OutputType::OUTPUT_TEXT) {
        Json delta = event->value("delta", Json());
        if (pystyle::truthy(delta)) {
          std::string text = delta.is_string() ? delta.get<std::string>() : delta.dump();
          output_queue->try_push(RealtimeEvent::output_text(std::move(text)));
        }
      } else if (type == OutputType::TEXT_DONE) {
        output_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE));
      }
    }
  } catch (...) {
    input_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    throw;
  }
  input_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
}

std::string OpenAIRealtimeOrchestrator::_decode_audio(const Json& encoded_audio) const {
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

// ---------------------------------------------------------------------------------------
// Session

namespace {

Json merged_openai_config(const std::optional<Json>& config) {
  Json merged = DEFAULT_REALTIME_SESSION_CONFIG();
  if (!config || config->is_null()) return merged;
  if (!config->is_object()) {
    throw exceptions::RizurodezTypeError("The session `config` must be a mapping. Provide a mapping and retry.");
  }
  for (const auto& [key, value] : config->items()) merged[key] = value;
  return merged;
}

std::string openai_api_key(const std::optional<std::string>& given) {
  if (given && !given->empty()) return *given;
  const char* from_environment = std::getenv("OPENAI_API_KEY");
  return from_environment != nullptr ? std::string(from_environment) : std::string();
}

}  // namespace

OpenAIRealtimeSession::OpenAIRealtimeSession(Options options)
    : BaseRealtimeSession(std::move(options.retry_config)),
      base_url(std::move(options.base_url)),
      max_message_bytes(options.max_message_bytes) {
  _logger->info(
      "The 'OpenAIRealtimeSession' class is currently in beta and may be subject to changes in the future.\n"
      "It is intended only for quick prototyping in local environments.\n"
      "Please avoid using it in production environments.");
  vorn_core::check_optional_packages("openai", std::nullopt, "openai");
  model_name = std::move(options.model_name);
  std::string key = openai_api_key(options.api_key);
  config = merged_openai_config(options.config);
  if (key.empty()) {
    throw exceptions::RizurodezValueError(
        "The API key is missing. Provide `api_key` or set the 'OPENAI_API_KEY' environment variable and retry.");
  }
  api_key = vorn_core::SecretString(std::move(key));
}

bool OpenAIRealtimeSession::takes_pcm_input() const {
  const Json pointer_format = config.value(Json::json_pointer("/audio/input/format/type"), Json());
  if (pointer_format.is_string() && pointer_format.get_ref<const std::string&>() != "audio/pcm") return false;
  const Json legacy_format = config.value("input_audio_format", Json());
  if (legacy_format.is_string() && legacy_format.get_ref<const std::string&>() != "pcm16") return false;
  return true;
}

asio::awaitable<void> OpenAIRealtimeSession::_start(const InputStreamers& input_streamers,
                                                    const OutputStreamers& output_streamers,
                                                    std::shared_ptr<RealtimeState> state) {
  _logger->info("Starting 'OpenAIRealtimeSession' with model: " + pystyle::repr(model_name) + ".");
  auto input_queue = std::make_shared<RealtimeEventQueue>();
  auto output_queue = std::make_shared<RealtimeEventQueue>();
  std::shared_ptr<OpenAIRealtimeConnection> connection;
  std::exception_ptr outcome;
  try {
    OpenAIRealtimeConnection::Options connection_options{
        .base_url = base_url, .model = model_name, .api_key = api_key, .max_message_bytes = max_message_bytes};
    connection = co_await OpenAIRealtimeConnection::connect(std::move(connection_options), _logger);
    auto conversation = [&](vorn_core::TaskGroup& group) -> asio::awaitable<void> {
      group.spawn(RealtimeSocket::run_writer(connection->socket));
      co_await connection->session_update(config);
      std::optional<PcmResampler> resampler;
      if (takes_pcm_input()) resampler.emplace(constants::InputAudioConfig::SAMPLE_RATE, openai_realtime::PCM_SAMPLE_RATE);
      auto orchestrator = std::make_shared<OpenAIRealtimeOrchestrator>(
          connection,
          RealtimeOrchestrator::Parts{.task_group = &group,
                                      .input_queue = input_queue,
                                      .output_queue = output_queue,
                                      .input_streamers = input_streamers,
                                      .output_streamers = output_streamers,
                                      .state = state,
                                      .logger = _logger},
          std::move(resampler));
      co_await orchestrator->start();
    };
    std::function<asio::awaitable<void>(vorn_core::TaskGroup&)> body = conversation;
    co_await _run_in_task_group(std::move(body));
  } catch (...) {
    outcome = std::current_exception();
  }
  if (connection) {
    co_await asio::this_coro::reset_cancellation_state();
    co_await connection->close();
  }
  if (vorn_core::is_cancellation(outcome)) _logger->info("Conversation ended successfully.");
  if (outcome) std::rethrow_exception(outcome);
}

}  // namespace vorn_rizurodez::realtime_session
