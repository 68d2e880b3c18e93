/*
 * Serves the Files and Skills routes from one shared State that every handler captures by shared
 * pointer, so handlers and the query methods read and change the same records under one mutex.
 * Uploads and skill creation append records, listings page over them, and per-id routes look
 * records up by id, answer 404 when absent, and delete them. Handlers read page_size,
 * repeated_cursor and the version-failure settings through the owner pointer when a request
 * arrives, so changes made after construction apply to the next request. Skill records are rebuilt
 * from the version map on each read, which keeps latest_version current as versions come and go.
 */
#include "support/anthropic_files_fake.hpp"

#include <algorithm>

namespace vorn_test {

// Every field is guarded by mutex. The files and skills lists keep insertion order, contents maps
// a file id to its uploaded bytes, and file_count only grows, so a deleted file's id is not handed
// out again.
struct AnthropicFilesFake::State {
  mutable std::mutex mutex;
  AnthropicFilesFake* owner = nullptr;
  std::vector<Json> files;
  std::map<std::string, std::string> contents;
  int file_count = 0;
  std::vector<Json> skills;
  std::map<std::string, std::vector<Json>> versions;  // skill -> versions, oldest first
  std::vector<SkillUpload> uploads;
  std::vector<std::string> deleted_versions;
  std::vector<std::string> betas;

  // latest_version is the last entry of the skill's version list, or null when the skill has no
  // list or an empty one; versions {"v1","v2"} give "v2".
  Json skill_record(const std::string& id, const std::string& source, const std::string& title) const {
    auto found = versions.find(id);
    Json latest = found == versions.end() || found->second.empty() ? Json(nullptr) : found->second.back()["version"];
    return {{"id", id}, {"created_at", "2026-01-01T00:00:00Z"}, {"display_title", title}, {"latest_version", latest},
            {"source", source}, {"type", "skill"}, {"updated_at", "2026-01-02T00:00:00Z"}};
  }

  // Only id, skill_id and version vary. The id is "skillver_" plus the version, so the same
  // version string under two skills yields the same id.
  Json version_record(const std::string& skill_id, const std::string& version) const {
    return {{"id", "skillver_" + version}, {"created_at", "2026-01-01T00:00:00Z"}, {"description", "Does things."},
            {"directory", "pdf-tools"}, {"name", "pdf-tools"}, {"skill_id", skill_id}, {"type", "skill_version"},
            {"version", version}};
  }
};

namespace {

Json anthropic_files_error(int status, const std::string& type, const std::string& message) {
  (void)status;
  return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

// A match is accepted only at the start of the query or right after '&', so a key that ends
// another key is passed over. For "xpage=1&page=3" and key "page", the hit at 1 is skipped, the
// one at 8 is taken, and "3" is returned. A missing key gives an empty string.
std::string anthropic_files_query_value(const std::string& query, const std::string& key) {
  const std::string marker = key + "=";
  std::size_t at = 0;
  while ((at = query.find(marker, at)) != std::string::npos) {
    if (at == 0 || query[at - 1] == '&') break;
    ++at;
  }
  if (at == std::string::npos) return {};
  auto end = query.find('&', at);
  return query.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
}

// A page of `items` starting at the cursor `page` (an index), with the service's fields.
Json anthropic_files_page(const std::vector<Json>& items, const std::string& page, std::size_t size,
                          const std::string& repeated_cursor) {
  // The cursor's index is the text after its first '_'. With five items and size 2, "page_2"
  // returns items 2 and 3 with next_page "page_4", and "page_4" returns item 4 with next_page
  // null.
  const std::size_t start = page.empty() ? 0 : std::stoul(page.substr(page.find('_') + 1));
  Json out = {{"data", Json::array()}};
  for (std::size_t i = start; i < items.size() && i < start + size; ++i) out["data"].push_back(items[i]);
  const bool more = start + size < items.size();
  // A repeated cursor forces has_more to true and replaces next_page on every page, so such a
  // listing never reports an end.
  out["has_more"] = more || !repeated_cursor.empty();
  out["next_page"] = !repeated_cursor.empty() ? Json(repeated_cursor) : more ? Json("page_" + std::to_string(start + size)) : Json(nullptr);
  return out;
}

}  // namespace

AnthropicFilesFake::AnthropicFilesFake() : state_(std::make_shared<State>()) {
  // owner lets the handlers read the public settings as they stand when each request arrives,
  // rather than copies taken at construction.
  state_->owner = this;
  auto state = state_;
  // Records the beta header, or an empty string when it is absent. Only the file upload, file
  // listing and skill creation routes call this, so betas() holds one entry per such request.
  auto note_beta = [state](const RecordedRequest& request) {
    state->betas.push_back(request.header("anthropic-beta").value_or(""));
  };

  server.on("POST", "/v1/files", [state, note_beta](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    note_beta(request);
    auto parts = request.parts();
    // The body must hold exactly one part, named "file". Anything else answers 400 and creates no
    // record.
    if (parts.size() != 1 || parts[0].name != "file") {
      return FakeReply::json(anthropic_files_error(400, "invalid_request_error", "file: Field required"), 400);
    }
    // file_count is bumped before use, so the first upload is file_1.
    const std::string id = "file_" + std::to_string(++state->file_count);
    Json file = {{"id", id}, {"type", "file"}, {"filename", parts[0].filename.value_or("")},
                 {"mime_type", parts[0].content_type}, {"size_bytes", parts[0].data.size()},
                 {"created_at", "2026-01-01T00:00:00Z"}, {"downloadable", false}};
    state->files.push_back(file);
    state->contents[id] = parts[0].data;
    return FakeReply::json(file);
  });
  server.on("GET", "/v1/files", [state, note_beta](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    note_beta(request);
    // The page starts just after the record whose id equals after_id. An unknown or missing
    // after_id starts the page at the beginning.
    const std::string after = anthropic_files_query_value(request.query, "after_id");
    std::size_t start = 0;
    for (std::size_t i = 0; i < state->files.size(); ++i) {
      if (state->files[i]["id"] == after) start = i + 1;
    }
    // A page_size of zero is raised to one, so each page still advances through the list.
    const std::size_t size = std::max<std::size_t>(1, state->owner->page_size);
    Json page = {{"data", Json::array()}};
    for (std::size_t i = start; i < state->files.size() && i < start + size; ++i) page["data"].push_back(state->files[i]);
    page["has_more"] = start + size < state->files.size();
    // On an empty page, first_id and last_id are null.
    page["first_id"] = page["data"].empty() ? Json(nullptr) : page["data"].front()["id"];
    page["last_id"] = page["data"].empty() ? Json(nullptr) : page["data"].back()["id"];
    return FakeReply::json(page);
  });
  // Routes are registered only for the fixed ids file_1 to file_8. Uploads past the eighth get ids
  // that have no metadata, content or delete route here.
  for (int index = 1; index <= 8; ++index) {
    const std::string id = "file_" + std::to_string(index);
    auto find_file = [state, id]() {
      return std::find_if(state->files.begin(), state->files.end(), [&](const Json& f) { return f["id"] == id; });
    };
    server.on("GET", "/v1/files/" + id, [state, id, find_file](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      auto found = find_file();
      if (found == state->files.end()) return FakeReply::json(anthropic_files_error(404, "not_found_error", "File not found: " + id), 404);
      return FakeReply::json(*found);
    });
    server.on("GET", "/v1/files/" + id + "/content", [state, id](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      auto found = state->contents.find(id);
      if (found == state->contents.end()) return FakeReply::json(anthropic_files_error(404, "not_found_error", "File not found: " + id), 404);
      // Content comes from the contents map and is answered as raw bytes with an octet-stream
      // type.
      return FakeReply::text(found->second, 200, "application/octet-stream");
    });
    server.on("DELETE", "/v1/files/" + id, [state, id, find_file](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      auto found = find_file();
      if (found == state->files.end()) return FakeReply::json(anthropic_files_error(404, "not_found_error", "File not found: " + id), 404);
      // Both the metadata and the bytes are removed, so a second delete of the same id answers
      // 404.
      state->files.erase(found);
      state->contents.erase(id);
      return FakeReply::json({{"id", id}, {"type", "file_deleted"}});
    });
  }

  // Skills.
  server.on("POST", "/v1/skills", [state, note_beta](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    note_beta(request);
    auto parts = request.parts();
    // Each creation keeps its path and all of its parts. The last display_title part becomes the
    // title; with none, the title is empty.
    state->uploads.push_back({request.path, parts});
    std::string title;
    for (const auto& part : parts) {
      if (part.name == "display_title") title = part.data;
    }
    // Each new skill starts with version "1", so it cannot be deleted until that version is
    // deleted.
    const std::string id = "skill_" + std::to_string(state->skills.size() + 1);
    state->versions[id] = {state->version_record(id, "1")};
    Json skill = state->skill_record(id, "custom", title);
    state->skills.push_back(skill);
    return FakeReply::json(skill);
  });
  server.on("GET", "/v1/skills", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    std::vector<Json> listed;
    // Records are rebuilt here instead of returned as stored, because the stored latest_version
    // was fixed when the skill was created.
    for (const auto& skill : state->skills) listed.push_back(state->skill_record(skill["id"], skill["source"], skill["display_title"]));
    return FakeReply::json(anthropic_files_page(listed, anthropic_files_query_value(request.query, "page"),
                                                std::max<std::size_t>(1, state->owner->page_size), state->owner->repeated_cursor));
  });
  // Routes are registered only for skill_1 to skill_6.
  for (int index = 1; index <= 6; ++index) {
    const std::string id = "skill_" + std::to_string(index);
    auto find_skill = [state, id]() {
      return std::find_if(state->skills.begin(), state->skills.end(), [&](const Json& s) { return s["id"] == id; });
    };
    server.on("GET", "/v1/skills/" + id, [state, id, find_skill](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      auto found = find_skill();
      if (found == state->skills.end()) return FakeReply::json(anthropic_files_error(404, "not_found_error", "Skill not found"), 404);
      return FakeReply::json(state->skill_record(id, (*found)["source"], (*found)["display_title"]));
    });
    server.on("DELETE", "/v1/skills/" + id, [state, id, find_skill](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      auto found = find_skill();
      if (found == state->skills.end()) return FakeReply::json(anthropic_files_error(404, "not_found_error", "Skill not found"), 404);
      // versions[id] creates an empty list when there is none, so a skill added without versions
      // can be deleted. Any remaining version answers 400.
      if (!state->versions[id].empty()) {
        return FakeReply::json(anthropic_files_error(400, "invalid_request_error", "Cannot delete a skill that has versions."), 400);
      }
      state->skills.erase(found);
      return FakeReply::json({{"id", id}, {"type", "skill_deleted"}});
    });
    server.on("POST", "/v1/skills/" + id + "/versions", [state, id, find_skill](const RecordedRequest& request) {
      std::lock_guard lock(state->mutex);
      if (find_skill() == state->skills.end()) return FakeReply::json(anthropic_files_error(404, "not_found_error", "Skill not found"), 404);
      state->uploads.push_back({request.path, request.parts()});
      auto& versions = state->versions[id];
      // Numbers count on past deleted versions, as the service's do.
      int highest = 0;
      // Non-numeric versions are ignored. With {"v1","3"} the highest is 3 and the new version is
      // "4"; with only "v1" and "v2" the new version is "1".
      for (const auto& record : versions) {
        const std::string number = record["version"];
        if (!number.empty() && std::all_of(number.begin(), number.end(), ::isdigit)) highest = std::max(highest, std::stoi(number));
      }
      Json version = state->version_record(id, std::to_string(highest + 1));
      versions.push_back(version);
      return FakeReply::json(version);
    });
    server.on("GET", "/v1/skills/" + id + "/versions", [state, id](const RecordedRequest& request) {
      std::lock_guard lock(state->mutex);
      return FakeReply::json(anthropic_files_page(state->versions[id], anthropic_files_query_value(request.query, "page"),
                                                  std::max<std::size_t>(1, state->owner->page_size), ""));
    });
    // Each skill gets routes for just these seven version strings.
    for (const std::string version : {"1", "2", "3", "4", "v1", "v2", "v3"}) {
      server.on("GET", "/v1/skills/" + id + "/versions/" + version, [state, id, version](const RecordedRequest&) {
        std::lock_guard lock(state->mutex);
        for (const auto& record : state->versions[id]) {
          if (record["version"] == version) return FakeReply::json(record);
        }
        return FakeReply::json(anthropic_files_error(404, "not_found_error", "Version not found"), 404);
      });
      server.on("DELETE", "/v1/skills/" + id + "/versions/" + version, [state, id, version](const RecordedRequest&) {
        std::lock_guard lock(state->mutex);
        // A configured failure is answered before any lookup or change, so the version stays held.
        // Status 500 maps to api_error, and every other status maps to not_found_error.
        if (auto failure = state->owner->version_failures.find(version); failure != state->owner->version_failures.end()) {
          const std::string type = failure->second == 500 ? "api_error" : "not_found_error";
          std::string message = failure->second == 500 ? "Internal server error" : "Version not found";
          if (!state->owner->version_failure_message.empty()) message = state->owner->version_failure_message;
          return FakeReply::json(anthropic_files_error(failure->second, type, message), failure->second);
        }
        auto& versions = state->versions[id];
        // Deleting a version the skill does not hold still succeeds and is still recorded in
        // deleted_versions, as "skill/version".
        std::erase_if(versions, [&](const Json& record) { return record["version"] == version; });
        state->deleted_versions.push_back(id + "/" + version);
        return FakeReply::json({{"id", "skillver_" + version}, {"type", "skill_version_deleted"}});
      });
    }
  }
}

// Appends to any versions already held under id, then builds the record, so latest_version is the
// last version given, or null for none. The title is always "Added", and an existing skill with
// the same id is not checked for.
void AnthropicFilesFake::add_skill(const std::string& id, const std::vector<std::string>& versions, const std::string& source) {
  std::lock_guard lock(state_->mutex);
  auto& held = state_->versions[id];
  for (const auto& version : versions) held.push_back(state_->version_record(id, version));
  state_->skills.push_back(state_->skill_record(id, source, "Added"));
}

std::vector<AnthropicFilesFake::SkillUpload> AnthropicFilesFake::skill_uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploads;
}

std::vector<std::string> AnthropicFilesFake::skills() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> ids;
  for (const auto& skill : state_->skills) ids.push_back(skill["id"]);
  return ids;
}

std::vector<std::string> AnthropicFilesFake::versions_of(const std::string& skill_id) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> found;
  if (auto held = state_->versions.find(skill_id); held != state_->versions.end()) {
    // Returns versions in the order they are held, oldest first. An unknown skill gives an empty
    // list without creating an entry.
    for (const auto& record : held->second) found.push_back(record["version"]);
  }
  return found;
}

std::vector<std::string> AnthropicFilesFake::deleted_versions() const {
  std::lock_guard lock(state_->mutex);
  return state_->deleted_versions;
}

std::vector<std::string> AnthropicFilesFake::files() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> ids;
  for (const auto& file : state_->files) ids.push_back(file["id"]);
  return ids;
}

std::vector<std::string> AnthropicFilesFake::betas() const {
  std::lock_guard lock(state_->mutex);
  return state_->betas;
}

}  // namespace vorn_test
