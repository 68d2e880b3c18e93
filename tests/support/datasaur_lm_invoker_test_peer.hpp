/*
 * Static forwarders that let tests call a DatasaurLMInvoker's key building, token creation,
 * attachment parsing and message formatting directly. Each only passes its arguments through and
 * returns the invoker's result unchanged.
 */
#pragma once
// Reaches the protected parts of DatasaurLMInvoker for tests.
//
//   vorn_test::DatasaurLMInvokerTestPeer::create_jwe_token(*invoker);

#include <string>
#include <vector>

#include "vorn_rizurodez/lm_invoker/datasaur_lm_invoker.hpp"

namespace vorn_test {

class DatasaurLMInvokerTestPeer {
 public:
  using Invoker = vorn_rizurodez::lm_invoker::DatasaurLMInvoker;
  static std::string build_jwe_key(const Invoker& invoker) { return invoker._build_jwe_key(); }
  static std::string create_jwe_token(const Invoker& invoker) { return invoker._create_jwe_token(); }
  static nlohmann::ordered_json parse_attachment(Invoker& invoker,
                                                 const std::shared_ptr<vorn_rizurodez::schema::Attachment>& content) {
    return invoker._parse_attachment(content);
  }
  static nlohmann::ordered_json format_messages(Invoker& invoker,
                                                const std::vector<vorn_rizurodez::schema::Message>& messages) {
    return invoker._format_messages(messages);
  }
};

}  // namespace vorn_test
