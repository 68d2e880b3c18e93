/*
 * Runs a realtime conversation with a Pipecat agent over a WebSocket that carries serialized
 * pipecat.Frame messages. `_start` opens the socket, runs the socket writer and a
 * PipecatRealtimeOrchestrator inside a task group, and closes the socket once the group ends,
 * however it ended. The orchestrator's send loop turns queued input audio into audio frames. Its
 * receive loop parses each binary message, converts agent audio to the output format and pushes
 * output, transcription and interruption events. When the agent's stream ends or fails, the
 * receive loop pushes a termination event onto the input queue, which the send loop hands to
 * `raise_conversation_end`.
 */
#include "vorn_rizurodez/realtime_session/pipecat_realtime_session.hpp"

#include <exception>
#include <functional>

#include <boost/asio/this_coro.hpp>

#include "protocol/frames.pb.h"
#include "net/websocket.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/realtime_session/constants/audio.hpp"
#include "vorn_rizurodez/realtime_session/pcm_resampler.hpp"
#include "vorn_rizurodez/realtime_session/realtime_socket.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_state.hpp"

namespace vorn_rizurodez::realtime_session {

namespace asio = boost::asio;
using constants::InputAudioConfig;
using constants::OutputAudioConfig;

namespace pipecat_realtime {

// Every frame is stamped with the input config's rate and channel count; the bytes themselves are
// not checked against them.
std::string encode_input_audio_frame(std::string_view pcm) {
  pipecat::Frame frame;
  pipecat::AudioRawFrame* audio = frame.mutable_audio();
  audio->set_audio(std::string(pcm));
  audio->set_sample_rate(InputAudioConfig::SAMPLE_RATE);
  audio->set_num_channels(InputAudioConfig::CHANNELS);
  return frame.SerializeAsString();
}

}  // namespace pipecat_realtime

namespace {

// The member of a frame's oneof by the name the agent's interface gives it; none when no
// known member is set.
std::optional<std::string_view> member_name(const pipecat::Frame& frame) {
  // Maps the set oneof member to an OutputType name for `_process_model_output` to compare
  // against. An unset member, or a case not listed, yields nullopt.
  switch (frame.frame_case()) {
    case pipecat::Frame::kText:
      return pipecat_realtime::OutputType::TEXT;
    case pipecat::Frame::kAudio:
      return pipecat_realtime::OutputType::AUDIO;
    case pipecat::Frame::kTranscription:
      return pipecat_realtime::OutputType::TRANSCRIPTION;
    case pipecat::Frame::kMessage:
      return pipecat_realtime::OutputType::MESSAGE;
    case pipecat::Frame::kInterruption:
      return pipecat_realtime::OutputType::INTERRUPTION;
    case pipecat::Frame::FRAME_NOT_SET:
      break;
  }
  return std::nullopt;
}

// Interleaved stereo 16-bit PCM mixed to mono: the mean of each pair.
std::string mixed_to_mono(std::string_view stereo) {
  std::string mono;
  // Up to 3 trailing bytes short of a whole stereo frame are ignored; for example, 10 bytes give 2
  // frames and 4 output bytes.
  const std::size_t frames = stereo.size() / 4;
  mono.resize(frames * 2);
  for (std::size_t index = 0; index < frames; ++index) {
    const auto sample_at = [&](std::size_t offset) {
      const auto low = static_cast<unsigned char>(stereo[offset]);
      const auto high = static_cast<unsigned char>(stereo[offset + 1]);
      // Each sample is assembled little-endian (low byte first) and reinterpreted as signed.
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    };
    const int left = sample_at(index * 4);
    const int right = sample_at(index * 4 + 2);
    // The sum is taken in int, so it cannot overflow. For example, 32767 and 32767 give 32767, and
    // -3 and 0 give -1 because the division truncates toward zero.
    const auto mixed = static_cast<std::uint16_t>(static_cast<std::int16_t>((left + right) / 2));
    mono[index * 2] = static_cast<char>(mixed & 0xFF);
    mono[index * 2 + 1] = static_cast<char>(mixed >> 8);
  }
  return mono;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Orchestrator

PipecatRealtimeOrchestrator::PipecatRealtimeOrchestrator(std::shared_ptr<RealtimeSocket> ws, Parts parts)
    : RealtimeOrchestrator(std::move(parts)), ws(std::move(ws)) {}

asio::awaitable<void> PipecatRealtimeOrchestrator::_send_model_input() {
  for (;;) {
    std::optional<RealtimeEvent> event = co_await input_queue->pop();
    // An empty pop and a termination activity are both handed to `raise_conversation_end`.
    if (!event) raise_conversation_end();
    if (event->type == RealtimeEventType::ACTIVITY && event->data == RealtimeActivityType::TERMINATION) {
      raise_conversation_end();
    }
    switch (event->data_type) {
      case RealtimeDataType::TEXT:
        _logger->warning("Text input is currently not supported in Pipecat realtime session.");
        break;
      case RealtimeDataType::IMAGE:
        _logger->warning("Image input is currently not supported in Pipecat realtime session.");
        break;
      case RealtimeDataType::AUDIO: {
        // An audio event that is not bytes, or is empty, sends nothing.
        if (!event->data.is_bytes() || event->data.value().empty()) break;
        std::string frame = pipecat_realtime::encode_input_audio_frame(event->data.value());
        co_await ws->send_binary(std::move(frame));
        break;
      }
    }
  }
}

asio::awaitable<void> PipecatRealtimeOrchestrator::_receive_model_output() {
  try {
    for (;;) {
      std::optional<vorn_net::WebSocketMessage> message = co_await ws->receive();
      if (!message) break;
      if (message->is_text) {
        _logger->warning("Ignoring unexpected text frame from Pipecat agent.");
        continue;
      }
      co_await _process_model_output(message->data);
    }
  } catch (...) {
    // A termination is pushed on both the failing and the normal exit, so the send loop also
    // reaches `raise_conversation_end`; the exception is then rethrown.
    input_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    throw;
  }
  input_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
}

asio::awaitable<void> PipecatRealtimeOrchestrator::_process_model_output(std::string_view message) {
  pipecat::Frame frame;
  // A message that does not parse is logged and skipped; it does not end the conversation.
  if (!frame.ParseFromArray(message.data(), static_cast<int>(message.size()))) {
    _logger->warning("Malformed Pipecat frame: Error parsing message with type 'pipecat.Frame'");
    co_return;
  }
  const std::optional<std::string_view> member = member_name(frame);
  // A nullopt member equals none of the names, so it falls through to the final branch.
  if (member == pipecat_realtime::OutputType::AUDIO) {
    const pipecat::AudioRawFrame& audio = frame.audio();
    // A frame that `_convert_output_audio` rejects produces no event.
    if (auto converted = _convert_output_audio(audio.audio(), audio.sample_rate(), audio.num_channels())) {
      output_queue->try_push(RealtimeEvent::output_audio(std::move(*converted)));
    }
  } else if (member == pipecat_realtime::OutputType::TEXT) {
    output_queue->try_push(RealtimeEvent::output_text(frame.text().text()));
  } else if (member == pipecat_realtime::OutputType::TRANSCRIPTION) {
    // Transcription frames carry what the user said, so they become input text rather than output.
    output_queue->try_push(RealtimeEvent::input_text(frame.transcription().text()));
  } else if (member == pipecat_realtime::OutputType::MESSAGE) {
    output_queue->try_push(RealtimeEvent::output_text(frame.message().data()));
  } else if (member == pipecat_realtime::OutputType::INTERRUPTION) {
    // The flag is set before the event is queued, so output queued ahead of it is dropped.
    co_await state->set_interruption(true);
    output_queue->try_push(RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION));
  } else {
    _logger->info("Ignoring unsupported Pipecat frame type: None");
  }
}

std::optional<std::string> PipecatRealtimeOrchestrator::_convert_output_audio(std::string_view audio,
                                                                              std::uint32_t sample_rate,
                                                                              std::uint32_t num_channels) const {
  constexpr auto output_rate = static_cast<std::uint32_t>(OutputAudioConfig::SAMPLE_RATE);
  // A zero rate or channel count falls back to the output format. So a frame with rate 0 and 0 or
  // 1 channels is returned as is.
  const std::uint32_t rate = sample_rate == 0 ? output_rate : sample_rate;
  const std::uint32_t channels = num_channels == 0 ? static_cast<std::uint32_t>(OutputAudioConfig::CHANNELS) : num_channels;
  if (channels != 1 && channels != 2) {
    _logger->warning("Ignoring Pipecat audio frame with unsupported channel count: " + std::to_string(channels));
    return std::nullopt;
  }
  // A rate no audio has is a broken frame, skipped like one that does not decode: resampling
  // from 1 Hz would make 24000 samples of each one.
  if (!PcmResampler::is_audio_rate(rate)) {
    _logger->warning("Malformed Pipecat frame: audio sample rate " + std::to_string(rate) + " Hz is outside " +
                     std::to_string(PcmResampler::LOWEST_RATE) + " to " + std::to_string(PcmResampler::HIGHEST_RATE) +
                     " Hz");
    return std::nullopt;
  }
  // When the frame is already 24 kHz mono, the bytes are copied without trimming.
  if (rate == output_rate && channels == 1) return std::string(audio);
  const std::size_t frame_bytes = static_cast<std::size_t>(2 * channels);
  // Example: 2 channels give 4-byte frames, and 4099 bytes are cut to 4096.
  std::string_view whole = audio.substr(0, audio.size() - audio.size() % frame_bytes);
  std::string resampled;
  if (rate == output_rate) {
    resampled = std::string(whole);
  } else {
    // A fresh resampler is built and flushed for each message, so no filter state carries from one
    // message to the next.
    PcmResampler resampler(static_cast<int>(rate), OutputAudioConfig::SAMPLE_RATE, static_cast<int>(channels));
    resampled = resampler.process(whole);
    resampled += resampler.flush();
  }
  // Mixing down runs after resampling, so it works on samples that are already at 24 kHz.
  return channels == 2 ? mixed_to_mono(resampled) : resampled;
}

// ---------------------------------------------------------------------------------------
// Session

PipecatRealtimeSession::PipecatRealtimeSession(Options options)
    : BaseRealtimeSession(std::move(options.retry_config)),
      websocket_url(std::move(options.websocket_url)),
      max_message_bytes(options.max_message_bytes) {
  _logger->info(
      "The 'PipecatRealtimeSession' class is currently in beta and may be subject to changes in the future.\n"
      "It is intended only for quick prototyping in local environments.\n"
      "Please avoid using it in production environments.");
  vorn_core::check_optional_packages(std::vector<std::string>{"websockets", "pydub"}, std::nullopt, "pipecat");
}

asio::awaitable<void> PipecatRealtimeSession::_start(const InputStreamers& input_streamers,
                                                     const OutputStreamers& output_streamers,
                                                     std::shared_ptr<RealtimeState> state) {
  _logger->info("Starting 'PipecatRealtimeSession'.");
  auto input_queue = std::make_shared<RealtimeEventQueue>();
  auto output_queue = std::make_shared<RealtimeEventQueue>();
  vorn_net::WebSocketOptions socket_options;
  socket_options.max_message_bytes = max_message_bytes;
  std::shared_ptr<RealtimeSocket> socket;
  // Any exception from connecting or from the conversation is held here, so the socket can be
  // closed before it is rethrown.
  std::exception_ptr outcome;
  try {
    vorn_net::WebSocket opened = co_await vorn_net::WebSocket::connect(websocket_url, std::move(socket_options));
    socket = std::make_shared<RealtimeSocket>(std::move(opened));
    // The lambda captures the locals by reference and is run to completion by the co_await below,
    // while they are still in scope.
    auto conversation = [&](vorn_core::TaskGroup& group) -> asio::awaitable<void> {
      // The writer runs in the same task group as the orchestrator, so it ends when the group
      // ends.
      group.spawn(RealtimeSocket::run_writer(socket));
      auto orchestrator = std::make_shared<PipecatRealtimeOrchestrator>(
          socket, RealtimeOrchestrator::Parts{.task_group = &group,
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
  if (socket) {
    // The cancellation state is reset so the close handshake can still be awaited after the
    // conversation ended by cancellation.
    co_await asio::this_coro::reset_cancellation_state();
    co_await socket->close();
  }
  // A cancellation is the normal end: it is logged as success and still rethrown to the caller.
  if (vorn_core::is_cancellation(outcome)) _logger->info("Conversation ended successfully.");
  if (outcome) std::rethrow_exception(outcome);
}

}  // namespace vorn_rizurodez::realtime_session
