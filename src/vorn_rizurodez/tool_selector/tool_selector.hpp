#pragma once
// [BETA] The contract of every tool selector: given all the messages of one language-model
// request and the candidate tools the caller has already authorised, return the relevant
// subset, before the request is made.
//
//   std::vector<ToolPtr> candidates = {search, calendar, weather};   // the caller's own objects
//   std::vector<ToolPtr> chosen = co_await selector.select(messages, candidates, 2);
//   invoker->set_tools({*chosen[0], ...});   // handing them on is the caller's business
//
// A selector returns the very tool objects it was given (identity is the pointer), at most
// `max_tools` of them when a bound is given. It runs no tool, authorises nothing and
// touches no invoker. Subclasses run `_validate_input` before they select; a selector
// must outlive the awaitable of its `select`.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/schema/message.hpp"

namespace vorn_core {
class Logger;
}

namespace vorn_rizurodez::tool_selector {

// A candidate tool, shared with the caller: selection keeps the caller's objects.
using ToolPtr = std::shared_ptr<const vorn_core::Tool>;

// [BETA] The base class of the tool selectors.
class BaseToolSelector {
 public:
  virtual ~BaseToolSelector();
  BaseToolSelector(const BaseToolSelector&) = delete;
  BaseToolSelector& operator=(const BaseToolSelector&) = delete;

  // The selected tools, each one of `tools`; `max_tools` (none: no bound) caps how many.
  // The base refuses with RizurodezNotImplementedError.
  virtual boost::asio::awaitable<std::vector<ToolPtr>> select(std::vector<schema::Message> messages,
                                                              std::vector<ToolPtr> tools,
                                                              std::optional<std::int64_t> max_tools);
  // A bound is a whole number: a bool or a floating-point bound does not compile.
  template <class Bound>
    requires(std::same_as<Bound, bool> || std::floating_point<Bound>)
  void select(std::vector<schema::Message>, std::vector<ToolPtr>, Bound) = delete;

  // The input rules every selector applies first, the first broken one raising
  // RizurodezValueError: a bound of 1 or more; messages when there are candidates;
  // distinct candidate names (compared exactly). A null candidate is a RizurodezTypeError.
  static void _validate_input(const std::vector<schema::Message>& messages, const std::vector<ToolPtr>& tools,
                              std::optional<std::int64_t> max_tools);

 protected:
  // `class_name` names the logger; the beta notice is logged on it.
  explicit BaseToolSelector(const std::string& class_name);

  const vorn_core::Logger& _logger() const { return *logger_; }

 private:
  std::shared_ptr<vorn_core::Logger> logger_;
};

}  // namespace vorn_rizurodez::tool_selector
