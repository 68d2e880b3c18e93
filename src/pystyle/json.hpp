// JSON text in the host's own form, and readers for strict and for model-written JSON.
//
//   pystyle::dumps(Json::parse(R"({"a":[1,2.0],"b":"é"})"));
//       // {"a": [1, 2.0], "b": "\u00e9"}
//   pystyle::dumps(value, {.indent = 2});                        // indented, "," item separator
//   pystyle::dumps(value, {.ensure_ascii = false, .sort_keys = true});
//   pystyle::dumps(value, {.item_separator = ",", .key_separator = ":"});   // compact
//
// Floats are written as the host writes them (30.0, 1e-05, NaN, Infinity, -Infinity).
// Bytes of a string that are not valid UTF-8 are written as U+FFFD, so the output is
// always valid JSON text.
//
//   Json v = pystyle::loads(R"({"b": 1, "a": NaN})");     // key order kept, NaN accepted
//   pystyle::loads("[1,");   // throws JsonDecodeError "Expecting value: line 1 column 4 (char 3)"
//
//   // Model output: fences, prose around the value, trailing commas, single quotes,
//   // unquoted keys, True/False/None, comments and cut-off text are all tolerated.
//   std::optional<Json> v = pystyle::loads_lenient("Sure!\n```json\n{'a': 1, b: [1, 2,\n");
//   // {"a": 1, "b": [1, 2]}; std::nullopt when the text holds no JSON value at all.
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

// A JSON text that does not parse. `what()` is "<msg>: line L column C (char P)", where
// positions count characters (code points) from 0 as the host does.
class JsonDecodeError : public std::invalid_argument {
 public:
  JsonDecodeError(std::string msg, std::string_view document, std::size_t byte_offset);
  const std::string& msg() const { return msg_; }
  std::size_t pos() const { return pos_; }
  std::size_t lineno() const { return lineno_; }
  std::size_t colno() const { return colno_; }

 private:
  std::string msg_;
  std::size_t pos_ = 0;
  std::size_t lineno_ = 1;
  std::size_t colno_ = 1;
};

// The host's strict reader: whitespace is " \t\n\r", NaN/Infinity/-Infinity are accepted,
// duplicate keys keep their first position and their last value. Integers beyond 64 bits
// become the nearest double. Lone \uD800-\uDFFF escapes become U+FFFD, since the result is
// UTF-8; malformed UTF-8 inside a string is an error.
Json loads(std::string_view text);

// Best-effort reader for JSON written by a model; see the header comment.
std::optional<Json> loads_lenient(std::string_view text);

std::string dumps(const Json& value, const DumpOptions& options = {});
void dump_to(std::string& out, const Json& value, const DumpOptions& options = {});

}  // namespace pystyle
