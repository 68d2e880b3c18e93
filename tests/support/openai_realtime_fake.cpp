/*
 * Builds the scripted server events of an OpenAI realtime conversation as WebSocket frames for the
 * shared typed-event fake. Each builder returns a whole event through the base class's `event`,
 * with fixed response and item ids so the frames of one scripted response belong together.
 */
#include "support/openai_realtime_fake.hpp"

#include "pystyle/base64.hpp"

namespace vorn_test {

// Hands the base the greeting every connection receives before any client event.
OpenAIRealtimeFake::OpenAIRealtimeFake()
    : TypedEventRealtimeFake(Json{{"type", "session.created"}, {"event_id", "event_0"}, {"session", {{"type", "realtime"}}}}) {}

FakeWsMessage OpenAIRealtimeFake::audio_delta(std::string_view pcm) {
  // Encodes raw PCM to base64 here, while audio_delta_payload takes the delta verbatim, so a test
  // can send text that is not valid base64.
  return audio_delta_payload(pystyle::b64encode(pcm));
}

FakeWsMessage OpenAIRealtimeFake::audio_delta_payload(std::string payload) {
  return event({{"type", "response.output_audio.delta"},
                {"response_id", "resp_1"},
                {"item_id", "item_1"},
                {"output_index", 0},
                {"content_index", 0},
                {"delta", std::move(payload)}});
}

FakeWsMessage OpenAIRealtimeFake::transcript_delta(std::string text) {
  return event({{"type", "response.output_audio_transcript.delta"},
                {"response_id", "resp_1"},
                {"item_id", "item_1"},
                {"output_index", 0},
                {"content_index", 0},
                {"delta", std::move(text)}});
}

FakeWsMessage OpenAIRealtimeFake::speech_started() {
  return event({{"type", "input_audio_buffer.speech_started"}, {"audio_start_ms", 0}, {"item_id", "item_2"}});
}

// The arguments go out as a JSON string from dump(), not as an object, so a session must parse
// them.
FakeWsMessage OpenAIRealtimeFake::function_call(std::string name, std::string call_id, const Json& arguments) {
  return event({{"type", "response.function_call_arguments.done"},
                {"response_id", "resp_1"},
                {"item_id", "item_3"},
                {"output_index", 0},
                {"call_id", std::move(call_id)},
                {"name", std::move(name)},
                {"arguments", arguments.dump()}});
}

}  // namespace vorn_test
