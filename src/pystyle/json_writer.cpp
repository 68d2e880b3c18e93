/*
 * Serializes a Json value tree into text shaped like the host's json.dumps output. dumps and
 * dump_to build a Writer that appends to a caller's string. write dispatches on the value's type
 * and recurses through write_array and write_object, passing a depth that drives indentation,
 * while write_string escapes text for both ensure_ascii modes. Separators are fixed once at
 * construction from DumpOptions. An unserializable value or a disallowed non-finite float throws
 * std::invalid_argument, and any text already appended stays in the output.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "pystyle/float_format.hpp"
#include "pystyle/json.hpp"
#include "pystyle/unicode_tables.hpp"

namespace pystyle {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// Bytes that need no escape in either mode: printable ASCII except '"' and '\\'.
bool is_plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Holds references to the output string and the options, so it must not outlive either; each
// dump_to call makes a fresh one.
class Writer {
 public:
  // With an indent, the default item separator drops its trailing space because each item then
  // starts on a new line. Separators given in the options win in both cases.
  Writer(std::string& out, const DumpOptions& options)
      : out_(out),
        options_(options),
        item_separator_(options.item_separator ? *options.item_separator
                                               : (options.indent ? std::string(",") : std::string(", "))),
        key_separator_(options.key_separator ? *options.key_separator : std::string(": ")) {}

  void write(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::null:
        out_ += "null";
        break;
      case Json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        break;
      // Integers go through std::to_string, so 64-bit values keep every digit instead of passing
      // through double.
      case Json::value_t::number_integer:
        out_ += std::to_string(value.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(value.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        write_float(value.get<double>());
        break;
      case Json::value_t::string:
        write_string(value.get_ref<const std::string&>());
        break;
      case Json::value_t::array:
        write_array(value, depth);
        break;
      case Json::value_t::object:
        write_object(value, depth);
        break;
      // Binary and discarded values have no JSON form and abort the dump; text written before this
      // point stays in out.
      case Json::value_t::binary:
        throw std::invalid_argument("Object of type bytes is not JSON serializable");
      case Json::value_t::discarded:
        throw std::invalid_argument("Object of type discarded is not JSON serializable");
    }
  }

  void write_string(std::string_view text) {
    out_ += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
      // Copy runs of plain bytes at once; this is the common case.
      std::size_t run = pos;
      while (run < text.size() && is_plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
      out_.append(text.data() + pos, run - pos);
      pos = run;
      // A run that reaches the end leaves nothing to escape.
      if (pos >= text.size()) break;
      const unsigned char c = static_cast<unsigned char>(text[pos]);
      // The byte is ASCII but not plain: a quote, a backslash, a control byte or DEL, each one
      // byte long.
      if (c < 0x80) {
        ++pos;
        switch (c) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '\n': out_ += "\\n"; break;
          case '\r': out_ += "\\r"; break;
          case '\t': out_ += "\\t"; break;
          case '\b': out_ += "\\b"; break;
          case '\f': out_ += "\\f"; break;
          default:
            if (c == 0x7F && !options_.ensure_ascii) {
              out_ += static_cast<char>(c);
            } else {
              append_u_escape(out_, c);
            }
        }
        continue;
      }
      // decode_utf8 moves pos past the sequence it read, and start keeps its first byte so the raw
      // bytes can be copied.
      const std::size_t start = pos;
      char32_t cp = detail::decode_utf8(text, pos);
      if (cp == detail::kInvalidCodePoint) cp = 0xFFFD;  // not valid UTF-8: write the replacement character
      if (!options_.ensure_ascii) {
        // A genuine U+FFFD takes three bytes in UTF-8, so a one-byte step that yields U+FFFD comes
        // from invalid input and gets an encoded replacement character. Every other sequence is
        // copied byte for byte.
        if (cp == 0xFFFD && pos - start == 1) {
          detail::append_utf8(out_, cp);
        } else {
          out_.append(text.data() + start, pos - start);
        }
      } else if (cp < 0x10000) {
        append_u_escape(out_, cp);
      } else {
        const char32_t v = cp - 0x10000;
        append_u_escape(out_, 0xD800 | (v >> 10));
        append_u_escape(out_, 0xDC00 | (v & 0x3FF));
      }
    }
    out_ += '"';
  }

 private:
  void write_float(double value) {
    if (std::isfinite(value)) {
      detail::append_float_repr(out_, value);
      return;
    }
    // Non-finite values throw unless allow_nan is set; with it they are written as the bare tokens
    // NaN, Infinity or -Infinity.
    if (!options_.allow_nan) throw std::invalid_argument("Out of range float values are not JSON compliant");
    if (std::isnan(value)) {
      out_ += "NaN";
    } else {
      out_ += value < 0 ? "-Infinity" : "Infinity";
    }
  }

  // Without an indent option everything stays on one line. A negative indent is clamped to zero
  // and gives newlines with no spaces; indent 2 at depth 3 adds six spaces.
  void newline(int depth) {
    if (!options_.indent) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(std::max(0, *options_.indent) * depth), ' ');
  }

  void write_array(const Json& value, int depth) {
    // Empty containers stay compact, with no newline, even when indenting.
    if (value.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    // Children are indented at depth + 1, and the closing bracket goes back to depth.
    newline(depth + 1);
    bool first = true;
    for (const auto& item : value) {
      if (!first) {
        out_ += item_separator_;
        newline(depth + 1);
      }
      first = false;
      write(item, depth + 1);
    }
    newline(depth);
    out_ += ']';
  }

  void write_object(const Json& value, int depth) {
    if (value.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    newline(depth + 1);
    bool first = true;
    const auto write_member = [&](const std::string& key, const Json& item) {
      if (!first) {
        out_ += item_separator_;
        newline(depth + 1);
      }
      first = false;
      write_string(key);
      out_ += key_separator_;
      write(item, depth + 1);
    };
    // Members are sorted through iterators, so no Json value is copied, using byte-wise
    // std::string comparison. Keys in an object are unique, so the unstable sort still gives one
    // fixed order.
    if (options_.sort_keys) {
      std::vector<Json::const_iterator> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.push_back(it);
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
      for (const auto& it : members) write_member(it.key(), it.value());
    } else {
      for (auto it = value.begin(); it != value.end(); ++it) write_member(it.key(), it.value());
    }
    newline(depth);
    out_ += '}';
  }

  std::string& out_;
  const DumpOptions& options_;
  std::string item_separator_;
  std::string key_separator_;
};

}  // namespace

// Appends to out without clearing it.
void dump_to(std::string& out, const Json& value, const DumpOptions& options) {
  Writer(out, options).write(value, 0);
}

std::string dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  dump_to(out, value, options);
  return out;
}

}  // namespace pystyle
