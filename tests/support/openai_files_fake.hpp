#pragma once
// A loopback stand-in for the OpenAI Files and Vector Stores interfaces, as the service
// answers them: multipart uploads, paged file listings ("has_more" with "after"), content
// downloads, deletions with their "deleted" flag, vector stores and their files, whose
// processing status moves on with each read.
//
//   vorn_test::OpenAIFilesFake openai;
//   openai.vector_store_file_statuses = {"in_progress", "completed"};
//   ... an OpenAI invoker with .base_url = openai.base_url() ...
//   EXPECT_EQ(openai.uploads().back().purpose, "assistants");
//
// Files are "file-1", "file-2", ...; vector stores "vs_1", "vs_2", ....

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace vorn_test {

class OpenAIFilesFake {
 public:
  struct Upload {
    std::string purpose;
    std::string filename;
    std::string content_type;
    std::string data;
  };

  // `prefix`: the path the interface is served under ("/openai/v1" for an Azure endpoint).
  explicit OpenAIFilesFake(std::string prefix = "/v1");

  std::string base_url() const { return server.url(prefix_); }

  // File listing page size.
  std::size_t page_size = 2;
  // What a deletion reply says under "deleted".
  bool deletions_succeed = true;
  // A vector-store file's status at its attach reply and at each read after it (the last
  // one again and again); "failed" and "cancelled" carry `last_error` when not null.
  std::vector<std::string> vector_store_file_statuses{"completed"};
  Json last_error = nullptr;
  // The attach call answers with this status (0: it succeeds).
  int attach_failure_status = 0;

  std::vector<Upload> uploads() const;
  std::vector<std::string> files() const;  // ids the service still holds
  std::vector<std::string> deleted_files() const;
  std::vector<std::string> detached_files() const;  // "vs_1/file-1"
  std::vector<std::string> deleted_stores() const;
  int status_reads() const;

  FakeServer server;

 private:
  std::string prefix_;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn_test
