#pragma once
// A loopback stand-in for Gen AI's Files interface and file-search stores, as the service
// answers them: resumable uploads (start, then upload-and-finalize), paged listings
// ("nextPageToken"), deletion, and imports into a store that run as long-running
// operations.
//
//   vorn_test::GoogleFilesFake google;
//   google.file_states = {"PROCESSING", "ACTIVE"};     // what an uploaded file reads as, in turn
//   google.operation_reads_until_done = 2;             // an import is done on its second read
//   ... a Gen AI invoker with .base_url = google.base_url() ...
//   EXPECT_EQ(google.deleted_files(), std::vector<std::string>{"files/f1"});
//
// Uploaded files are named "files/f1", "files/f2", ...; stores "fileSearchStores/s1", ...;
// import operations "<store>/upload/operations/o1", ....

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace vorn_test {

class GoogleFilesFake {
 public:
  GoogleFilesFake();

  std::string base_url() const { return server.url(""); }

  // The state an uploaded file shows: the upload's reply has the first, each status read
  // the next (the last one again and again).
  std::vector<std::string> file_states{"ACTIVE"};
  // The "error" a FAILED file carries (none when null).
  Json failure_error = nullptr;
  // Files listed per page.
  std::size_t page_size = 2;
  // An import is done on this read of its operation (0: already done in the upload reply).
  int operation_reads_until_done = 0;
  // The "error" a done import carries (none when null).
  Json operation_error = nullptr;

  // Files the service holds before any upload (as File objects).
  void add_file(Json file);

  std::vector<std::string> deleted_files() const;
  std::vector<std::string> deleted_stores() const;  // with "?force=true" when forced
  std::vector<RecordedRequest> requests_to(std::string_view path_prefix) const;
  int status_reads() const;
  int operation_reads() const;

  FakeServer server;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn_test
