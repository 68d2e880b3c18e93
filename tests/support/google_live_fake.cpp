/*
 * Adapts ScriptedRealtimeFake to the Gemini Live interface. The constructor mounts one script
 * handler on both the Gen AI and the Vertex AI WebSocket paths, so a single script and its counts
 * serve either path. Each client frame is classified by its single top-level key. The static
 * builders wrap server payloads in the service's JSON shapes and return them as binary frames.
 */
#include "support/google_live_fake.hpp"

#include "pystyle/base64.hpp"

namespace vorn_test {

namespace {

constexpr const char* kGoogleLivePath = "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
constexpr const char* kGoogleLiveVertexPath = "/ws/google.cloud.aiplatform.v1beta1.LlmBidiService/BidiGenerateContent";

// A message with exactly one top-level key has that key as its kind. Anything else, such as a
// non-object or a message with two keys, has no kind.
std::optional<std::string> google_live_client_kind(const Json& message) {
  if (!message.is_object() || message.size() != 1) return std::nullopt;
  return message.begin().key();
}

}  // namespace

GoogleLiveFake::GoogleLiveFake(bool answer_setup) : ScriptedRealtimeFake(google_live_client_kind) {
  server_.on_websocket(kGoogleLivePath, script_.handler());
  server_.on_websocket(kGoogleLiveVertexPath, script_.handler());
  // With answer_setup, setup messages get a setupComplete reply scripted here; otherwise the test
  // scripts its own.
  if (answer_setup) on("setup", {message({{"setupComplete", Json::object()}})});
}

std::string GoogleLiveFake::base_url() const { return server_.ws_url(""); }

std::vector<Json> GoogleLiveFake::client_messages() const { return parsed_client_frames(); }

// For each parsed client message that has the kind's key, gives the value under that key, in
// order, without the wrapper object.
std::vector<Json> GoogleLiveFake::client_messages(std::string_view kind) const {
  std::vector<Json> found;
  for (auto& message : client_messages()) {
    if (message.is_object() && message.contains(kind)) found.push_back(message[std::string(kind)]);
  }
  return found;
}

// Serialises the JSON and marks the frame as binary.
FakeWsMessage GoogleLiveFake::message(const Json& message) { return {.is_text = false, .data = message.dump()}; }

FakeWsMessage GoogleLiveFake::server_content(Json content) { return message({{"serverContent", std::move(content)}}); }

// The PCM bytes go out base64-encoded as a single inline-data part labelled as PCM at rate 24000.
FakeWsMessage GoogleLiveFake::model_audio(std::string_view pcm) {
  return server_content(
      {{"modelTurn",
        {{"role", "model"},
         {"parts", Json::array({{{"inlineData", {{"mimeType", "audio/pcm;rate=24000"}, {"data", pystyle::b64encode(pcm)}}}}})}}}});
}

FakeWsMessage GoogleLiveFake::input_transcript(std::string text, bool finished) {
  Json transcription{{"text", std::move(text)}};
  // The finished flag is added only when true, so an unfinished transcript has no finished key at
  // all.
  if (finished) transcription["finished"] = true;
  return server_content({{"inputTranscription", std::move(transcription)}});
}

FakeWsMessage GoogleLiveFake::output_transcript(std::string text, bool finished) {
  Json transcription{{"text", std::move(text)}};
  if (finished) transcription["finished"] = true;
  return server_content({{"outputTranscription", std::move(transcription)}});
}

FakeWsMessage GoogleLiveFake::interrupted() { return server_content({{"interrupted", true}}); }

FakeWsMessage GoogleLiveFake::generation_complete() { return server_content({{"generationComplete", true}}); }

FakeWsMessage GoogleLiveFake::turn_complete() { return server_content({{"turnComplete", true}}); }

FakeWsMessage GoogleLiveFake::tool_call(Json function_calls) {
  return message({{"toolCall", {{"functionCalls", std::move(function_calls)}}}});
}

FakeWsMessage GoogleLiveFake::resumption(Json handle, bool resumable) {
  return message({{"sessionResumptionUpdate", {{"newHandle", std::move(handle)}, {"resumable", resumable}}}});
}

FakeWsMessage GoogleLiveFake::go_away(std::string time_left) {
  return message({{"goAway", {{"timeLeft", std::move(time_left)}}}});
}

}  // namespace vorn_test
