#pragma once
// Scripted answers to the JSON messages a WebSocket client sends, by kind of message:
// the base of the realtime provider fakes (OpenAI's "type" field, another provider's
// top-level key).
//
//   vorn_test::ScriptedSocket script([](const Json& message) -> std::optional<std::string> {
//     return message.value("type", "");
//   });
//   script.on("response.create", {reply_1, reply_2});        // after every such message
//   script.on("input_audio_buffer.append", {close}, 3);      // after the third only
//   server.on_websocket("/v1/realtime", script.handler(), {greeting});
//
// Messages that are not JSON, or whose kind is unknown, get no answer. Counting is over
// all connections of the server. Thread-safe: the server calls the handler on its thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace vorn_test {

class ScriptedSocket {
 public:
  using KindOf = std::function<std::optional<std::string>(const Json&)>;

  explicit ScriptedSocket(KindOf kind_of) : state_(std::make_shared<State>()) { state_->kind_of = std::move(kind_of); }

  // Answers the nth message of that kind (counted from 1; 0 for every one) with these frames,
  // after the frames of earlier scripts for the same message.
  void on(std::string kind, std::vector<FakeWsMessage> frames, int nth = 0) {
    std::lock_guard lock(state_->mutex);
    state_->entries.push_back({std::move(kind), nth, std::move(frames)});
  }

  // The handler for FakeServer::on_websocket; it shares this script's state.
  FakeSocketHandler handler() const {
    return [state = state_](const FakeWsMessage& received) { return answer(*state, received); };
  }

 private:
  struct Entry {
    std::string kind;
    int nth = 0;
    std::vector<FakeWsMessage> frames;
  };
  struct State {
    std::mutex mutex;
    KindOf kind_of;
    std::vector<Entry> entries;
    std::map<std::string, int> seen;
  };

  static std::vector<FakeWsMessage> answer(State& state, const FakeWsMessage& received) {
    if (!received.is_text) return {};
    Json parsed = Json::parse(received.data, nullptr, false);
    if (parsed.is_discarded()) return {};
    std::lock_guard lock(state.mutex);
    std::optional<std::string> kind = state.kind_of(parsed);
    if (!kind) return {};
    const int count = ++state.seen[*kind];
    std::vector<FakeWsMessage> frames;
    for (const auto& entry : state.entries) {
      if (entry.kind == *kind && (entry.nth == 0 || entry.nth == count)) {
        frames.insert(frames.end(), entry.frames.begin(), entry.frames.end());
      }
    }
    return frames;
  }

  std::shared_ptr<State> state_;
};

}  // namespace vorn_test
