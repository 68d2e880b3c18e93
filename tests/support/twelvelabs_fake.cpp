/*
 * Serves a scripted TwelveLabs embedding service on a FakeServer, with every route checking the
 * API key first and then answering from one shared State. Embedding routes answer at once with
 * small vectors that encode what the request carried, so a test can read back what its client
 * sent. Video tasks are numbered by a counter and answered by per-id status and result routes that
 * follow the TaskScript current at each request. The test-side setters and counters take the same
 * mutex as the handlers.
 */
#include "twelvelabs_fake.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace vorn_test::twelvelabs {

namespace twelvelabs_fake_detail {

// Status and result routes exist only for task-1 through task-8, and creation is refused past this
// count, so every id handed out has routes.
constexpr std::size_t kTaskRoutes = 8;

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so "héllo" (6 bytes) gives 5; a
// double because it goes straight into a vector.
double code_points(const std::string& text) {
  double count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

FakeReply error(int status, std::string code, std::string message) {
  return FakeReply::json(Json{{"code", std::move(code)}, {"message", std::move(message)}}, status);
}

Json segment_reply(const Json& vector) {
  return Json{{"segments", Json::array({Json{{"float", vector}, {"start_offset_sec", 0}, {"end_offset_sec", 0}}})}};
}

}  // namespace twelvelabs_fake_detail

using namespace twelvelabs_fake_detail;

// Shared by the handlers and the test; api_key is written only in the constructor, and the mutex
// guards the rest.
struct TwelveLabsFake::State {
  std::string api_key;
  FakeServer server;
  mutable std::mutex mutex;
  TaskScript script;
  std::optional<std::pair<int, Json>> next_embed_failure;
  std::chrono::milliseconds next_embed_failure_delay{0};
  std::size_t created = 0;
  std::size_t polls = 0;
  std::map<std::string, std::size_t> polls_of_task;

  std::optional<FakeReply> refused(const RecordedRequest& request) const {
    if (request.header("x-api-key") == api_key) return std::nullopt;
    return error(401, "api_key_invalid", "The API key you provided is not valid.");
  }
};

TwelveLabsFake::TwelveLabsFake(std::string api_key) : state_(std::make_shared<State>()) {
  state_->api_key = std::move(api_key);
  // The handlers live in the server, which lives in State, so capturing a shared_ptr would keep
  // State alive from inside itself; a handler that finds State gone answers 503.
  std::weak_ptr<State> weak = state_;
  state_->server.on("POST", "/v1.3/embed", [weak](const RecordedRequest& request) {
    auto state = weak.lock();
    if (!state) return FakeReply::json(Json{{"message", "The service is shutting down."}}, 503);
    if (auto refusal = state->refused(request)) return std::move(*refusal);
    std::lock_guard lock(state->mutex);
    // A scripted failure is used once and cleared, and it comes before any check of the request,
    // even a missing model_name.
    if (state->next_embed_failure) {
      auto [status, body] = std::move(*state->next_embed_failure);
      state->next_embed_failure.reset();
      return FakeReply::json(body, status).after(state->next_embed_failure_delay);
    }
    std::map<std::string, FakePart> parts;
    // Parts are keyed by name, so a repeated name keeps only its last part and counts as one
    // input.
    for (auto& part : request.parts()) parts[part.name] = part;
    if (!parts.contains("model_name")) return error(400, "parameter_not_provided", "The model_name parameter is required.");
    Json reply{{"model_name", parts["model_name"].data}};
    std::size_t inputs = 0;
    for (const auto& [name, part] : parts) {
      if (name == "text") {
        reply["text_embedding"] = segment_reply({1.0, code_points(part.data)});
      } else if (name == "image_file" || name == "audio_file") {
        // The name up to the underscore picks the kind: a 1024-byte image_file gives
        // image_embedding {2, 1024}, an audio_file {3, 1024}.
        const std::string kind = name.substr(0, name.find('_'));
        reply[kind + "_embedding"] = segment_reply({kind == "image" ? 2.0 : 3.0, static_cast<double>(part.data.size())});
      } else if (name == "image_url" || name == "audio_url") {
        const std::string kind = name.substr(0, name.find('_'));
        reply[kind + "_embedding"] = segment_reply({4.0, static_cast<double>(part.data.size())});
      } else {
        // Unknown parts, model_name among them, are not counted.
        continue;
      }
      ++inputs;
    }
    if (inputs != 1) return error(400, "parameter_invalid", "Provide exactly one of text, image or audio.");
    return FakeReply::json(reply);
  });
  state_->server.on("POST", "/v1.3/embed-v2", [weak](const RecordedRequest& request) {
    auto state = weak.lock();
    if (!state) return FakeReply::json(Json{{"message", "The service is shutting down."}}, 503);
    if (auto refusal = state->refused(request)) return std::move(*refusal);
    const Json body = request.json();
    if (body.value("input_type", "") != "multi_input" || !body.contains("multi_input")) {
      return error(400, "parameter_invalid", "input_type must be multi_input.");
    }
    const Json& input = body["multi_input"];
    // Lines are 1 plus the newlines of input_text, so "a\nb" gives 2; a missing or non-string
    // input_text gives 0.
    double lines = 0;
    if (input.contains("input_text") && input["input_text"].is_string()) {
      lines = 1;
      for (char c : input["input_text"].get<std::string>()) lines += c == '\n';
    }
    const double media = input.contains("media_sources") ? static_cast<double>(input["media_sources"].size()) : 0;
    return FakeReply::json(Json{{"data", Json::array({Json{{"embedding", {lines, media}}}})}});
  });
  state_->server.on("POST", "/v1.3/embed/tasks", [weak](const RecordedRequest& request) {
    auto state = weak.lock();
    if (!state) return FakeReply::json(Json{{"message", "The service is shutting down."}}, 503);
    if (auto refusal = state->refused(request)) return std::move(*refusal);
    std::vector<std::string> scopes;
    bool has_video = false;
    for (const auto& part : request.parts()) {
      if (part.name == "video_embedding_scope") scopes.push_back(part.data);
      if (part.name == "video_file" || part.name == "video_url") has_video = true;
    }
    // A request without video_file or video_url is refused before the lock and uses no task
    // number.
    if (!has_video) return error(400, "parameter_not_provided", "Provide video_file or video_url.");
    std::lock_guard lock(state->mutex);
    // Checked and incremented under one lock, so concurrent creations get distinct ids; the ninth
    // is answered 429 and the counter stays at 8.
    if (state->created == kTaskRoutes) return error(429, "too_many_requests", "Task limit of the fake reached.");
    const std::string id = "task-" + std::to_string(++state->created);
    return FakeReply::json(Json{{"_id", id}});
  });
  for (std::size_t n = 1; n <= kTaskRoutes; ++n) {
    const std::string id = "task-" + std::to_string(n);
    state_->server.on("GET", "/v1.3/embed/tasks/" + id + "/status", [weak, id](const RecordedRequest& request) {
      auto state = weak.lock();
      if (!state) return FakeReply::json(Json{{"message", "The service is shutting down."}}, 503);
      if (auto refusal = state->refused(request)) return std::move(*refusal);
      std::lock_guard lock(state->mutex);
      ++state->polls;
      // With polls_until_done 2 a task's first two polls see 0 and 1 and answer "processing", the
      // third answers final_status; each task keeps its own count.
      const std::size_t seen = state->polls_of_task[id]++;
      // The script is read at each poll, so set_task_script after creation changes the answers of
      // tasks already made.
      const std::string status = seen < state->script.polls_until_done ? "processing" : state->script.final_status;
      return FakeReply::json(Json{{"_id", id}, {"model_name", "marengo3.0"}, {"status", status}});
    });
    // The result route ignores the poll count and reports final_status and the script's segments
    // whenever asked.
    state_->server.on("GET", "/v1.3/embed/tasks/" + id, [weak, id](const RecordedRequest& request) {
      auto state = weak.lock();
      if (!state) return FakeReply::json(Json{{"message", "The service is shutting down."}}, 503);
      if (auto refusal = state->refused(request)) return std::move(*refusal);
      std::lock_guard lock(state->mutex);
      return FakeReply::json(Json{{"_id", id},
                                  {"model_name", "marengo3.0"},
                                  {"status", state->script.final_status},
                                  {"video_embedding", {{"segments", state->script.segments}}}});
    });
  }
}

TwelveLabsFake::~TwelveLabsFake() = default;

std::string TwelveLabsFake::base_url() const { return state_->server.url("/v1.3"); }
FakeServer& TwelveLabsFake::server() { return state_->server; }

void TwelveLabsFake::set_task_script(TaskScript script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

// A second call before the next POST /embed replaces the pending failure and its delay.
void TwelveLabsFake::fail_next_embed(int status, Json body, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->next_embed_failure.emplace(status, std::move(body));
  state_->next_embed_failure_delay = delay;
}

std::vector<RecordedRequest> TwelveLabsFake::requests() const { return state_->server.requests(); }

// rfind at position 0 matches only at the start, a prefix test; requests() returns its own vector,
// so its elements can be moved out.
std::vector<RecordedRequest> TwelveLabsFake::requests_to(const std::string& path_prefix) const {
  std::vector<RecordedRequest> out;
  for (auto& request : requests()) {
    if (request.path.rfind(path_prefix, 0) == 0) out.push_back(std::move(request));
  }
  return out;
}

// Read under the mutex the creation handler takes when it increments the counter.
std::size_t TwelveLabsFake::tasks_created() const {
  std::lock_guard lock(state_->mutex);
  return state_->created;
}

std::size_t TwelveLabsFake::status_polls() const {
  std::lock_guard lock(state_->mutex);
  return state_->polls;
}

}  // namespace vorn_test::twelvelabs
