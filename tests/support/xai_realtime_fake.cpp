/*
 * Builds the server frames that a scripted xAI realtime conversation uses. Each helper fills one
 * event type with fixed ids and wraps it through event(), so a test supplies only the text, audio
 * or call data. The ids resp_1, item_1, item_f and item_u recur across events, which lets a
 * session under test tie deltas and transcripts to one response or item.
 */
#include "support/xai_realtime_fake.hpp"

#include "pystyle/base64.hpp"

namespace vorn_test {

// This is the conversation.created greeting, with conversation id conv_1, handed to
// TypedEventRealtimeFake.
XAIRealtimeFake::XAIRealtimeFake()
    : TypedEventRealtimeFake(Json{{"type", "conversation.created"},
                                  {"event_id", "event_0"},
                                  {"conversation", {{"id", "conv_1"}, {"object", "realtime.conversation"}}}}) {}

// The raw PCM bytes are base64-encoded first, so a test passes audio as bytes while the frame
// carries text.
FakeWsMessage XAIRealtimeFake::audio_delta(std::string_view pcm) { return audio_delta_payload(pystyle::b64encode(pcm)); }

// Puts the payload under delta untouched, so it may be any JSON value, not only a base64 string.
FakeWsMessage XAIRealtimeFake::audio_delta_payload(Json payload) {
  return event({{"type", "response.output_audio.delta"},
                {"event_id", "event_a"},
                {"response_id", "resp_1"},
                {"item_id", "item_1"},
                {"output_index", 0},
                {"content_index", 0},
                {"delta", std::move(payload)}});
}

FakeWsMessage XAIRealtimeFake::transcript_delta(std::string text) {
  return event({{"type", "response.output_audio_transcript.delta"},
                {"event_id", "event_t"},
                {"response_id", "resp_1"},
                {"item_id", "item_1"},
                {"delta", std::move(text)}});
}

FakeWsMessage XAIRealtimeFake::text_delta(std::string text) {
  return event({{"type", "response.text.delta"}, {"response_id", "resp_1"}, {"delta", std::move(text)}});
}

FakeWsMessage XAIRealtimeFake::input_transcript(std::string text) {
  return event({{"type", "conversation.item.input_audio_transcription.completed"},
                {"event_id", "event_i"},
                {"item_id", "item_u"},
                {"transcript", std::move(text)}});
}

// Speech start and stop use item_u, the same item as input_transcript, with fixed times of 0 and
// 900 ms.
FakeWsMessage XAIRealtimeFake::speech_started() {
  return event({{"type", "input_audio_buffer.speech_started"}, {"audio_start_ms", 0}, {"item_id", "item_u"}});
}

FakeWsMessage XAIRealtimeFake::speech_stopped() {
  return event({{"type", "input_audio_buffer.speech_stopped"}, {"audio_end_ms", 900}, {"item_id", "item_u"}});
}

FakeWsMessage XAIRealtimeFake::function_call(std::string name, std::string call_id, Json arguments) {
  return event({{"type", "response.function_call_arguments.done"},
                {"response_id", "resp_1"},
                {"item_id", "item_f"},
                {"call_id", std::move(call_id)},
                {"name", std::move(name)},
                {"arguments", std::move(arguments)}});
}

}  // namespace vorn_test
