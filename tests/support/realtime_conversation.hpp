#pragma once
// What the realtime session tests share (header-only: only realtime tests include it): a
// whole conversation run to its end, the events and tools their scripts use, and a count
// of log lines.
//
//   auto outcome = vorn_test::converse(session, {user}, {speaker});   // null: `start` returned
//   EXPECT_TRUE(vorn_core::is_cancellation(outcome));
//   EXPECT_EQ(vorn_test::count_messages(logs, LogLevel::INFO, "Conversation ended successfully."), 1u);

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/realtime_session/realtime_session.hpp"
#include "vorn_rizurodez/realtime_session/schema/realtime_event.hpp"

namespace vorn_test {

// Runs `session.start(inputs, outputs)` on a fresh loop and gives what left it (null: it returned).
inline std::exception_ptr converse(vorn_rizurodez::realtime_session::BaseRealtimeSession& session,
                                   vorn_rizurodez::realtime_session::InputStreamers inputs,
                                   vorn_rizurodez::realtime_session::OutputStreamers outputs) {
  std::optional<vorn_rizurodez::realtime_session::InputStreamers> given_inputs = std::move(inputs);
  std::optional<vorn_rizurodez::realtime_session::OutputStreamers> given_outputs = std::move(outputs);
  std::exception_ptr outcome;
  try {
    run([&]() -> boost::asio::awaitable<void> { co_await session.start(given_inputs, given_outputs); });
  } catch (...) {
    outcome = std::current_exception();
  }
  return outcome;
}

// How many log lines of that level are exactly `text`.
inline std::size_t count_messages(const LogCapture& logs, vorn_core::LogLevel level, std::string_view text) {
  std::size_t found = 0;
  for (const auto& message : logs.messages(level)) found += message == text ? 1 : 0;
  return found;
}

// A chunk of the microphone's 16 kHz PCM.
inline vorn_rizurodez::realtime_session::RealtimeEvent audio_input(std::string pcm) {
  return vorn_rizurodez::realtime_session::RealtimeEvent::input_audio(std::move(pcm), {{"mime_type", "audio/pcm"}});
}

// The activity event that ends a conversation.
inline vorn_rizurodez::realtime_session::RealtimeEvent terminate() {
  return vorn_rizurodez::realtime_session::RealtimeEvent::activity(
      vorn_rizurodez::realtime_session::RealtimeActivityType::TERMINATION);
}

// "get_weather": records each call's arguments in `calls` and answers {"city", "sky": "clear"}.
inline vorn_core::Tool weather_tool(std::shared_ptr<std::vector<nlohmann::ordered_json>> calls) {
  using Json = nlohmann::ordered_json;
  return vorn_core::Tool::from_function(
      "get_weather", "Current weather of a city",
      Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}},
      [calls](Json arguments) -> Json {
        calls->push_back(arguments);
        return {{"city", arguments.value("city", "nowhere")}, {"sky", "clear"}};
      });
}

}  // namespace vorn_test
