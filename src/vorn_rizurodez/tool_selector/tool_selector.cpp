#include "vorn_rizurodez/tool_selector/tool_selector.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <string_view>
#include <vector>

#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::tool_selector {

using exceptions::RizurodezValueError;

namespace tool_selector_detail {

// Whether two of the first `count` tools share a name. Each name goes into an open-addressed
// table (twice the candidates in slots, on the stack for the usual counts); only names of
// equal hash are compared.
bool has_repeated_name(const std::vector<ToolPtr>& tools, std::size_t count) {
  if (count < 2) return false;
  struct Slot {
    std::size_t hash;
    const std::string* name;
  };
  constexpr std::size_t kSlotsOnStack = 512;
  const std::size_t slots = std::bit_ceil(2 * count + 1);
  Slot on_stack[kSlotsOnStack];
  std::vector<Slot> on_heap;
  Slot* table = on_stack;
  if (slots > kSlotsOnStack) {
    on_heap.resize(slots);
    table = on_heap.data();
  }
  std::fill_n(table, slots, Slot{.hash = 0, .name = nullptr});
  const std::size_t mask = slots - 1;
  const std::hash<std::string_view> hash_of;
  for (std::size_t position = 0; position < count; ++position) {
    const std::string& name = tools[position]->name;
    const std::size_t hash = hash_of(name);
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& slot = table[at];
      if (!slot.name) {
        slot = Slot{.hash = hash, .name = &name};
        break;
      }
      if (slot.hash == hash && *slot.name == name) return true;
    }
  }
  return false;
}

}  // namespace tool_selector_detail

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
  // is reported as a repeat, otherwise the null entry.
  std::size_t named = 0;
  while (named < tools.size() && tools[named]) ++named;
  if (tool_selector_detail::has_repeated_name(tools, named)) {
    throw RizurodezValueError("Candidate tool names must be unique. Rename duplicates and retry.");
  }
  const bool has_null = named < tools.size();
  if (has_null) {
    throw exceptions::RizurodezTypeError("Candidate tools must not be null. Remove the empty entries and retry.");
  }
}

}  // namespace vorn_rizurodez::tool_selector
