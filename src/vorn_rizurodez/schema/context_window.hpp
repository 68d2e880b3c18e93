#pragma once
// The token limits of a language model as its provider reports them. A limit the provider
// did not report stays unset; 0 is a valid limit.
//
//   ContextWindow window({.max_input_tokens = 1'000'000});
//   window.max_output_tokens;   // std::nullopt

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

class ContextWindow {
 public:
  struct Options {
    std::optional<std::int64_t> max_input_tokens;
    std::optional<std::int64_t> max_output_tokens;
  };

  ContextWindow() = default;
  // Throws ValidationError for a negative limit.
  explicit ContextWindow(const Options& options);

  std::optional<std::int64_t> max_input_tokens;   // the maximum number of input tokens
  std::optional<std::int64_t> max_output_tokens;  // the maximum number of output tokens

  bool operator==(const ContextWindow&) const = default;
  // ContextWindow(max_input_tokens=None, max_output_tokens=None)
  std::string to_string() const;
};

std::ostream& operator<<(std::ostream& out, const ContextWindow& window);

void to_json(Json& j, const ContextWindow& window);
void from_json(const Json& j, ContextWindow& window);

}  // namespace vorn_rizurodez::schema
