#pragma once
// A loopback stand-in for xAI's Files interface as the service answers it: multipart
// uploads, one-response listings, file objects ("bytes" for the size), content downloads
// and deletions with their "deleted" flag.
//
//   vorn_test::XAIFilesFake xai;
//   ... an xAI invoker with model_kwargs {"base_url": xai.base_url()} ...
//   EXPECT_EQ(xai.uploads().back().filename, "notes.txt");

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace vorn_test {

class XAIFilesFake {
 public:
  XAIFilesFake();

  std::string base_url() const { return server.url("/v1"); }

  // What a deletion reply says under "deleted".
  bool deletions_succeed = true;

  std::vector<FakePart> uploads() const;
  std::vector<std::string> files() const;

  FakeServer server;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn_test
