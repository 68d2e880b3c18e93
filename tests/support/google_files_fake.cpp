/*
 * Serves the Files interface and file-search stores on a loopback FakeServer. The constructor
 * registers every route as a lambda that shares one State with the object, and each lambda locks
 * State's mutex for its whole reply. A file enters State's list on upload, changes state on each
 * status read through file_record, and leaves the list on deletion. An import creates an operation
 * whose done flag depends on how often it has been read. Routes read the public settings
 * (file_states, page_size and the operation settings) through State's owner pointer when a request
 * arrives, so tests may change them between calls.
 */
#include "support/google_files_fake.hpp"

#include <algorithm>

namespace vorn_test {

// Everything the routes share. The lambdas hold it by shared pointer, and owner points back at the
// object so that replies use its current settings.
struct GoogleFilesFake::State {
  mutable std::mutex mutex;
  GoogleFilesFake* owner = nullptr;
  std::vector<Json> files;  // the service's files, in creation order
  std::map<std::string, std::size_t> reads;  // file name -> status reads so far
  std::vector<std::string> deleted;
  std::vector<Json> stores;
  std::vector<std::string> deleted_stores;
  std::map<std::string, int> operation_reads;
  int uploads = 0;
  int imports = 0;
  int status_reads = 0;
  int total_operation_reads = 0;

  // Picks the state for the read-th look at a file, clamped to the last entry. With {"PROCESSING",
  // "ACTIVE"}, read 0 (the upload reply) gives PROCESSING, and reads 1, 2 or 5 give ACTIVE. An
  // empty list always reads ACTIVE.
  std::string state_at(std::size_t read) const {
    const auto& states = owner->file_states;
    if (states.empty()) return "ACTIVE";
    return states[std::min(read, states.size() - 1)];
  }

  // Builds a File object. sizeBytes is a decimal string, and the error is attached only to a
  // FAILED file when failure_error is set.
  Json file_record(const std::string& name, std::size_t read, const std::string& mime_type, std::size_t size) const {
    Json file = {{"name", name},
                 {"mimeType", mime_type},
                 {"sizeBytes", std::to_string(size)},
                 {"uri", "https://generativelanguage.googleapis.com/v1beta/" + name},
                 {"state", state_at(read)}};
    if (file["state"] == "FAILED" && !owner->failure_error.is_null()) file["error"] = owner->failure_error;
    return file;
  }

  // An operation is done once its read count reaches operation_reads_until_done. With 2, the
  // upload reply (read 0) and the first poll are pending, and the second poll is done. A done
  // operation carries either the configured error or a response.
  Json operation_record(const std::string& name, int read) const {
    Json operation = {{"name", name}};
    const bool done = read >= owner->operation_reads_until_done;
    operation["done"] = done;
    if (done) {
      if (!owner->operation_error.is_null()) {
        operation["error"] = owner->operation_error;
      } else {
        // The document name keeps what precedes "/upload/", so
        // "fileSearchStores/s1/upload/operations/o1" gives "fileSearchStores/s1/documents/d1".
        operation["response"] = {{"@type", "type.googleapis.com/google.ai.generativelanguage.v1main.UploadToFileSearchStoreResponse"},
                                 {"documentName", name.substr(0, name.find("/upload/")) + "/documents/d1"}};
      }
    }
    return operation;
  }
};

namespace {

Json google_files_not_found(const std::string& name) {
  return {{"error", {{"code", 404}, {"message", "Requested entity was not found: " + name}, {"status", "NOT_FOUND"}}}};
}

// Returns the value after "key=" up to the next '&' or the end. A missing key gives an empty
// string, which the listing routes take as the first page.
std::string google_files_query_value(const std::string& query, const std::string& key) {
  const std::string marker = key + "=";
  auto at = query.find(marker);
  if (at == std::string::npos) return {};
  auto end = query.find('&', at);
  return query.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
}

}  // namespace

GoogleFilesFake::GoogleFilesFake() : state_(std::make_shared<State>()) {
  state_->owner = this;
  auto state = state_;
  // The upload routes use the server to build absolute upload URLs.
  auto self = &server;

  // Files: the resumable upload.
  server.on("POST", "/upload/v1beta/files", [state, self](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    // A start command hands out the URL for the next session, numbered from the upload counter.
    // Any other POST is taken as the final upload-and-finalize step.
    if (request.header("x-goog-upload-command").value_or("") == "start") {
      const int number = ++state->uploads;
      return FakeReply::json(Json::object())
          .with_header("X-Goog-Upload-URL", self->url("/upload/v1beta/files?upload_id=" + std::to_string(number)))
          .with_header("X-Goog-Upload-Status", "active");
    }
    // The name comes from the session's upload_id, so bytes posted to "...?upload_id=3" become
    // "files/f3". The type is the request's content-type and the size is the body's length.
    const std::string name = "files/f" + google_files_query_value(request.query, "upload_id");
    Json file = state->file_record(name, 0, request.header("content-type").value_or(""), request.body.size());
    state->files.push_back(file);
    // The read count starts at zero, so the first status read uses the second entry of
    // file_states.
    state->reads[name] = 0;
    return FakeReply::json({{"file", file}});
  });
  // Files: listing, one page at a time.
  server.on("GET", "/v1beta/files", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    const std::string token = google_files_query_value(request.query, "pageToken");
    // The page token is the index of the first entry to list. With five files and page_size 2, no
    // token lists 0 and 1 and returns "2"; "2" lists 2 and 3 and returns "4"; "4" lists the last
    // file with no next token.
    const std::size_t start = token.empty() ? 0 : std::stoul(token);
    // A page_size of zero still lists one file per page.
    const std::size_t size = std::max<std::size_t>(1, state->owner->page_size);
    Json page = Json::object();
    page["files"] = Json::array();
    for (std::size_t i = start; i < state->files.size() && i < start + size; ++i) page["files"].push_back(state->files[i]);
    if (start + size < state->files.size()) page["nextPageToken"] = std::to_string(start + size);
    if (page["files"].empty()) page.erase("files");  // the service leaves an empty list out
    return FakeReply::json(page);
  });
  // Files: one file's status, and its deletion.
  for (int index = 1; index <= 12; ++index) {
    const std::string name = "files/f" + std::to_string(index);
    server.on("GET", "/v1beta/" + name, [state, name](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      auto found = std::find_if(state->files.begin(), state->files.end(), [&](const Json& f) { return f["name"] == name; });
      // A name not in the list (never uploaded, or already deleted) answers 404 and leaves the
      // counters unchanged.
      if (found == state->files.end()) return FakeReply::json(google_files_not_found(name), 404);
      ++state->status_reads;
      // Pre-incremented, so each status read moves one step along file_states. The updated record
      // replaces the stored one, so later listings show the same state.
      const std::size_t read = ++state->reads[name];
      Json updated = state->file_record(name, read, (*found)["mimeType"], std::stoul((*found)["sizeBytes"].get<std::string>()));
      *found = updated;
      return FakeReply::json(updated);
    });
    server.on("DELETE", "/v1beta/" + name, [state, name](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      auto found = std::find_if(state->files.begin(), state->files.end(), [&](const Json& f) { return f["name"] == name; });
      if (found == state->files.end()) return FakeReply::json(google_files_not_found(name), 404);
      // Deleting removes the file from listings, so a second DELETE of it answers 404.
      state->files.erase(found);
      state->deleted.push_back(name);
      return FakeReply::json(Json::object());
    });
  }

  // File-search stores.
  server.on("POST", "/v1beta/fileSearchStores", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    Json body = request.json();
    // Store names follow the count of stores created, starting at s1. The timestamps are fixed
    // strings.
    Json store = {{"name", "fileSearchStores/s" + std::to_string(state->stores.size() + 1)}};
    if (body.contains("displayName")) store["displayName"] = body["displayName"];
    store["createTime"] = "2026-01-01T00:00:00Z";
    store["updateTime"] = "2026-01-01T00:00:00Z";
    state->stores.push_back(store);
    return FakeReply::json(store);
  });
  server.on("GET", "/v1beta/fileSearchStores", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    const std::string token = google_files_query_value(request.query, "pageToken");
    const std::size_t start = token.empty() ? 0 : std::stoul(token);
    const std::size_t size = std::max<std::size_t>(1, state->owner->page_size);
    Json page = Json::object();
    // Unlike the file listing, the store listing keeps an empty array when the page holds nothing.
    page["fileSearchStores"] = Json::array();
    for (std::size_t i = start; i < state->stores.size() && i < start + size; ++i) {
      page["fileSearchStores"].push_back(state->stores[i]);
    }
    if (start + size < state->stores.size()) page["nextPageToken"] = std::to_string(start + size);
    return FakeReply::json(page);
  });
  // Store routes exist for s1 through s6, each with import operations o1 through o6.
  for (int index = 1; index <= 6; ++index) {
    const std::string store = "fileSearchStores/s" + std::to_string(index);
    server.on("DELETE", "/v1beta/" + store, [state, store](const RecordedRequest& request) {
      std::lock_guard lock(state->mutex);
      // The query is kept in the record, so a forced deletion reads
      // "fileSearchStores/s1?force=true".
      state->deleted_stores.push_back(store + (request.query.empty() ? "" : "?" + request.query));
      return FakeReply::json(Json::object());
    });
    server.on("POST", "/upload/v1beta/" + store + ":uploadToFileSearchStore",
              [state, self, store](const RecordedRequest& request) {
                std::lock_guard lock(state->mutex);
                // Every start for a store hands out the same upload_id.
                if (request.header("x-goog-upload-command").value_or("") == "start") {
                  return FakeReply::json(Json::object())
                      .with_header("X-Goog-Upload-URL",
                                   self->url("/upload/v1beta/" + store + ":uploadToFileSearchStore?upload_id=1"))
                      .with_header("X-Goog-Upload-Status", "active");
                }
                // Operation numbers come from one counter over all stores, so a first import into
                // s1 and then one into s2 give o1 and o2.
                const std::string name = store + "/upload/operations/o" + std::to_string(++state->imports);
                state->operation_reads[name] = 0;
                return FakeReply::json(state->operation_record(name, 0));
              });
    for (int op = 1; op <= 6; ++op) {
      const std::string name = store + "/upload/operations/o" + std::to_string(op);
      server.on("GET", "/v1beta/" + name, [state, name](const RecordedRequest&) {
        std::lock_guard lock(state->mutex);
        ++state->total_operation_reads;
        // Each poll adds one read before the record is built. A name never imported also counts
        // from zero, since the map inserts it.
        return FakeReply::json(state->operation_record(name, ++state->operation_reads[name]));
      });
    }
  }
}

// Added files are stored as given, with no read count. Their first status read still counts as
// read 1.
void GoogleFilesFake::add_file(Json file) {
  std::lock_guard lock(state_->mutex);
  state_->files.push_back(std::move(file));
}

std::vector<std::string> GoogleFilesFake::deleted_files() const {
  std::lock_guard lock(state_->mutex);
  return state_->deleted;
}

std::vector<std::string> GoogleFilesFake::deleted_stores() const {
  std::lock_guard lock(state_->mutex);
  return state_->deleted_stores;
}

// Keeps the server's recorded requests whose path begins with the prefix. It reads them from the
// server, not from State, so it takes no State lock.
std::vector<RecordedRequest> GoogleFilesFake::requests_to(std::string_view path_prefix) const {
  std::vector<RecordedRequest> found;
  for (auto& request : server.requests()) {
    if (request.path.rfind(path_prefix, 0) == 0) found.push_back(request);
  }
  return found;
}

// Counts only status reads of files that were found.
int GoogleFilesFake::status_reads() const {
  std::lock_guard lock(state_->mutex);
  return state_->status_reads;
}

int GoogleFilesFake::operation_reads() const {
  std::lock_guard lock(state_->mutex);
  return state_->total_operation_reads;
}

}  // namespace vorn_test
