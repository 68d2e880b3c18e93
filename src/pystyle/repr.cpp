/*
 * Builds the host's repr text for strings, doubles and JSON values. repr(string_view) walks the
 * UTF-8 text one code point at a time and picks an escape for each. append_json_repr recurses
 * through arrays and objects and sends strings and floats back to repr, so nested values follow
 * the same rules. str_of and enum_unknown_value_message are built on repr of a string.
 */
#include "pystyle/repr.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "pystyle/float_format.hpp"
#include "pystyle/unicode_tables.hpp"

namespace pystyle {
namespace {

// Writes a backslash, the prefix and exactly `digits` lowercase hex digits, most significant
// first: value 0x7 with digits 2 starts at shift 4 (digit 0), then shift 0 (digit 7), giving \x07.
void append_hex(std::string& out, char prefix, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// A template so that Json (ordered_json) and nlohmann::json share one body; object keys come out
// in each container's own iteration order.
template <class BasicJson>
void append_json_repr(std::string& out, const BasicJson& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out += "None";
      break;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "True" : "False";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out += repr(value.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      // Strings go through repr(string_view), so quote choice and escapes match plain string repr.
      out += repr(std::string_view(value.template get_ref<const std::string&>()));
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_json_repr(out, item);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // Keys are strings, so they print quoted: {'a': ...}.
        out += repr(std::string_view(it.key()));
        out += ": ";
        append_json_repr(out, it.value());
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::binary: {
      // The host's bytes form: b'...'.
      out += "b'";
      for (std::uint8_t byte : value.get_binary()) {
        if (byte == '\\' || byte == '\'') {
          out += '\\';
          out += static_cast<char>(byte);
        } else if (byte == '\n') {
          out += "\\n";
        } else if (byte == '\r') {
          out += "\\r";
        } else if (byte == '\t') {
          out += "\\t";
        } else if (byte < 0x20 || byte >= 0x7F) {
          append_hex(out, 'x', byte, 2);
        } else {
          out += static_cast<char>(byte);
        }
      }
      out += '\'';
      break;
    }
    case nlohmann::json::value_t::discarded:
      out += "None";
      break;
  }
}

}  // namespace

std::string repr(std::string_view text) {
  bool has_single = false;
  bool has_double = false;
  for (char c : text) {
    has_single |= c == '\'';
    has_double |= c == '"';
  }
  // Double quotes are used only when the text has a single quote and no double quote; "it's" keeps
  // its quote unescaped, while text with both quote kinds uses single quotes and escapes them.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = detail::decode_utf8(text, pos);
    // For a byte that starts no valid sequence, the byte at `start` is shown as \xhh.
    if (cp == detail::kInvalidCodePoint) {
      append_hex(out, 'x', static_cast<unsigned char>(text[start]), 2);
    } else if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (detail::is_printable(cp)) {
      // Printable characters copy their original UTF-8 bytes unchanged.
      out.append(text.substr(start, pos - start));
    } else if (cp < 0x100) {
      append_hex(out, 'x', cp, 2);
    } else if (cp < 0x10000) {
      append_hex(out, 'u', cp, 4);
    } else {
      append_hex(out, 'U', cp, 8);
    }
  }
  out += quote;
  return out;
}

std::string repr(double value) { return detail::format_float_repr(value); }

std::string repr(const Json& value) {
  std::string out;
  append_json_repr(out, value);
  return out;
}

std::string repr(const nlohmann::json& value) {
  std::string out;
  append_json_repr(out, value);
  return out;
}

// Only a top-level string stays unquoted; strings inside arrays or objects are still quoted by
// repr.
std::string str_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return repr(value);
}

// For value "x" and class_name "Color" this gives 'x' is not a valid Color.
std::string enum_unknown_value_message(std::string_view value, std::string_view class_name) {
  std::string out = repr(value);
  out += " is not a valid ";
  out += class_name;
  return out;
}

}  // namespace pystyle
