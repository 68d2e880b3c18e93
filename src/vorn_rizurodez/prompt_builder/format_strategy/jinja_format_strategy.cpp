/*
 * Builds and uses template engine environments for prompt templates. The constructor turns a
 * JinjaEnvironmentArg into an environment through environment_from. A settings map or the
 * restricted kind goes through create_custom_environment, which checks names and value types,
 * builds the environment and then strips it down with _sanitize_environment. A passed-in
 * environment and the JINJA_DEFAULT kind are used without sanitising. Each render first screens
 * the raw template text with _check_dangerous_pattern, then compiles and renders it, and reports
 * engine failures as RizurodezValueError with the engine error kept as the cause.
 */
#include "vorn_rizurodez/prompt_builder/format_strategy/jinja_format_strategy.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "pystyle/regex.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::prompt_builder::format_strategy {

namespace {

using exceptions::RizurodezValueError;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Compiled once, on first use, case-insensitively and in table order, so index i maps back to
// JINJA_DANGEROUS_PATTERNS[i] in the error message.
const std::vector<pystyle::Regex>& dangerous_patterns() {
  static const std::vector<pystyle::Regex> compiled = [] {
    std::vector<pystyle::Regex> out;
    for (std::string_view pattern : JINJA_DANGEROUS_PATTERNS) out.emplace_back(pattern, pystyle::IGNORECASE);
    return out;
  }();
  return compiled;
}

// The pattern as the host prints its text: single quotes, every backslash doubled.
std::string quoted_pattern(std::string_view pattern) {
  std::string out = "'";
  for (char c : pattern) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The settings checks the engine makes when an environment is created.
void check_environment_settings(const jinja::EnvironmentOptions& o) {
  if (o.block_start_string == o.variable_start_string || o.variable_start_string == o.comment_start_string)
    throw std::invalid_argument("block, variable and comment start strings must be different.");
  if (o.newline_sequence != "\n" && o.newline_sequence != "\r\n" && o.newline_sequence != "\r")
    throw std::invalid_argument("'newline_sequence' set to unknown line ending string.");
}

void apply_setting(jinja::EnvironmentOptions& o, const std::string& name, const Json& value) {
  if (name == "autoescape") o.autoescape = value.get<bool>();
  else if (name == "keep_trailing_newline") o.keep_trailing_newline = value.get<bool>();
  else if (name == "lstrip_blocks") o.lstrip_blocks = value.get<bool>();
  else if (name == "trim_blocks") o.trim_blocks = value.get<bool>();
  else if (name == "block_start_string") o.block_start_string = value.get<std::string>();
  else if (name == "block_end_string") o.block_end_string = value.get<std::string>();
  else if (name == "variable_start_string") o.variable_start_string = value.get<std::string>();
  else if (name == "variable_end_string") o.variable_end_string = value.get<std::string>();
  else if (name == "comment_start_string") o.comment_start_string = value.get<std::string>();
  else if (name == "comment_end_string") o.comment_end_string = value.get<std::string>();
  else if (name == "line_statement_prefix") o.line_statement_prefix = value.get<std::string>();
  else if (name == "line_comment_prefix") o.line_comment_prefix = value.get<std::string>();
  else if (name == "newline_sequence") o.newline_sequence = value.get<std::string>();
  // enable_async and optimized change nothing here: renders are synchronous and compiled once.
}

[[noreturn]] void invalid_environment(const std::string& shown) {
  throw RizurodezValueError("Invalid Jinja environment: " + shown + ". Use a supported Jinja environment and retry.");
}

// A null environment pointer is reported as "None".
std::shared_ptr<jinja::Environment> environment_from(const JinjaEnvironmentArg& environment) {
  if (const auto* env = std::get_if<std::shared_ptr<jinja::Environment>>(&environment)) {
    if (!*env) invalid_environment("None");
    return *env;
  }
  if (const auto* kind = std::get_if<JinjaEnvType>(&environment)) {
    // Only the restricted kind is sanitised; JINJA_DEFAULT gets a plain engine environment.
    if (*kind == JinjaEnvType::RESTRICTED) return JinjaFormatStrategy::create_default_environment();
    return std::make_shared<jinja::Environment>();
  }
  const Json& value = std::get<Json>(environment);
  // A string naming neither kind, and any value that is neither a string nor an object, falls
  // through to the error, which shows the value's text.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == schema::to_string(JinjaEnvType::RESTRICTED)) return JinjaFormatStrategy::create_default_environment();
    if (text == schema::to_string(JinjaEnvType::JINJA_DEFAULT)) return std::make_shared<jinja::Environment>();
  } else if (value.is_object()) {
    return JinjaFormatStrategy::create_custom_environment(value);
  }
  invalid_environment(pystyle::str_of(value));
}

}  // namespace

JinjaFormatStrategy::JinjaFormatStrategy(JinjaEnvironmentArg environment, std::optional<KeyDefaults> key_defaults)
    : BasePromptFormattingStrategy(std::move(key_defaults)), jinja_env(environment_from(environment)) {}

// A value that is not an object is refused before any name is checked.
std::shared_ptr<jinja::Environment> JinjaFormatStrategy::create_custom_environment(const Json& env_params) {
  if (!env_params.is_object()) invalid_environment(pystyle::str_of(env_params));

  Json accepted = Json::object();
  std::vector<std::string> unsupported;
  for (const auto& [name, value] : env_params.items()) {
    if (contains(ALLOWED_JINJA_ENV_PARAMS, name)) accepted[name] = value;
    else unsupported.push_back(name);
  }
  // All unsupported names are reported together, in sorted order. Example: {"foo": 1, "bar": 2} is
  // reported as "bar, foo".
  if (!unsupported.empty()) {
    std::sort(unsupported.begin(), unsupported.end());
    std::vector<std::string> allowed(ALLOWED_JINJA_ENV_PARAMS.begin(), ALLOWED_JINJA_ENV_PARAMS.end());
    throw RizurodezValueError("Unsupported Jinja environment parameters: " + joined(unsupported) +
                              ". Supported parameters: " + joined(allowed) +
                              ". Remove the unsupported parameters and retry.");
  }
  // These type errors are thrown before the try block, so they reach the caller without being
  // wrapped.
  for (const auto& [name, value] : env_params.items()) {
    if (contains(ALLOWED_JINJA_BOOL_PARAMS, name) && !value.is_boolean())
      throw RizurodezValueError("Parameter '" + name + "' must be a boolean. Pass a boolean value and retry.");
    if (contains(ALLOWED_JINJA_STR_PARAMS, name) && !value.is_string())
      throw RizurodezValueError("Parameter '" + name + "' must be a string. Pass a string value and retry.");
  }

  std::shared_ptr<jinja::Environment> env;
  // Failures in the delimiter and newline checks, and failures in the engine constructor, come out
  // as RizurodezValueError with the original error attached as the cause.
  try {
    jinja::EnvironmentOptions options;
    for (const auto& [name, value] : accepted.items()) apply_setting(options, name, value);
    check_environment_settings(options);
    env = std::make_shared<jinja::Environment>(std::move(options));
  } catch (const std::exception&) {
    throw vorn_core::with_cause(RizurodezValueError("Failed to create Jinja environment with params " + pystyle::repr(accepted) +
                                  ". Check the Jinja environment parameters and retry.",
                              nullptr, std::current_exception()), std::current_exception());
  }
  // Sanitising happens only after a successful build, outside the try block.
  _sanitize_environment(*env);
  return env;
}

// Going through create_custom_environment means the restricted environment is sanitised too. The
// enable_async entry passes the checks but changes no option.
std::shared_ptr<jinja::Environment> JinjaFormatStrategy::create_default_environment() {
  Json settings = Json::object();
  settings["variable_start_string"] = PROMPT_BUILDER_VARIABLE_START_STRING;
  settings["variable_end_string"] = PROMPT_BUILDER_VARIABLE_END_STRING;
  settings["autoescape"] = false;
  settings["enable_async"] = false;
  return create_custom_environment(settings);
}

jinja::Environment& JinjaFormatStrategy::_sanitize_environment(jinja::Environment& env) {
  for (std::string_view name : JINJA_DEFAULT_BLACKLISTED_FILTERS) {
    if (auto it = env.filters.find(name); it != env.filters.end()) env.filters.erase(it);
  }
  // A fresh table per environment: a global added to one environment stays in it.
  auto functions = jinja::host_functions();
  // All existing globals are dropped. Only the safe names that the host function table actually
  // contains are added back.
  env.globals.clear();
  for (std::string_view name : JINJA_DEFAULT_SAFE_GLOBALS) {
    if (auto it = functions.find(name); it != functions.end()) env.globals.emplace(std::string(name), it->second);
  }
  return env;
}

std::set<std::string> JinjaFormatStrategy::extract_keys(std::optional<std::string_view> template_) const {
  // An absent or empty template returns no keys without calling the engine. Parse errors are
  // wrapped in RizurodezValueError.
  if (!template_ || template_->empty()) return {};
  try {
    return jinja::find_undeclared_variables(*jinja_env, *template_);
  } catch (const std::exception&) {
    throw vorn_core::with_cause(RizurodezValueError("Failed to extract keys from the Jinja template. Check the template syntax and retry.",
                              nullptr, std::current_exception()), std::current_exception());
  }
}

void JinjaFormatStrategy::_check_dangerous_pattern(std::string_view template_) const {
  const auto& patterns = dangerous_patterns();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // The search runs over the raw text, including plain prose, and ignores case. So a prompt
    // containing "Open (" or "import files" is refused just as code would be.
    if (patterns[i].search(template_))
      throw RizurodezValueError("Template contains dangerous pattern: " + quoted_pattern(JINJA_DANGEROUS_PATTERNS[i]) +
                                ". Remove the pattern from the template and retry.");
  }
}

std::string JinjaFormatStrategy::_render_template(std::optional<std::string_view> template_,
                                                  const Json& variables_map) const {
  // This check comes before the try block, so a missing template raises std::invalid_argument
  // rather than RizurodezValueError.
  if (!template_) throw std::invalid_argument("The template must be text, not None");
  _check_dangerous_pattern(*template_);
  try {
    jinja::Template compiled = jinja_env->from_string(*template_);
    // format always passes an object; the fallback matters only for other callers that pass
    // something else.
    return compiled.render(variables_map.is_object() ? variables_map : Json::object());
  } catch (const std::exception&) {
    throw vorn_core::with_cause(RizurodezValueError(
        "Failed to format the Jinja template. Check the template syntax, filters, and variables, then retry.", nullptr,
        std::current_exception()), std::current_exception());
  }
}

}  // namespace vorn_rizurodez::prompt_builder::format_strategy
