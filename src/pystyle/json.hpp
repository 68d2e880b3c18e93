// JSON text in the host's own form, and readers for strict and for model-written JSON.
//
//   pystyle::dumps(Json::parse(R"({"a":[1,2.0],"b":"é"})"));
//       // {"a": [1, 2.0], "b": "\u00e9"}
//   pystyle::dumps(value, {.indent = 2});                        // indented, "," item separator
//   pystyle::dumps(value, {.ensure_ascii = false, .sort_keys = true});
//   pystyle::dumps(value, {.item_separator = ",", .key_separator = ":"});   // compact
//
// Floats are written as the host writes them (30.0, 1e-05, NaN, Infinity, -Infinity).
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pystyle {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  // Spaces per level; absent writes everything on one line. 0 still breaks lines.
  std::optional<int> indent;
  // Non-ASCII characters as \uXXXX escapes (surrogate pairs above U+FFFF).
  bool ensure_ascii = true;
  bool sort_keys = false;
  // NaN and infinities as NaN/Infinity; when false they throw std::invalid_argument.
  bool allow_nan = true;
  // Defaults: ", " (or "," when indenting) and ": ".
  std::optional<std::string> item_separator;
  std::optional<std::string> key_separator;
};

std::string dumps(const Json& value, const DumpOptions& options = {});
void dump_to(std::string& out, const Json& value, const DumpOptions& options = {});

}  // namespace pystyle
