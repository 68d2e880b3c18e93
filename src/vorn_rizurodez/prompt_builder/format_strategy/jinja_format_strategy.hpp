#pragma once
// Templates of the sandboxed template engine.
//
//   JinjaFormatStrategy restricted;                          // variables in single braces
//   restricted.format("{% for i in range(3) %}{i}{% endfor %}");   // {"012"}
//   JinjaFormatStrategy custom(Json{{"trim_blocks", true}});  // engine delimiters, sanitised
//   JinjaFormatStrategy plain(JinjaEnvType::JINJA_DEFAULT);   // every engine default
//
// The restricted environment and every environment built from a map of settings are
// sanitised: the filters "attr", "escape", "forceescape", "safe", "tojson" and "xmlattr"
// are removed and the only globals are the nine host functions (each environment has its
// own copy of them). Before each render the template text is screened against
// JINJA_DANGEROUS_PATTERNS. Renders run under the engine's step and output budgets.

#include <array>
#include <memory>
#include <variant>

#include "jinja/environment.hpp"
#include "vorn_rizurodez/prompt_builder/format_strategy/format_strategy.hpp"
#include "vorn_rizurodez/schema/enums.hpp"

namespace vorn_rizurodez::prompt_builder::format_strategy {

using schema::JinjaEnvType;

inline constexpr std::array<std::string_view, 6> JINJA_DEFAULT_BLACKLISTED_FILTERS = {
    "attr", "escape", "forceescape", "safe", "tojson", "xmlattr"};
inline constexpr std::array<std::string_view, 9> JINJA_DEFAULT_SAFE_GLOBALS = {
    "range", "len", "enumerate", "zip", "max", "min", "sum", "abs", "round"};
inline constexpr std::array<std::string_view, 10> JINJA_DANGEROUS_PATTERNS = {
    R"(__[a-zA-Z_]+__)",  R"(import\s+)",       R"(from\s+.*\s+import)", R"(eval\s*\()",    R"(exec\s*\()",
    R"(open\s*\()",       R"(compile\s*\()",    R"(getattr\s*\()",       R"(setattr\s*\()", R"(delattr\s*\()"};
inline constexpr std::string_view PROMPT_BUILDER_VARIABLE_START_STRING = "{";
inline constexpr std::string_view PROMPT_BUILDER_VARIABLE_END_STRING = "}";
inline constexpr std::array<std::string_view, 6> ALLOWED_JINJA_BOOL_PARAMS = {
    "autoescape", "enable_async", "keep_trailing_newline", "lstrip_blocks", "optimized", "trim_blocks"};
inline constexpr std::array<std::string_view, 9> ALLOWED_JINJA_STR_PARAMS = {
    "block_end_string",   "block_start_string",    "comment_end_string",
    "comment_start_string", "line_comment_prefix", "line_statement_prefix",
    "newline_sequence",   "variable_end_string",   "variable_start_string"};
// Both sets, in ascending code-point order.
inline constexpr std::array<std::string_view, 15> ALLOWED_JINJA_ENV_PARAMS = {
    "autoescape",          "block_end_string",    "block_start_string",    "comment_end_string",
    "comment_start_string", "enable_async",       "keep_trailing_newline", "line_comment_prefix",
    "line_statement_prefix", "lstrip_blocks",     "newline_sequence",      "optimized",
    "trim_blocks",         "variable_end_string", "variable_start_string"};

// What the strategy's environment is made from: an environment kind, an engine environment
// used as it is, or a JSON value (a map of settings; a text naming a kind; anything else is
// refused).
using JinjaEnvironmentArg = std::variant<JinjaEnvType, std::shared_ptr<jinja::Environment>, Json>;

// Jinja2 template engine for formatting prompts.
class JinjaFormatStrategy : public BasePromptFormattingStrategy {
 public:
  explicit JinjaFormatStrategy(JinjaEnvironmentArg environment = JinjaEnvType::RESTRICTED,
                               std::optional<KeyDefaults> key_defaults = std::nullopt);

  // Validates the settings (names among ALLOWED_JINJA_ENV_PARAMS, booleans and texts as
  // their names ask), builds the environment and sanitises it.
  static std::shared_ptr<jinja::Environment> create_custom_environment(const Json& env_params);
  // Single-brace variables, no autoescape; everything else at the engine's defaults.
  static std::shared_ptr<jinja::Environment> create_default_environment();
  // Removes the blacklisted filters and gives the environment its own copy of the safe
  // globals, in place.
  static jinja::Environment& _sanitize_environment(jinja::Environment& env);

  // The names the template reads from its context.
  std::set<std::string> extract_keys(std::optional<std::string_view> template_) const override;
  // Throws RizurodezValueError naming the first pattern (in table order) found anywhere.
  void _check_dangerous_pattern(std::string_view template_) const;

  std::shared_ptr<jinja::Environment> jinja_env;

 protected:
  std::string _render_template(std::optional<std::string_view> template_, const Json& variables_map) const override;
};

}  // namespace vorn_rizurodez::prompt_builder::format_strategy
