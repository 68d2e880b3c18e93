// The LiveKit session against a scripted room: token, input frames, the noise gate and
// resampling of agent audio, transcription streams, and how a conversation ends.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/livekit_fake_room.hpp"
#include "support/realtime_conversation.hpp"
#include "support/realtime_test_streamers.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/realtime_session.hpp"
#include "vorn_rizurodez/realtime_session/pcm_resampler.hpp"
#include "vorn_rizurodez/realtime_session/schema.hpp"

namespace vorn_rizurodez::realtime_session {
namespace {

namespace asio = boost::asio;
using vorn_core::LogLevel;
using vorn_test::converse;
using vorn_test::FakeLiveKitRoom;
using vorn_test::InputStep;
using vorn_test::RecordingOutputStreamer;
using vorn_test::ScriptedInputStreamer;

// Builds `count` little-endian 16-bit mono samples that alternate between `value` and `-value`.
// For example, `pcm16(2, 3000)` gives 3000 and then -3000 as four bytes, and a `value` of 0 gives
// all-zero bytes. The gate and resampler tests vary only the amplitude.
std::string pcm16(std::size_t count, std::int16_t value) {
  std::string bytes;
  for (std::size_t index = 0; index < count; ++index) {
    const std::int16_t sample = index % 2 == 0 ? value : static_cast<std::int16_t>(-value);
    bytes.push_back(static_cast<char>(sample & 0xFF));
    // The sample is cast to unsigned before the shift, so a negative sample's high byte comes from
    // its two's-complement bits and not from a sign-extended shift.
    bytes.push_back(static_cast<char>((static_cast<std::uint16_t>(sample) >> 8) & 0xFF));
  }
  return bytes;
}

// Wraps PCM as a mono frame whose sample count is the byte count halved and whose duration is in
// seconds. For example, 960 bytes at 24000 Hz give 480 samples lasting 0.02 s.
LiveKitAudioFrame frame_of(std::string pcm, int rate) {
  const int samples = static_cast<int>(pcm.size() / 2);
  return LiveKitAudioFrame{.data = std::move(pcm), .sample_rate = rate, .num_channels = 1,
                           .samples_per_channel = samples, .duration = static_cast<double>(samples) / rate};
}

// Every credential is passed explicitly, and the factory hands back the same shared fake room, so
// each test can inspect afterwards what the session did to that room.
LiveKitRealtimeSession make_session(std::shared_ptr<FakeLiveKitRoom> room) {
  return LiveKitRealtimeSession({.url = "wss://livekit.example",
                                 .api_key = "key-1",
                                 .api_secret = "secret-1",
                                 .room_name = "room-1",
                                 .identity = "user-1",
                                 .room_factory = [room] { return room; }});
}

TEST(LiveKitRealtimeSession, TokenCarriesTheIdentityAndTheJoinGrant) {
  auto session = make_session(std::make_shared<FakeLiveKitRoom>("user-1"));
  // The clock is replaced before `_generate_token` runs, so the token's time claims come from this
  // fixed instant and the whole token can be compared verbatim.
  session.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  // Signed by an independent HS256 implementation with the same secret and claims.
  EXPECT_EQ(session._generate_token(),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2VyLTEiLCJpc3MiOiJrZXktMSIsIm5iZiI6MTcwMDAwMDAwMCwiZXhwIj"
            "oxNzAwMDIxNjAwLCJ2aWRlbyI6eyJyb29tSm9pbiI6dHJ1ZSwicm9vbSI6InJvb20tMSJ9fQ.62BKoVnKr3yWCvXG2LpkMuNi_Fpf1jOb7"
            "NgUXoOk1vY");
}

TEST(LiveKitRealtimeSession, CredentialsAndDefaults) {
  // Only the key is unset; a secret present in the environment does not stop construction from
  // failing on the missing key.
  vorn_test::ScopedEnv key("LIVEKIT_API_KEY", std::nullopt);
  vorn_test::ScopedEnv secret("LIVEKIT_API_SECRET", "env-secret");
  auto room = std::make_shared<FakeLiveKitRoom>("x");
  const auto factory = [room] { return room; };
  try {
    LiveKitRealtimeSession session({.url = "u", .room_factory = factory});
    FAIL() << "expected the missing key";
  } catch (const exceptions::RizurodezValueError& error) {
    EXPECT_STREQ(error.what(),
                 "The `api_key` value is missing. Provide `api_key` or set the 'LIVEKIT_API_KEY' environment variable "
                 "and retry.");
  }
  // With the key now in the environment, construction succeeds. An empty `room_name` counts as
  // unset, and both room name and identity become generated 36-character values that differ from
  // each other and from session to session.
  vorn_test::ScopedEnv key_set("LIVEKIT_API_KEY", "env-key");
  LiveKitRealtimeSession first({.url = "u", .room_name = "", .room_factory = factory});
  LiveKitRealtimeSession second({.url = "u", .api_key = "given", .room_factory = factory});
  EXPECT_EQ(first.api_key, "env-key");
  EXPECT_EQ(second.api_key, "given");
  EXPECT_EQ(first.room_name.size(), 36u);
  EXPECT_EQ(first.identity.size(), 36u);
  EXPECT_NE(first.room_name, first.identity);
  EXPECT_NE(first.room_name, second.room_name);
  // Even with both credentials available from the environment, a session with no `room_factory` is
  // rejected at construction.
  EXPECT_THROW(LiveKitRealtimeSession({.url = "u"}), exceptions::RizurodezValueError);  // no room
}

TEST(LiveKitRealtimeSession, ConversationThroughTheRoom) {
  auto room = std::make_shared<FakeLiveKitRoom>("user-1");
  // Kept by name because the speaker's first audio event must equal it byte for byte, since a 24
  // kHz frame that passes the gate is not resampled.
  const std::string speech_24k = pcm16(480, 3000);
  // The empty trailing frame and the two noise frames yield no speaker audio, which is why exactly
  // two audio events are expected below.
  room->script_audio_track({frame_of(pcm16(480, 0), 24000),           // silence: noise
                            frame_of(pcm16(480, 32000), 24000),       // clipped: noise
                            frame_of(speech_24k, 24000),              // passes unchanged
                            frame_of(pcm16(960, 3000), 48000),        // resampled to 24 kHz
                            LiveKitAudioFrame{.data = "", .sample_rate = 24000}});
  // A video track carrying audible-looking PCM must not reach the speaker; the audio count of two
  // proves it was ignored.
  room->script_audio_track({frame_of(pcm16(480, 3000), 24000)}, /*is_video=*/true);
  // Non-final agent chunks become `output_text`. The final stream yields only `TEXT_COMPLETE`, and
  // its full text "Hello" is not emitted again. The user's own stream comes back as `input_text`.
  room->script_text_stream("agent-1", {{"lk.transcription_final", "false"}}, {"Hel", "lo"});
  room->script_text_stream("agent-1", {{"lk.transcription_final", "true"}}, {"Hello"});
  room->script_text_stream("user-1", {}, {"Hi there"});

  auto speaker = std::make_shared<RecordingOutputStreamer>("speaker");
  // 3201 bytes are 1600 whole samples plus one spare byte, and the next one-byte chunk completes
  // that sample. Termination waits for six speaker events (two audio, four text) so that it fires
  // only after all scripted output has arrived.
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{
      {.event = RealtimeEvent::input_audio(std::string(3201, '\x01'))},
      {.event = RealtimeEvent::input_audio(std::string(1, '\x02'))},
      {.event = RealtimeEvent::input_text("typed")},
      {.wait_until = [&] { return speaker->events().size() >= 6; },
       .event = RealtimeEvent::activity(RealtimeActivityType::TERMINATION)}});
  vorn_test::LogCapture logs;
  auto session = make_session(room);
  // `converse` drives `start` with these streamers and returns the escaped exception, where null
  // means `start` returned normally.
  auto outcome = converse(session, {user}, {speaker});

  // A termination event ends the conversation normally: the room is left, `start` returns.
  EXPECT_EQ(outcome, nullptr) << vorn_core::message_of(outcome);
  EXPECT_EQ(room->disconnects, 1);
  EXPECT_EQ(logs.messages(LogLevel::INFO).back(), "Conversation ended successfully.");
  ASSERT_EQ(room->connects.size(), 1u);
  EXPECT_EQ(room->connects[0].first, "wss://livekit.example");
  // Exactly one outgoing track is published and exactly one text topic is registered, whatever the
  // number of scripted incoming streams.
  EXPECT_EQ(room->published_tracks, std::vector<std::string>{"input_audio"});
  EXPECT_EQ(room->text_topics, std::vector<std::string>{"lk.transcription"});

  // Whole samples only: the odd byte waited for the next chunk.
  const auto frames = room->captured_frames();
  ASSERT_EQ(frames.size(), 2u);
  // Input is sent at 16000 Hz, so 3200 bytes divided by 2 give 1600 samples per channel.
  EXPECT_EQ(frames[0].data.size(), 3200u);
  EXPECT_EQ(frames[0].samples_per_channel, 1600);
  EXPECT_EQ(frames[0].sample_rate, 16000);
  // The spare `\x01` from the first chunk leads, followed by the lone `\x02`, which forms one
  // sample.
  EXPECT_EQ(frames[1].data, std::string("\x01\x02", 2));
  EXPECT_TRUE(logs.contains(LogLevel::WARNING, "Text input is currently not supported in LiveKit realtime session."));

  std::vector<RealtimeEvent> audio, texts;
  for (const auto& event : speaker->events()) {
    (event.data_type == RealtimeDataType::AUDIO ? audio : texts).push_back(event);
  }
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0].data.value(), speech_24k);
  // At 48 kHz to 24 kHz, 960 samples become about 480 samples, which is about 960 bytes; the
  // ±120-byte tolerance allows for the resampling filter's delay.
  EXPECT_NEAR(static_cast<double>(audio[1].data.value().size()), 960.0, 120.0);  // 960 samples in, about half out
  EXPECT_EQ(texts, (std::vector<RealtimeEvent>{RealtimeEvent::output_text("Hel"), RealtimeEvent::output_text("lo"),
                                               RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE),
                                               RealtimeEvent::input_text("Hi there")}));
}

TEST(LiveKitRealtimeSession, RateChangeSendsTheHeldBackTailFirst) {
  // 48 kHz, then 16 kHz, then the output rate: each resampler's tail comes out before the
  // next rate's audio, so the agent's speech is neither cut nor reordered.
  const std::string at_48k = pcm16(960, 3000), at_16k = pcm16(320, 2500), at_24k = pcm16(480, 2000);
  std::vector<std::string> expected;
  // The expected output is built with a fresh reference resampler per rate, running `process` and
  // then `flush` and dropping empty pieces. The session must therefore emit each non-empty piece
  // as its own event, in this order.
  for (const auto& [pcm, rate] : {std::pair{at_48k, 48000}, std::pair{at_16k, 16000}}) {
    PcmResampler reference(rate, 24000);
    for (std::string piece : {reference.process(pcm), reference.flush()}) {
      if (!piece.empty()) expected.push_back(std::move(piece));
    }
  }
  // 24 kHz already matches the output rate, so that chunk is expected verbatim after both flushed
  // tails.
  expected.push_back(at_24k);

  auto room = std::make_shared<FakeLiveKitRoom>("user-1");
  room->script_audio_track({frame_of(at_48k, 48000), frame_of(at_16k, 16000), frame_of(at_24k, 24000)});
  auto speaker = std::make_shared<RecordingOutputStreamer>("speaker");
  // Termination waits until as many events have arrived as pieces are expected, so a late tail
  // cannot be missed.
  auto user = std::make_shared<ScriptedInputStreamer>(
      std::vector<InputStep>{{.wait_until = [&] { return speaker->events().size() >= expected.size(); },
                              .event = RealtimeEvent::activity(RealtimeActivityType::TERMINATION)}});
  auto session = make_session(room);
  auto outcome = converse(session, {user}, {speaker});
  EXPECT_EQ(outcome, nullptr) << vorn_core::message_of(outcome);

  std::vector<std::string> audio;
  for (const auto& event : speaker->events()) {
    if (event.data_type == RealtimeDataType::AUDIO) audio.push_back(event.data.value());
  }
  EXPECT_EQ(audio, expected);
}

TEST(LiveKitRealtimeSession, FailuresAndOutsideCancellation) {
  {
    auto room = std::make_shared<FakeLiveKitRoom>("user-1");
    // Connecting fails. `start` rethrows a `runtime_error`, makes no disconnect because no
    // connection was made, and logs no success line.
    room->fail_connect = true;
    auto speaker = std::make_shared<RecordingOutputStreamer>();
    auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{});
    vorn_test::LogCapture logs;
    auto session = make_session(room);
    auto outcome = converse(session, {user}, {speaker});
    EXPECT_THROW(std::rethrow_exception(outcome), std::runtime_error);
    EXPECT_EQ(room->disconnects, 0);
    EXPECT_FALSE(logs.contains(LogLevel::INFO, "Conversation ended successfully."));
  }
  // The caller cancels: the room is left and the cancellation leaves `start`.
  auto room = std::make_shared<FakeLiveKitRoom>("user-1");
  auto speaker = std::make_shared<RecordingOutputStreamer>();
  auto user = std::make_shared<ScriptedInputStreamer>(std::vector<InputStep>{});
  auto session = make_session(room);
  // The coroutine is run by hand so that a cancellation slot can be bound. After 50 ms the timer
  // emits terminal cancellation, and `run` returns once both the timer and the coroutine are done.
  asio::io_context context;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool finished = false;
  // Named locals keep the streamer lists alive for the whole of `context.run`.
  std::optional<InputStreamers> inputs = InputStreamers{user};
  std::optional<OutputStreamers> outputs = OutputStreamers{speaker};
  asio::co_spawn(context, session.start(inputs, outputs),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error) {
                   outcome = error;
                   finished = true;
                 }));
  asio::steady_timer timer(context, std::chrono::milliseconds(50));
  timer.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  context.run();
  // Checked first, because the later checks mean nothing if the completion handler never ran.
  ASSERT_TRUE(finished);
  EXPECT_TRUE(vorn_core::is_cancellation(outcome)) << vorn_core::message_of(outcome);
  EXPECT_EQ(room->disconnects, 1);
  // The cancelled run still closes the output streamer and leaves the room exactly once.
  EXPECT_FALSE(speaker->is_initialized());
}

}  // namespace
}  // namespace vorn_rizurodez::realtime_session
