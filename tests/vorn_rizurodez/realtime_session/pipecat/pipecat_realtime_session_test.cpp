// The Pipecat session against a loopback agent that writes its protobuf frames by hand.
#include <gtest/gtest.h>

#include "net/errors.hpp"
#include "support/pipecat_agent_fake.hpp"
#include "support/realtime_test_streamers.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/realtime_session.hpp"
#include "vorn_rizurodez/realtime_session/schema.hpp"

namespace vorn_rizurodez::realtime_session {
namespace {

namespace asio = boost::asio;
using Agent = vorn_test::PipecatAgentFake;
using vorn_core::LogLevel;
using vorn_test::InputStep;
using vorn_test::RecordingOutputStreamer;
using vorn_test::ScriptedInputStreamer;

// The INFO line logged when a conversation ends. It is the last INFO message after the agent hangs
// up, and it is absent when the connection fails.
constexpr const char* kEnded = "Conversation ended successfully.";

// Runs start to completion and returns whatever it threw, or a null pointer if it returned
// normally.
std::exception_ptr converse(PipecatRealtimeSession& session, InputStreamers inputs, OutputStreamers outputs) {
  std::optional<InputStreamers> given_inputs = std::move(inputs);
  std::optional<OutputStreamers> given_outputs = std::move(outputs);
  std::exception_ptr outcome;
  try {
    vorn_test::run([&]() -> asio::awaitable<void> { co_await session.start(given_inputs, given_outputs); });
  } catch (...) {
    outcome = std::current_exception();
  }
  return outcome;
}

// Tags the audio as audio/pcm, as the Pipecat input path expects.
RealtimeEvent audio_input(std::string pcm) { return RealtimeEvent::input_audio(std::move(pcm), {{"mime_type", "audio/pcm"}}); }

// 16-bit little-endian samples.
std::string pcm16(const std::vector<std::int16_t>& samples) {
  // Low byte first. The cast to uint16 makes the shift of a negative sample unsigned; for example,
  // 7 gives the bytes 07 00.
  std::string bytes;
  for (auto sample : samples) {
    bytes.push_back(static_cast<char>(sample & 0xFF));
    bytes.push_back(static_cast<char>((static_cast<std::uint16_t>(sample) >> 8) & 0xFF));
  }
  return bytes;
}

// The expected bytes are the same message the agent receives for the first audio input in the
// end-to-end test.
TEST(PipecatFrames, InputAudioFrameOnTheWire) {
  EXPECT_EQ(pipecat_realtime::encode_input_audio_frame(std::string("\x01\x02", 2)),
            std::string("\x12\x09\x1A\x02\x01\x02\x20\x80\x7D\x28\x01", 11));
}

TEST(PipecatRealtimeSession, ConversationEndToEnd) {
  const std::string mono_24k = pcm16({1, 2, 3, 4});
  std::vector<std::int16_t> stereo_samples;
  // 4800 frames interleave a left sample with its negation on the right.
  for (int frame = 0; frame < 4800; ++frame) {  // 0.1 s at 48 kHz, two channels
    stereo_samples.push_back(static_cast<std::int16_t>(frame % 100 * 100));
    stereo_samples.push_back(static_cast<std::int16_t>(-(frame % 100) * 100));
  }
  // Frames the agent sends on connect: text, transcription, message, a text websocket message,
  // malformed bytes, an empty frame, then audio with rate and channels 0, empty 24 kHz audio,
  // three channels, and 48 kHz stereo.
  Agent agent({Agent::text_frame("Hello"), Agent::transcription_frame("What's up?"),
               Agent::message_frame(R"({"kind": "note"})"), Agent::text_message("not a frame"),
               Agent::raw(std::string("\x0A\x05\x1A", 3)), Agent::empty_frame(),
               Agent::audio_frame(mono_24k, 0, 0, /*pts=*/0), Agent::audio_frame("", 24000, 1),
               Agent::audio_frame(pcm16({1, 2, 3}), 24000, 3), Agent::audio_frame(pcm16(stereo_samples), 48000, 2)});
  // The agent hangs up after its second audio message, which carries pcm16({7}) because the empty
  // input is never sent.
  agent.on_audio(2, {Agent::close()});

  auto speaker = std::make_shared<RecordingOutputStreamer>("speaker");
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{
      {.event = RealtimeEvent::input_text("typed")},
      {.wait_until = [&] { return speaker->events().size() >= 6; }, .event = audio_input(std::string("\x01\x02", 2))},
      {.event = audio_input("")},
      {.event = audio_input(pcm16({7}))}});
  vorn_test::LogCapture logs;
  PipecatRealtimeSession session({.websocket_url = agent.url()});
  auto outcome = converse(session, {user}, {speaker});

  // The agent's hang-up ends the conversation, as a cancellation.
  EXPECT_TRUE(vorn_core::is_cancellation(outcome)) << vorn_core::message_of(outcome);
  EXPECT_EQ(logs.messages(LogLevel::INFO).back(), kEnded);
  EXPECT_TRUE(logs.contains(LogLevel::INFO, "Starting 'PipecatRealtimeSession'."));

  const auto& events = speaker->events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0], RealtimeEvent::output_text("Hello"));
  EXPECT_EQ(events[1], RealtimeEvent::input_text("What's up?"));
  EXPECT_EQ(events[2], RealtimeEvent::output_text(R"({"kind": "note"})"));
  // Audio with rate and channels 0 is passed on unchanged.
  EXPECT_EQ(events[3], RealtimeEvent::output_audio(mono_24k));
  EXPECT_EQ(events[4], RealtimeEvent::output_audio(""));
  // 48 kHz stereo became 24 kHz mono: about a quarter of the bytes.
  ASSERT_EQ(events[5].data_type, RealtimeDataType::AUDIO);
  // 9600 samples are 19200 bytes. Halving the rate and folding two channels into one leaves about
  // 4800 bytes.
  const double ratio = static_cast<double>(events[5].data.value().size()) / (stereo_samples.size() * 2);
  EXPECT_NEAR(ratio, 0.25, 0.01);

  // Only non-empty audio went out, one frame per binary message, encoded as the agent reads it.
  const auto received = agent.received();
  // The empty audio input produced no message.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], std::string("\x12\x09\x1A\x02\x01\x02\x20\x80\x7D\x28\x01", 11));
  EXPECT_EQ(received[1], std::string("\x12\x09\x1A\x02\x07\x00\x20\x80\x7D\x28\x01", 11));

  // Typed text is only logged, not sent to the agent.
  EXPECT_TRUE(logs.contains(LogLevel::WARNING, "Text input is currently not supported in Pipecat realtime session."));
  EXPECT_TRUE(logs.contains(LogLevel::WARNING, "Ignoring unexpected text frame from Pipecat agent."));
  EXPECT_TRUE(logs.contains(LogLevel::WARNING, "Malformed Pipecat frame:"));
  EXPECT_TRUE(logs.contains(LogLevel::INFO, "Ignoring unsupported Pipecat frame type: None"));
  EXPECT_TRUE(logs.contains(LogLevel::WARNING, "Ignoring Pipecat audio frame with unsupported channel count: 3"));
  EXPECT_FALSE(speaker->is_initialized());
  EXPECT_FALSE(user->is_initialized());
}

// An agent's audio frame whose rate no audio has is skipped as a broken frame, and the
// conversation goes on: no cast turns 2^31 Hz negative, and no 1 Hz frame is stretched into
// thousands of samples per byte.
TEST(PipecatRealtimeSession, AudioFramesAtRatesNoAudioHasAreSkipped) {
  const std::string pcm(3000, '\x11');
  // The first four frames carry rates outside 8000 to 384000 Hz. They are followed by one valid 24
  // kHz frame and a closing text.
  Agent agent({Agent::audio_frame(pcm, 2147483648u, 1), Agent::audio_frame(pcm, 1, 1),
               Agent::audio_frame(pcm, 4294967295u, 2), Agent::audio_frame(pcm, 384001, 1),
               Agent::audio_frame(pcm16({5, 6}), 24000, 1), Agent::text_frame("still here")});
  auto speaker = std::make_shared<RecordingOutputStreamer>("speaker");
  // Termination waits for "still here", the agent's last frame, so every audio frame before it has
  // been handled.
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{
      {.wait_until = [&] { return speaker->count(RealtimeEventType::OUTPUT, RealtimeDataType::TEXT) >= 1; },
       .event = RealtimeEvent::activity(RealtimeActivityType::TERMINATION)}});
  vorn_test::LogCapture logs;
  PipecatRealtimeSession session({.websocket_url = agent.url()});
  auto outcome = converse(session, {user}, {speaker});
  EXPECT_TRUE(vorn_core::is_cancellation(outcome)) << vorn_core::message_of(outcome);
  ASSERT_EQ(speaker->events().size(), 2u);
  EXPECT_EQ(speaker->events()[0], RealtimeEvent::output_audio(pcm16({5, 6})));
  EXPECT_EQ(speaker->events()[1], RealtimeEvent::output_text("still here"));
  // One warning per bad rate, with the rate printed in full as an unsigned number.
  for (const char* rate : {"2147483648", "1", "4294967295", "384001"}) {
    EXPECT_TRUE(logs.contains(LogLevel::WARNING, "Malformed Pipecat frame: audio sample rate " + std::string(rate) +
                                                     " Hz is outside 8000 to 384000 Hz"))
        << rate;
  }
}

TEST(PipecatRealtimeSession, InterruptionReachesTheStreamersAndClearsTheFlag) {
  Agent agent({Agent::text_frame("before"), Agent::interruption_frame(), Agent::text_frame("after")});
  auto speaker = std::make_shared<RecordingOutputStreamer>("speaker");
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{
      {.wait_until = [&] { return speaker->count(RealtimeEventType::OUTPUT, RealtimeDataType::TEXT) >= 1 &&
                                  speaker->events().back() == RealtimeEvent::output_text("after"); },
       .event = RealtimeEvent::activity(RealtimeActivityType::TERMINATION)}});
  PipecatRealtimeSession session({.websocket_url = agent.url()});
  auto outcome = converse(session, {user}, {speaker});
  EXPECT_TRUE(vorn_core::is_cancellation(outcome)) << vorn_core::message_of(outcome);
  // The interruption activity itself is delivered once.
  EXPECT_EQ(speaker->count_activity("interruption"), 1u);
  // Output queued behind the interruption is handed on: the flag was cleared.
  EXPECT_EQ(speaker->events().back(), RealtimeEvent::output_text("after"));
}

TEST(PipecatRealtimeSession, RefusedConnectionTouchesNoStreamer) {
  Agent agent;
  // Replaces the URL's last three characters with "/nowhere", so the handshake targets a path the
  // agent does not serve.
  const std::string wrong_path = agent.url().substr(0, agent.url().size() - 3) + "/nowhere";
  auto speaker = std::make_shared<RecordingOutputStreamer>("speaker");
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{});
  vorn_test::LogCapture logs;
  PipecatRealtimeSession session({.websocket_url = wrong_path});
  // The beta notice is logged at construction, before any start.
  EXPECT_TRUE(logs.contains(LogLevel::INFO, "The 'PipecatRealtimeSession' class is currently in beta"));
  EXPECT_EQ(session.retry_config.timeout, 3600.0);
  auto outcome = converse(session, {user}, {speaker});
  // The refused handshake surfaces as a TransportError, not as a cancellation.
  EXPECT_THROW(std::rethrow_exception(outcome), vorn_net::TransportError);
  EXPECT_FALSE(logs.contains(LogLevel::INFO, kEnded));
  // The connection is made before the streamers are initialized, so a refused connection leaves
  // the speaker untouched.
  EXPECT_FALSE(speaker->is_initialized());
}

}  // namespace
}  // namespace vorn_rizurodez::realtime_session
