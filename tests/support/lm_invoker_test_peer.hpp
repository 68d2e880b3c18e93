#pragma once
// What tests read and set of a BaseLMInvoker beyond its public face: the peer is the
// invoker's friend, so assertions about internal state and calls of the protected hooks
// go through it, and the invoker's public face stays what callers use.
//
//   auto invoker = ScriptedInvoker::make();
//   vorn_test::LMInvokerTestPeer peer(*invoker);
//   peer.validate_messages(messages);                  // a protected check
//   EXPECT_TRUE(peer.tool_dict().empty());             // private state
//   peer.retry_config() = short_timeout();             // set before a call
//   auto tool = vorn_test::LMInvokerTestPeer::create_response_schema_tool(schema);
//
// Header-only; a test program that includes it links the invoker core (vr_lm_invoker).

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_core/logging.hpp"
#include "vorn_core/retry_config.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"

namespace vorn_test {

class LMInvokerTestPeer {
 public:
  using BaseLMInvoker = vorn_rizurodez::lm_invoker::BaseLMInvoker;
  using Json = nlohmann::ordered_json;
  using Message = vorn_rizurodez::schema::Message;
  using Messages = std::vector<Message>;

  explicit LMInvokerTestPeer(BaseLMInvoker& invoker) : invoker_(invoker) {}

  // ---- state ----
  Json& default_config() const { return invoker_.default_config_; }
  vorn_core::RetryConfig& retry_config() const { return invoker_.retry_config_; }
  const std::optional<bool>& output_analytics() const { return invoker_.output_analytics_; }
  const std::vector<vorn_rizurodez::input_transformer::InputTransformerConfig>& input_transformers() const {
    return invoker_.input_transformers_;
  }
  const std::vector<vorn_rizurodez::output_transformer::OutputTransformerConfig>& output_transformers() const {
    return invoker_.output_transformers_;
  }
  const std::shared_ptr<const vorn_rizurodez::exceptions::error_extractor::BaseErrorExtractor>& error_extractor()
      const {
    return invoker_.error_extractor_;
  }
  const std::vector<std::pair<std::string, vorn_core::Tool>>& tool_dict() const { return invoker_.tool_dict_; }
  Json& builtin_config() const { return invoker_.builtin_config_; }

  const vorn_core::Logger& logger() const { return invoker_._logger(); }

  // ---- hooks, as the invoker's own pipeline calls them (virtual ones dispatch) ----
  void build_config() const { invoker_._build_config(); }
  Json format_messages(const Messages& messages) const { return invoker_._format_messages(messages); }
  std::pair<Messages, Json> handle_system_message(Messages messages) const {
    return invoker_._handle_system_message(std::move(messages));
  }
  Json parse_content(const vorn_rizurodez::schema::MessageContent& content, const Json& kwargs = Json::object()) const {
    return invoker_._parse_content(content, kwargs);
  }

  // ---- validation, input processing and helpers ----
  void validate_messages(const Messages& messages) const { invoker_._validate_messages(messages); }
  std::pair<Messages, Json> process_input(vorn_rizurodez::schema::LMInput messages,
                                          const std::optional<Json>& config) const {
    return invoker_._process_input(std::move(messages), config);
  }
  std::pair<Messages, std::optional<std::string>> separate_system_message(Messages messages) const {
    return invoker_._separate_system_message(std::move(messages));
  }
  bool has_native_tool(vorn_rizurodez::schema::NativeToolType type) const { return invoker_._has_native_tool(type); }
  boost::asio::awaitable<Message> invoke_tool(vorn_rizurodez::schema::ToolCall tool_call) const {
    return invoker_._invoke_tool(std::move(tool_call));
  }
  Json extract_structured_output(Json structured_output) const {
    return invoker_._extract_structured_output(std::move(structured_output));
  }

  static std::optional<std::string> get_system_message(const vorn_rizurodez::schema::LMInput& messages) {
    return BaseLMInvoker::_get_system_message(messages);
  }
  static Messages merge_adjacent_tool_result_messages(const Messages& messages) {
    return BaseLMInvoker::_merge_adjacent_tool_result_messages(messages);
  }
  static vorn_core::Tool create_response_schema_tool(const vorn_rizurodez::schema::ResponseSchema& schema) {
    return BaseLMInvoker::_create_response_schema_tool(schema);
  }
  static Json handle_json_schema_optional_field(Json schema) {
    return BaseLMInvoker::_handle_json_schema_optional_field(std::move(schema));
  }

 private:
  BaseLMInvoker& invoker_;
};

}  // namespace vorn_test
