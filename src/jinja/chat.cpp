// The environment chat templates of open-weight models are written for.

#include <ctime>

#include "jinja/builtins.hpp"
#include "jinja/environment.hpp"

namespace jinja {

// Builds an environment with trim_blocks, lstrip_blocks and immutable set, then adds the
// raise_exception and strftime_now globals and sets a tojson filter. raise_exception throws a
// RaisedException carrying its first positional argument's text, or an empty message when there is
// none. strftime_now formats the current UTC time, taken from options.clock when one is given.
// tojson reads its four options by position or keyword and hands the resulting style to
// builtins::write_json.
std::unique_ptr<Environment> make_chat_template_environment(ChatTemplateOptions options) {
  EnvironmentOptions settings;
  settings.trim_blocks = true;
  settings.lstrip_blocks = true;
  settings.immutable = true;
  auto env = std::make_unique<Environment>(settings);

  env->globals["raise_exception"] = Value::function("raise_exception", [](Runtime&, Args& a) -> Value {
    throw RaisedException(a.positional.empty() ? std::string() : a.positional[0].str());
  });

  // With no clock in the options, system_clock::now is used; the lambda below keeps its own copy
  // of the chosen clock.
  auto clock = options.clock ? options.clock : [] { return std::chrono::system_clock::now(); };
  env->globals["strftime_now"] = Value::function("strftime_now", [clock](Runtime&, Args& a) -> Value {
    if (a.positional.empty() || !a.positional[0].is_string())
      throw TypeError("strftime_now() takes a format string");
    std::time_t now = std::chrono::system_clock::to_time_t(clock());
    std::tm parts{};
    // gmtime_r fills UTC fields, so the local time zone has no effect on the output.
    gmtime_r(&now, &parts);
    const std::string& format = a.positional[0].as_string();
    // The buffer is four times the format length plus 64, e.g. 96 bytes for "%Y-%m-%d". If
    // strftime fails to fit, it returns 0 and the result is an empty string.
    std::string out(format.size() * 4 + 64, '\0');
    std::size_t n = std::strftime(out.data(), out.size(), format.c_str(), &parts);
    out.resize(n);
    return Value(out);
  });

  // Chat templates expect JSON that keeps non-ASCII text and the key order of the data,
  // with the writer's own options.
  env->filters["tojson"] = [](Runtime&, const Value& v, Args& a) -> Value {
    text::JsonStyle style;
    style.ensure_ascii = false;
    // Argument i is looked up by position first and by keyword name only when fewer than i+1
    // positional arguments exist.
    auto get = [&](std::size_t i, std::string_view name) -> const Value* {
      if (i < a.positional.size()) return &a.positional[i];
      for (const auto& [k, val] : a.keyword)
        if (k == name) return &val;
      return nullptr;
    };
    if (const Value* ensure_ascii = get(0, "ensure_ascii")) style.ensure_ascii = ensure_ascii->truthy();
    builtins::apply_json_indent(style, get(1, "indent"));
    // A None value keeps the style's separators; a two-item sequence sets the item separator
    // first, then the key separator.
    if (const Value* separators = get(2, "separators"); separators && !separators->is_none()) {
      if (!separators->is_sequence_kind() || separators->as_list().items.size() != 2)
        throw ValueError("separators must be a pair of strings");
      style.item_separator = separators->as_list().items[0].str();
      style.key_separator = separators->as_list().items[1].str();
    }
    if (const Value* sort_keys = get(3, "sort_keys")) style.sort_keys = sort_keys->truthy();
    std::string out;
    builtins::write_json(out, v, style);
    return Value(std::move(out));
  };
  return env;
}

StringMap<Value> host_functions() { return builtins::host_functions_table(); }

}  // namespace jinja
