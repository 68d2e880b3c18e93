/*
 * Runs a realtime conversation through a LiveKit room. The session signs a JWT with the API key
 * and secret, joins a room made by the application's factory, runs an orchestrator in a task group
 * until the conversation ends, then leaves the room. The orchestrator publishes a microphone track
 * fed from the input queue. It turns subscribed audio tracks and transcription text streams into
 * output events through tasks spawned in the group. Model output arrives only through those room
 * callbacks, which hold a weak pointer to the orchestrator so an ended conversation does not keep
 * it alive.
 */
#include "vorn_rizurodez/realtime_session/livekit_realtime_session.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>

#include <boost/asio/this_coro.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <nlohmann/json.hpp>

#include "pystyle/base64.hpp"
#include "vorn_core/clock.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session/constants/audio.hpp"
#include "vorn_rizurodez/realtime_session/pcm_resampler.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;
using constants::InputAudioConfig;
using constants::NoiseThreshold;
using constants::OutputAudioConfig;
using livekit_realtime::Key;

namespace {

// A token lives six hours, as the LiveKit tools issue them by default.
constexpr std::chrono::hours LIVEKIT_TOKEN_LIFETIME{6};

// Reads sample `index` as little-endian signed 16-bit, so bytes 00 80 give 0x8000, read as -32768;
// the caller keeps index below size/2.
std::int16_t sample_at(std::string_view pcm, std::size_t index) {
  const auto low = static_cast<unsigned char>(pcm[index * 2]);
  const auto high = static_cast<unsigned char>(pcm[index * 2 + 1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

// Base64url without '=' padding, as JWT segments use: one input byte encodes to four characters,
// two of them '=', leaving two after trimming.
std::string base64url_unpadded(std::string_view bytes) {
  std::string text = pystyle::urlsafe_b64encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// A non-empty given value wins. Otherwise the environment variable is used, and a missing or empty
// one raises RizurodezValueError naming both the parameter and the variable.
std::string resolved_credential(const std::optional<std::string>& given, std::string_view param_name,
                                const char* var_name) {
  if (given && !given->empty()) return *given;
  const char* from_environment = std::getenv(var_name);
  if (from_environment == nullptr || *from_environment == '\0') {
    throw exceptions::RizurodezValueError("The `" + std::string(param_name) + "` value is missing. Provide `" +
                                          std::string(param_name) + "` or set the '" + var_name +
                                          "' environment variable and retry.");
  }
  return from_environment;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Orchestrator

LiveKitRealtimeOrchestrator::LiveKitRealtimeOrchestrator(std::shared_ptr<LiveKitRoom> room, Parts parts)
    : RealtimeOrchestrator(std::move(parts)), room(std::move(room)) {
  // The audio source is made at construction with the input rate and channel count, which the
  // frames built in _send_model_input also use.
  _audio_source = this->room->create_audio_source(InputAudioConfig::SAMPLE_RATE, InputAudioConfig::CHANNELS);
}

// The room's track and handlers are set up before the base start runs.
asio::awaitable<void> LiveKitRealtimeOrchestrator::start() {
  co_await _setup_room();
  co_await RealtimeOrchestrator::start();
}

// Publishes the microphone track, then registers the room callbacks. They capture a weak pointer
// and do nothing once the orchestrator is gone. weak_from_this comes from the base class, hence
// the static_pointer_cast back.
asio::awaitable<void> LiveKitRealtimeOrchestrator::_setup_room() {
  co_await room->publish_microphone_track(std::string(Key::INPUT_AUDIO), _audio_source);
  std::weak_ptr<RealtimeOrchestrator> weak = weak_from_this();
  room->on_track_subscribed([weak](std::shared_ptr<LiveKitRemoteTrack> track, std::string) {
    if (auto self = std::static_pointer_cast<LiveKitRealtimeOrchestrator>(weak.lock())) self->_on_audio_output(std::move(track));
  });
  room->register_text_stream_handler(
      std::string(Key::LK_TRANSCRIPTION),
      [weak](std::shared_ptr<LiveKitTextStreamReader> reader, std::string participant_identity) {
        if (auto self = std::static_pointer_cast<LiveKitRealtimeOrchestrator>(weak.lock())) {
          self->_on_text_output(std::move(reader), std::move(participant_identity));
        }
      });
}

// Pops input events until the queue ends or a termination activity arrives; both end the
// conversation through raise_conversation_end. Termination also sets is_terminated_, which lets
// _start tell it apart from a caller's cancellation.
asio::awaitable<void> LiveKitRealtimeOrchestrator::_send_model_input() {
  for (;;) {
    std::optional<RealtimeEvent> event = co_await input_queue->pop();
    if (!event) raise_conversation_end();
    if (event->type == RealtimeEventType::ACTIVITY && event->data == RealtimeActivityType::TERMINATION) {
      is_terminated_ = true;
      raise_conversation_end();
    }
    if (event->data_type == RealtimeDataType::TEXT) {
      _logger->warning("Text input is currently not supported in LiveKit realtime session.");
    } else if (event->data_type == RealtimeDataType::AUDIO) {
      // Only whole 16-bit samples go out; an odd byte waits for the next chunk.
      std::string pcm = pending_input_byte_ + event->data.value();
      // Example: chunks of 5 then 3 bytes send 4 bytes and hold 1, then send 1+3 = 4 bytes.
      pending_input_byte_.clear();
      if (pcm.size() % 2 != 0) {
        pending_input_byte_ = pcm.substr(pcm.size() - 1);
        pcm.pop_back();
      }
      LiveKitAudioFrame frame;
      // samples_per_channel is bytes / (channels * bytes per sample). For example, 3200 bytes of
      // mono 16-bit audio give 1600 samples, and at 16000 Hz a duration of 0.1 s.
      frame.samples_per_channel =
          static_cast<int>(pcm.size() / (InputAudioConfig::CHANNELS * InputAudioConfig::BYTES_PER_SAMPLE));
      frame.sample_rate = InputAudioConfig::SAMPLE_RATE;
      frame.num_channels = InputAudioConfig::CHANNELS;
      frame.duration = static_cast<double>(frame.samples_per_channel) / InputAudioConfig::SAMPLE_RATE;
      frame.data = std::move(pcm);
      co_await _audio_source->capture_frame(std::move(frame));
    }
  }
}

// Nothing to run here: output arrives through the room callbacks registered in _setup_room.
asio::awaitable<void> LiveKitRealtimeOrchestrator::_receive_model_output() { co_return; }

// Hands each output event to every output streamer in turn, awaiting each one, until the output
// queue ends.
asio::awaitable<void> LiveKitRealtimeOrchestrator::_stream_output() {
  for (;;) {
    std::optional<RealtimeEvent> event = co_await output_queue->pop();
    if (!event) co_return;
    for (const auto& streamer : output_streamers) co_await streamer->handle(*event);
  }
}

// Only audio tracks are read. Each gets its own task in the group, and the `self` pointer keeps
// the orchestrator alive while that task runs.
void LiveKitRealtimeOrchestrator::_on_audio_output(std::shared_ptr<LiveKitRemoteTrack> track) {
  if (!track || track->kind() != LiveKitTrackKind::AUDIO) return;
  auto self = std::static_pointer_cast<LiveKitRealtimeOrchestrator>(shared_from_this());
  task_group.spawn(_process_audio_output(std::move(self), track->open_audio_stream()));
}

void LiveKitRealtimeOrchestrator::_on_text_output(std::shared_ptr<LiveKitTextStreamReader> reader,
                                                  std::string participant_identity) {
  auto self = std::static_pointer_cast<LiveKitRealtimeOrchestrator>(shared_from_this());
  task_group.spawn(_process_text_output(std::move(self), std::move(reader), std::move(participant_identity)));
}

// A frame counts as noise when it has under two bytes, no positive duration, an RMS below
// NoiseThreshold::RMS, or too many samples above NoiseThreshold::SPIKE. Samples are scaled by
// PCM16_MAX_ABS_VALUE before both tests. For example, 100 samples with 3 spikes give a ratio of
// 0.03, compared against SPIKE_RATIO.
bool LiveKitRealtimeOrchestrator::_is_noise_audio(const LiveKitAudioFrame& frame) {
  if (frame.data.size() < 2) return true;
  if (frame.duration <= 0) return true;
  const std::size_t count = frame.data.size() / 2;
  double sum_of_squares = 0;
  std::size_t spikes = 0;
  for (std::size_t index = 0; index < count; ++index) {
    const double sample = static_cast<float>(sample_at(frame.data, index)) / static_cast<float>(PCM16_MAX_ABS_VALUE);
    sum_of_squares += sample * sample;
    if (std::abs(sample) > NoiseThreshold::SPIKE) ++spikes;
  }
  const double rms = std::sqrt(sum_of_squares / static_cast<double>(count));
  const double spike_ratio = static_cast<double>(spikes) / static_cast<double>(count);
  return rms < NoiseThreshold::RMS || spike_ratio > NoiseThreshold::SPIKE_RATIO;
}

asio::awaitable<void> LiveKitRealtimeOrchestrator::_process_audio_output(
    std::shared_ptr<LiveKitRealtimeOrchestrator> self, std::shared_ptr<LiveKitAudioStream> stream) {
  if (!stream) co_return;
  // One streaming resampler per track: frame edges carry the filter's state, so no clicks.
  // When the track's rate changes, the old filter's held-back tail goes out first, so no
  // audio is dropped or reordered.
  std::optional<PcmResampler> resampler;
  // Pushes the filter's held-back samples as one more event, then drops the resampler so the next
  // rate builds a new one.
  const auto flush_resampler = [&self, &resampler] {
    std::string rest = resampler->flush();
    resampler.reset();
    if (!rest.empty()) self->output_queue->try_push(RealtimeEvent::output_audio(std::move(rest)));
  };
  while (auto frame = co_await stream->next_frame()) {
    if (_is_noise_audio(*frame)) continue;
    std::string pcm = std::move(frame->data);
    // Frames already at the output rate, or with no known rate, pass through unchanged.
    const bool resample = frame->sample_rate != OutputAudioConfig::SAMPLE_RATE && frame->sample_rate > 0;
    // The resampler is flushed when the track switches to pass-through or to another input rate.
    // For example, if 48000 Hz frames are followed by 44100 Hz frames, the 48000 Hz tail goes out
    // before any 44100 Hz audio.
    if (resampler && (!resample || resampler->input_rate() != frame->sample_rate)) flush_resampler();
    if (resample) {
      if (!resampler) resampler.emplace(frame->sample_rate, OutputAudioConfig::SAMPLE_RATE);
      pcm = resampler->process(pcm);
      // The filter holds back a few milliseconds: nothing may come out of a short frame yet.
      if (pcm.empty()) continue;
    }
    self->output_queue->try_push(RealtimeEvent::output_audio(std::move(pcm)));
  }
  // The tail is also flushed when the track ends, so its last milliseconds are not lost.
  if (resampler) flush_resampler();
}

// Transcriptions of the local participant become input text and anyone else's become output text.
// After an agent's stream ends, a TEXT_COMPLETE activity marks the end of that message.
asio::awaitable<void> LiveKitRealtimeOrchestrator::_process_text_output(
    std::shared_ptr<LiveKitRealtimeOrchestrator> self, std::shared_ptr<LiveKitTextStreamReader> reader,
    std::string identity) {
  if (!reader) co_return;
  const auto attributes = reader->attributes();
  const bool is_agent = identity != self->room->local_identity();
  if (auto final_mark = attributes.find(std::string(Key::LK_TRANSCRIPTION_FINAL));
      final_mark != attributes.end() && final_mark->second == Key::TRUE) {
    co_return;  // final segments repeat what the partial ones delivered
  }
  while (auto chunk = co_await reader->next_chunk()) {
    self->output_queue->try_push(is_agent ? RealtimeEvent::output_text(std::move(*chunk))
                                          : RealtimeEvent::input_text(std::move(*chunk)));
  }
  if (is_agent) self->output_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE));
}

// ---------------------------------------------------------------------------------------
// Session

LiveKitRealtimeSession::LiveKitRealtimeSession(Options options)
    : BaseRealtimeSession(std::move(options.retry_config)), url(std::move(options.url)) {
  _logger->info(
      "The 'LiveKitRealtimeSession' class is currently in beta and may be subject to changes in the future.\n"
      "It is intended only for quick prototyping in local environments.\n"
      "Please avoid using it in production environments.");
  vorn_core::check_optional_packages(std::vector<std::string>{"livekit", "soxr"}, std::nullopt, "livekit");
  // Credentials come from the options first, then LIVEKIT_API_KEY and LIVEKIT_API_SECRET; a
  // missing one throws before the room factory is checked.
  api_key = resolved_credential(options.api_key, "api_key", "LIVEKIT_API_KEY");
  api_secret_ = resolved_credential(options.api_secret, "api_secret", "LIVEKIT_API_SECRET");
  // A missing or empty room name or identity is replaced by a random UUID, so a session given
  // neither joins a room of its own.
  room_name = options.room_name && !options.room_name->empty() ? *options.room_name : vorn_core::system_random().uuid4();
  identity = options.identity && !options.identity->empty() ? *options.identity : vorn_core::system_random().uuid4();
  if (!options.room_factory) {
    throw exceptions::RizurodezValueError(
        "LiveKitRealtimeSession needs a `room_factory` that makes the application's LiveKit room. Provide it and "
        "retry.");
  }
  room_factory_ = std::move(options.room_factory);
}

// Builds an HS256 JWT. The header and claims are dumped as JSON in insertion order and each is
// base64url-encoded without padding, joined by '.'. That text is signed with HMAC-SHA256 using the
// API secret, and the signature is appended the same way. The claims name identity as subject, the
// API key as issuer, and a grant to join room_name.
std::string LiveKitRealtimeSession::_generate_token() const {
  // Seconds since the clock's epoch; for example, now = 1000 gives nbf 1000 and exp 1000 + 21600 =
  // 22600.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
  const nlohmann::ordered_json header{{"alg", "HS256"}, {"typ", "JWT"}};
  const nlohmann::ordered_json claims{
      {"sub", identity},
      {"iss", api_key},
      {"nbf", now},
      {"exp", now + std::chrono::duration_cast<std::chrono::seconds>(LIVEKIT_TOKEN_LIFETIME).count()},
      {"video", {{"roomJoin", true}, {"room", room_name}}}};
  const std::string signing_input = base64url_unpadded(header.dump()) + "." + base64url_unpadded(claims.dump());
  unsigned char signature[EVP_MAX_MD_SIZE];
  unsigned int signature_size = 0;
  HMAC(EVP_sha256(), api_secret_.data(), static_cast<int>(api_secret_.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), signature, &signature_size);
  return signing_input + "." +
         base64url_unpadded(std::string_view(reinterpret_cast<const char*>(signature), signature_size));
}

// Connects the room, builds both queues and runs the orchestrator in a task group until the
// conversation ends. Once connected, the room is disconnected before any result or error leaves.
asio::awaitable<void> LiveKitRealtimeSession::_start(const InputStreamers& input_streamers,
                                                     const OutputStreamers& output_streamers,
                                                     std::shared_ptr<RealtimeState> state) {
  _logger->info("Starting 'LiveKitRealtimeSession'.");
  std::shared_ptr<LiveKitRoom> room = room_factory_();
  if (!room) throw exceptions::RizurodezValueError("The room factory gave no room. Return a room and retry.");
  co_await room->connect(url, _generate_token());

  auto input_queue = std::make_shared<RealtimeEventQueue>();
  auto output_queue = std::make_shared<RealtimeEventQueue>();
  std::exception_ptr outcome;
  std::shared_ptr<LiveKitRealtimeOrchestrator> orchestrator;
  try {
    // The orchestrator is built inside the task group so its Parts can point at the group. It is
    // kept in the outer variable so its terminated flag can be read after the group ends.
    auto conversation = [&](vorn_core::TaskGroup& group) -> asio::awaitable<void> {
      orchestrator = std::make_shared<LiveKitRealtimeOrchestrator>(
          room, RealtimeOrchestrator::Parts{.task_group = &group,
                                            .input_queue = input_queue,
                                            .output_queue = output_queue,
                                            .input_streamers = input_streamers,
                                            .output_streamers = output_streamers,
                                            .state = state,
                                            .logger = _logger});
      co_await orchestrator->start();
    };
    std::function<asio::awaitable<void>(vorn_core::TaskGroup&)> body = conversation;
    co_await _run_in_task_group(std::move(body));
  } catch (...) {
    outcome = std::current_exception();
  }
  // A cancellation that no termination event caused came from the caller: it leaves `start`
  // once the room is left.
  const bool is_cancelled_by_caller = !(orchestrator && orchestrator->is_terminated());
  // Cancellation is reset so the awaited disconnect below still runs when the session is being
  // cancelled.
  co_await asio::this_coro::reset_cancellation_state();
  // The room is left on every way out once it was joined.
  co_await room->disconnect();
  // A cancellation is logged as a normal end. It is rethrown only when the caller caused it and
  // swallowed when a termination event did. Other failures are rethrown after the disconnect.
  if (vorn_core::is_cancellation(outcome)) {
    _logger->info("Conversation ended successfully.");
    if (is_cancelled_by_caller) std::rethrow_exception(outcome);
    co_return;
  }
  if (outcome) std::rethrow_exception(outcome);
}

}  // namespace vorn_rizurodez::realtime_session
