/*
 * Keeps an in-memory file store behind /v1/files routes for upload, listing, lookup, content
 * download and deletion. All handlers share one State and lock its mutex; ids are numbered by
 * upload order, and the test reads uploads and listed ids through the same lock.
 */
#include "support/xai_files_fake.hpp"

#include <algorithm>
#include <map>

namespace vorn_test {

struct XAIFilesFake::State {
  mutable std::mutex mutex;
  // Lets the DELETE handler read deletions_succeed at request time.
  XAIFilesFake* owner = nullptr;
  std::vector<Json> files;
  std::map<std::string, std::string> contents;
  // Every accepted upload stays here even after its file is deleted, so its count keeps ids from
  // repeating.
  std::vector<FakePart> uploads;
};

namespace {
Json xai_files_not_found(const std::string& id) {
  return {{"code", "Some requested entity was not found"}, {"error", "File " + id + " not found."}};
}
}  // namespace

XAIFilesFake::XAIFilesFake() : state_(std::make_shared<State>()) {
  state_->owner = this;
  auto state = state_;
  server.on("POST", "/v1/files", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    auto parts = request.parts();
    // Exactly one multipart part, named "file", is accepted.
    if (parts.size() != 1 || parts[0].name != "file") return FakeReply::json({{"error", "file is required"}}, 400);
    state->uploads.push_back(parts[0]);
    // The first upload is file_1, the third file_3.
    const std::string id = "file_" + std::to_string(state->uploads.size());
    Json file = {{"id", id}, {"object", "file"}, {"bytes", parts[0].data.size()}, {"created_at", 1767225600},
                 {"filename", parts[0].filename.value_or("")}, {"purpose", "assistants"}};
    state->files.push_back(file);
    state->contents[id] = parts[0].data;
    return FakeReply::json(file);
  });
  server.on("GET", "/v1/files", [state](const RecordedRequest&) {
    std::lock_guard lock(state->mutex);
    Json data = Json::array();
    for (const auto& file : state->files) data.push_back(file);
    return FakeReply::json({{"object", "list"}, {"data", data}});
  });
  // Per-id routes are registered up front for file_1 through file_6 only.
  for (int index = 1; index <= 6; ++index) {
    const std::string id = "file_" + std::to_string(index);
    server.on("GET", "/v1/files/" + id, [state, id](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      for (const auto& file : state->files) {
        if (file["id"] == id) return FakeReply::json(file);
      }
      return FakeReply::json(xai_files_not_found(id), 404);
    });
    server.on("GET", "/v1/files/" + id + "/content", [state, id](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      auto found = state->contents.find(id);
      if (found == state->contents.end()) return FakeReply::json(xai_files_not_found(id), 404);
      return FakeReply::text(found->second, 200, "application/octet-stream");
    });
    server.on("DELETE", "/v1/files/" + id, [state, id](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      auto found = std::find_if(state->files.begin(), state->files.end(), [&](const Json& f) { return f["id"] == id; });
      if (found == state->files.end()) return FakeReply::json(xai_files_not_found(id), 404);
      // When deletions_succeed is false the reply says deleted false and the file stays listed.
      const bool deleted = state->owner->deletions_succeed;
      if (deleted) state->files.erase(found);
      return FakeReply::json({{"id", id}, {"deleted", deleted}});
    });
  }
}

std::vector<FakePart> XAIFilesFake::uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploads;
}

std::vector<std::string> XAIFilesFake::files() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> ids;
  // Ids in upload order, without deleted files.
  for (const auto& file : state_->files) ids.push_back(file["id"]);
  return ids;
}

}  // namespace vorn_test
