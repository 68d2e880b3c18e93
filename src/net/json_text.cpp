/*
 * Serialises a Json value to compact text. Nulls, booleans, integers, ASCII strings, arrays and
 * object keys are written directly, and everything else goes to the library's dump(): non-ASCII
 * strings and keys, fractions, binary values and discarded values. append_json_text recurses
 * through arrays and objects, appending to one shared output string, and json_text wraps it with a
 * fresh buffer.
 */
#include "net/json_text.hpp"

#include <array>
#include <charconv>

namespace vorn_net {
namespace {

// Appends `text` quoted and escaped as the general serialiser does for ASCII (no "/"
// escape, DEL kept, other control bytes as lower-case \u00xx); false, with nothing
// appended, when the text has a byte above 0x7F.
bool append_ascii_text(std::string& out, const std::string& text) {
  // Marks where the run of bytes not yet copied to out begins.
  std::size_t plain = 0;
  bool needs_escapes = false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The whole text is scanned before anything is appended, so a rejected string leaves out
    // untouched.
    if (byte >= 0x80) return false;
    if (byte < 0x20 || c == '"' || c == '\\') needs_escapes = true;
  }
  out.push_back('"');
  if (!needs_escapes) {
    out.append(text);
    out.push_back('"');
    return true;
  }
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    // Copies the pending plain run before writing the escape; for "a\nb", at 1 appends "a", plain
    // becomes 2, "\\n" follows, and the final append adds "b".
    out.append(text, plain, at - plain);
    plain = at + 1;
    switch (byte) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const std::array<char, 6> escape{'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
        out.append(escape.data(), escape.size());
      }
    }
  }
  out.append(text, plain, std::string::npos);
  out.push_back('"');
  return true;
}

template <class Integer>
void append_integer(std::string& out, Integer number) {
  // 24 chars hold the sign and up to 20 digits of any 64-bit integer.
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
  out.append(digits.data(), end);
}

}  // namespace

void append_json_text(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<Json::number_unsigned_t>());
      return;
    case Json::value_t::string:
      if (append_ascii_text(out, value.get_ref<const std::string&>())) return;
      // A string with a non-ASCII byte falls through to dump() below.
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool is_first = true;
      for (const auto& item : value) {
        if (!is_first) out.push_back(',');
        is_first = false;
        append_json_text(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool is_first = true;
      // Iterates the stored object_t so each key is at hand as a std::string.
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!is_first) out.push_back(',');
        is_first = false;
        // A key with a non-ASCII byte is quoted and escaped by dumping it as a string Json.
        if (!append_ascii_text(out, key)) out.append(Json(key).dump());
        out.push_back(':');
        append_json_text(out, item);
      }
      out.push_back('}');
      return;
    }
    default:  // fractions, binary values, discarded values
      break;
  }
  // Reached from the default case and from non-ASCII strings.
  out.append(value.dump());
}

std::string json_text(const Json& value) {
  std::string out;
  // Only a starting capacity; longer output grows the string as needed.
  out.reserve(256);
  append_json_text(out, value);
  return out;
}

}  // namespace vorn_net
