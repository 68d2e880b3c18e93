#pragma once
// A loopback stand-in for the Anthropic beta Files and Skills interfaces, as the service
// answers them: multipart uploads, paged listings (files by "after_id"; skills and
// versions by a "page" cursor), metadata, content downloads and deletions. A skill with
// versions left refuses its own deletion, as the service does.
//
//   vorn_test::AnthropicFilesFake anthropic;
//   anthropic.add_skill("skill_1", {"v1", "v2"});
//   anthropic.version_failures["v1"] = 500;            // deleting v1 answers 500
//   ... an Anthropic invoker with .base_url = anthropic.base_url() ...
//
// Files are "file_1", ...; created skills "skill_1", ...; created versions "<n>" counting up
// per skill. Uploaded skill parts are kept (`skill_uploads`).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace vorn_test {

class AnthropicFilesFake {
 public:
  struct SkillUpload {
    std::string path;                // the request's path
    std::vector<FakePart> parts;     // every multipart part, in order
  };

  AnthropicFilesFake();

  std::string base_url() const { return server.url(""); }

  std::size_t page_size = 2;
  // Deleting these versions answers with this status.
  std::map<std::string, int> version_failures;
  // The error message of those answers (a status-fitting one when empty).
  std::string version_failure_message;
  // When set, the skill listing names this cursor as its next page on every page.
  std::string repeated_cursor;

  // A skill the service holds, with versions (oldest first).
  void add_skill(const std::string& id, const std::vector<std::string>& versions, const std::string& source = "custom");

  std::vector<SkillUpload> skill_uploads() const;
  std::vector<std::string> skills() const;
  std::vector<std::string> versions_of(const std::string& skill_id) const;
  std::vector<std::string> deleted_versions() const;
  std::vector<std::string> files() const;
  // The beta header of every request, in order.
  std::vector<std::string> betas() const;

  FakeServer server;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn_test
