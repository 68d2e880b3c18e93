/*
 * Serves the Files and Vector Stores fake by registering every route at construction: the file
 * routes by id for file-1 through file-12, and the store routes for vs_1 through vs_6, each with
 * per-file routes for file-1 through file-12. The handlers capture a shared State and reach the
 * fake's public settings through State::owner when each request arrives. Uploads add to both the
 * file list and the contents map, while deletions remove only from the list. A vector-store file's
 * status advances with a per-pair read counter. The accessors copy State fields under its mutex.
 */
#include "support/openai_files_fake.hpp"

#include <algorithm>

namespace vorn_test {

struct OpenAIFilesFake::State {
  mutable std::mutex mutex;
  OpenAIFilesFake* owner = nullptr;
  std::vector<Json> files;
  std::map<std::string, std::string> contents;
  std::vector<Upload> uploads;
  std::vector<std::string> deleted;
  std::vector<std::string> detached;
  std::vector<std::string> deleted_stores;
  std::vector<Json> stores;
  std::map<std::string, std::size_t> reads;  // "vs/file" -> status reads
  int file_count = 0;
  int status_reads = 0;

  // The read index is clamped to the last entry: with {"in_progress", "completed"}, the attach
  // reply (read 0) says "in_progress" and every read after it says "completed"; an empty list
  // always gives "completed", and last_error appears only on "failed" or "cancelled", otherwise
  // null.
  Json vector_store_file(const std::string& store, const std::string& file, std::size_t read) const {
    const auto& statuses = owner->vector_store_file_statuses;
    const std::string status = statuses.empty() ? "completed" : statuses[std::min(read, statuses.size() - 1)];
    Json record = {{"id", file}, {"object", "vector_store.file"}, {"vector_store_id", store}, {"status", status}};
    record["last_error"] = (status == "failed" || status == "cancelled") ? owner->last_error : Json(nullptr);
    return record;
  }
};

namespace {

Json openai_files_not_found(const std::string& what) {
  return {{"error", {{"message", "No such " + what}, {"type", "invalid_request_error"}, {"param", "id"}, {"code", nullptr}}}};
}

std::string openai_files_query_value(const std::string& query, const std::string& key) {
  const std::string marker = key + "=";
  auto at = query.find(marker);
  if (at == std::string::npos) return {};
  auto end = query.find('&', at);
  // With query "limit=2&after=file-3" and key "after", this returns "file-3"; a missing key gives
  // an empty string.
  return query.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
}

}  // namespace

OpenAIFilesFake::OpenAIFilesFake(std::string prefix) : prefix_(prefix), state_(std::make_shared<State>()) {
  // The handlers need owner to read page_size, deletions_succeed, the statuses and the attach
  // failure at request time.
  state_->owner = this;
  auto state = state_;

  server.on("POST", prefix + "/files", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    Upload upload;
    for (const auto& part : request.parts()) {
      if (part.name == "purpose") upload.purpose = part.data;
      if (part.name == "file") {
        upload.filename = part.filename.value_or("");
        upload.content_type = part.content_type;
        upload.data = part.data;
      }
    }
    state->uploads.push_back(upload);
    // Ids follow the upload count and are never reused after a deletion; created_at also rises by
    // one with each upload.
    const std::string id = "file-" + std::to_string(++state->file_count);
    Json file = {{"id", id},           {"object", "file"},           {"bytes", upload.data.size()},
                 {"created_at", 1700000000 + state->file_count}, {"filename", upload.filename},
                 {"purpose", upload.purpose}, {"status", "processed"}, {"expires_at", nullptr}};
    state->files.push_back(file);
    state->contents[id] = upload.data;
    return FakeReply::json(file);
  });
  server.on("GET", prefix + "/files", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    const std::string after = openai_files_query_value(request.query, "after");
    std::size_t start = 0;
    // Resumes one past the matching file in upload order; an unknown id starts again from the
    // first file.
    if (!after.empty()) {
      for (std::size_t i = 0; i < state->files.size(); ++i) {
        if (state->files[i]["id"] == after) start = i + 1;
      }
    }
    // The page size is at least 1, so a page_size of 0 still moves through the list. With three
    // files and size 2, the first page holds file-1 and file-2 with has_more true; after=file-2
    // then gives file-3 with has_more false.
    const std::size_t size = std::max<std::size_t>(1, state->owner->page_size);
    Json page = {{"object", "list"}, {"data", Json::array()}};
    for (std::size_t i = start; i < state->files.size() && i < start + size; ++i) page["data"].push_back(state->files[i]);
    page["has_more"] = start + size < state->files.size();
    return FakeReply::json(page);
  });
  // These routes exist before any upload, so each one answers 404 until its id has been uploaded.
  for (int index = 1; index <= 12; ++index) {
    const std::string id = "file-" + std::to_string(index);
    server.on("GET", prefix + "/files/" + id, [state, id](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      for (const auto& file : state->files) {
        if (file["id"] == id) return FakeReply::json(file);
      }
      return FakeReply::json(openai_files_not_found("file: " + id), 404);
    });
    server.on("GET", prefix + "/files/" + id + "/content", [state, id](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      // contents is never erased, so a deleted file's content still downloads; only ids that were
      // never uploaded answer 404.
      auto found = state->contents.find(id);
      if (found == state->contents.end()) return FakeReply::json(openai_files_not_found("file: " + id), 404);
      return FakeReply::text(found->second, 200, "application/octet-stream");
    });
    server.on("DELETE", prefix + "/files/" + id, [state, id](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      auto found = std::find_if(state->files.begin(), state->files.end(), [&](const Json& f) { return f["id"] == id; });
      if (found == state->files.end()) return FakeReply::json(openai_files_not_found("file: " + id), 404);
      // When deletions_succeed is false, the file stays listed and the reply says "deleted":
      // false.
      const bool deleted = state->owner->deletions_succeed;
      if (deleted) {
        state->files.erase(found);
        state->deleted.push_back(id);
      }
      return FakeReply::json({{"id", id}, {"object", "file"}, {"deleted", deleted}});
    });
  }

  server.on("POST", prefix + "/vector_stores", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    Json body = request.body.empty() ? Json::object() : request.json();
    // Stores are never removed from the list, so ids keep rising: the third store created is
    // "vs_3".
    const std::string id = "vs_" + std::to_string(state->stores.size() + 1);
    Json store = {{"id", id}, {"object", "vector_store"}, {"created_at", 1700000000}, {"name", body.value("name", "")},
                  {"usage_bytes", 0}, {"file_counts", {{"in_progress", 0}, {"completed", 0}}}, {"status", "completed"}};
    if (body.contains("metadata")) store["metadata"] = body["metadata"];
    state->stores.push_back(store);
    return FakeReply::json(store);
  });
  server.on("GET", prefix + "/vector_stores", [state](const RecordedRequest&) {
    std::lock_guard lock(state->mutex);
    Json page = {{"object", "list"}, {"data", Json::array()}};
    // The listing ignores paging queries and returns at most the first 20 stores.
    for (std::size_t i = 0; i < state->stores.size() && i < 20; ++i) page["data"].push_back(state->stores[i]);
    page["has_more"] = state->stores.size() > 20;
    return FakeReply::json(page);
  });
  for (int index = 1; index <= 6; ++index) {
    const std::string store = "vs_" + std::to_string(index);
    server.on("DELETE", prefix + "/vector_stores/" + store, [state, store](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      // Each call is recorded, repeats included, and the store stays in the listing; the reply's
      // flag follows deletions_succeed.
      state->deleted_stores.push_back(store);
      return FakeReply::json({{"id", store}, {"object", "vector_store.deleted"}, {"deleted", state->owner->deletions_succeed}});
    });
    server.on("POST", prefix + "/vector_stores/" + store + "/files", [state, store](const RecordedRequest& request) {
      std::lock_guard lock(state->mutex);
      // A nonzero status makes every attach fail with a not-found body and that status, and
      // nothing is recorded.
      if (state->owner->attach_failure_status != 0) {
        return FakeReply::json(openai_files_not_found("vector store: " + store), state->owner->attach_failure_status);
      }
      const std::string file = request.json().value("file_id", "");
      // Attaching resets the pair's counter, so attaching again restarts the status sequence.
      state->reads[store + "/" + file] = 0;
      return FakeReply::json(state->vector_store_file(store, file, 0));
    });
    for (int file_index = 1; file_index <= 12; ++file_index) {
      const std::string file = "file-" + std::to_string(file_index);
      server.on("GET", prefix + "/vector_stores/" + store + "/files/" + file, [state, store, file](const RecordedRequest&) {
        std::lock_guard lock(state->mutex);
        // status_reads counts reads across all pairs; a pair read before any attach starts from 0
        // through operator[], so its first read takes index 1.
        ++state->status_reads;
        return FakeReply::json(state->vector_store_file(store, file, ++state->reads[store + "/" + file]));
      });
      server.on("DELETE", prefix + "/vector_stores/" + store + "/files/" + file, [state, store, file](const RecordedRequest&) {
        std::lock_guard lock(state->mutex);
        // Detaching always succeeds, is recorded as "vs_1/file-1" style keys, and leaves the read
        // counter as it was.
        state->detached.push_back(store + "/" + file);
        return FakeReply::json({{"id", file}, {"object", "vector_store.file.deleted"}, {"deleted", true}});
      });
    }
  }
}

std::vector<OpenAIFilesFake::Upload> OpenAIFilesFake::uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploads;
}

std::vector<std::string> OpenAIFilesFake::files() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> ids;
  for (const auto& file : state_->files) ids.push_back(file["id"]);
  return ids;
}

std::vector<std::string> OpenAIFilesFake::deleted_files() const {
  std::lock_guard lock(state_->mutex);
  return state_->deleted;
}

std::vector<std::string> OpenAIFilesFake::detached_files() const {
  std::lock_guard lock(state_->mutex);
  return state_->detached;
}

std::vector<std::string> OpenAIFilesFake::deleted_stores() const {
  std::lock_guard lock(state_->mutex);
  return state_->deleted_stores;
}

int OpenAIFilesFake::status_reads() const {
  std::lock_guard lock(state_->mutex);
  return state_->status_reads;
}

}  // namespace vorn_test
