#include "vorn_rizurodez/tool_selector/tool_selector.hpp"

#include <string_view>
#include <unordered_set>

#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::tool_selector {

using exceptions::RizurodezValueError;

BaseToolSelector::BaseToolSelector(const std::string& class_name)
    : logger_(vorn_core::LoggerManager().get_logger(class_name)) {
  logger_->info(
      "The 'ToolSelector' module is currently in beta and may be subject to changes in the future.\n"
      "Please exercise caution when using it in production environments.");
}

BaseToolSelector::~BaseToolSelector() = default;

boost::asio::awaitable<std::vector<ToolPtr>> BaseToolSelector::select(std::vector<schema::Message>,
                                                                      std::vector<ToolPtr>,
                                                                      std::optional<std::int64_t>) {
  throw exceptions::RizurodezNotImplementedError();
  co_return std::vector<ToolPtr>{};  // never reached; makes this body a coroutine
}

void BaseToolSelector::_validate_input(const std::vector<schema::Message>& messages, const std::vector<ToolPtr>& tools,
                                       std::optional<std::int64_t> max_tools) {
  if (max_tools && *max_tools < 1) {
    throw RizurodezValueError("max_tools must be a positive integer. Set a value of 1 or more.");
  }
  if (messages.empty() && !tools.empty()) {
    throw RizurodezValueError(
        "messages must not be empty when candidate tools are provided. Add the complete LM input and retry.");
  }
  std::unordered_set<std::string_view> names;
  names.reserve(tools.size());
  for (const auto& tool : tools) {
    if (!tool) {
      throw exceptions::RizurodezTypeError("Candidate tools must not be null. Remove the empty entries and retry.");
    }
    if (!names.insert(tool->name).second) {
      throw RizurodezValueError("Candidate tool names must be unique. Rename duplicates and retry.");
    }
  }
}

}  // namespace vorn_rizurodez::tool_selector
