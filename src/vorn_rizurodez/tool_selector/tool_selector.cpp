#include "vorn_rizurodez/tool_selector/tool_selector.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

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
  // The first broken entry in order decides: a repeated name before the first null entry
  // is reported as a repeat, otherwise the null entry. The names are checked sorted (one
  // block, rather than a hash node per candidate).
  std::vector<std::string_view> names;
  names.reserve(tools.size());
  bool has_null = false;
  for (const auto& tool : tools) {
    if (!tool) {
      has_null = true;
      break;
    }
    names.push_back(tool->name);
  }
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
    throw RizurodezValueError("Candidate tool names must be unique. Rename duplicates and retry.");
  }
  if (has_null) {
    throw exceptions::RizurodezTypeError("Candidate tools must not be null. Remove the empty entries and retry.");
  }
}

}  // namespace vorn_rizurodez::tool_selector
