/*
 * Gives ToolCall its construction check, its text form and its JSON form. The constructor moves
 * the options into the fields and then requires `args` to be a JSON object. `from_json` reads
 * `id`, `name` and `args` as required and `data` as optional hex text, decodes it with `from_hex`
 * and builds the call through the constructor, so a read runs the same `args` check. `to_json`
 * writes `data` with `to_hex`, which `from_hex` reverses, while `to_string` shows it through
 * `bytes_repr`.
 */
#include "vorn_rizurodez/schema/tool_call.hpp"

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/schema/record_fields.hpp"

namespace vorn_rizurodez::schema {

namespace {
constexpr std::string_view kToolCallRecord = "ToolCall";

// The host's text form of a byte string: b'...' (or b"..." when that avoids escapes).
std::string bytes_repr(std::string_view bytes) {
  const bool has_single = bytes.find('\'') != std::string_view::npos;
  const bool has_double = bytes.find('"') != std::string_view::npos;
  // Double quotes are used only when the bytes hold a single quote and no double quote. For
  // example, `it's` becomes b"it's", while bytes holding both kinds keep single quotes and escape
  // the single ones.
  const char quote = has_single && !has_double ? '"' : '\'';
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "b";
  out += quote;
  for (char c : bytes) {
    // Cast to unsigned so that bytes from 0x80 up compare as large values rather than negative
    // ones.
    const auto byte = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

// Bytes travel in JSON as lower-case hex pairs, which round-trip any byte string.
std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

std::string from_hex(std::string_view text) {
  auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Any character outside 0-9, a-f and A-F aborts the whole decode. Upper case is accepted even
    // though `to_hex` only writes lower case.
    throw ValidationError(kToolCallRecord, "data", "Input should be hexadecimal bytes");
  };
  if (text.size() % 2 != 0) throw ValidationError(kToolCallRecord, "data", "Input should be hexadecimal bytes");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // Each pair gives one byte, high digit first. For example, "4f" gives 4*16+15 = 79.
    out += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
  }
  return out;
}
}  // namespace

ToolCall::ToolCall(Options options)
    : id(std::move(options.id)),
      name(std::move(options.name)),
      args(std::move(options.args)),
      data(std::move(options.data)) {
  // Runs after the moves, so the check sees the stored `args`.
  record_fields::require_object(args, kToolCallRecord, "args");
}

std::string ToolCall::to_string() const {
  return pystyle::ReprBuilder(kToolCallRecord)
      .field("id", id)
      .field("name", name)
      .field("args", args)
      .raw_field("data", data ? bytes_repr(*data) : "None")
      .str();
}

std::ostream& operator<<(std::ostream& out, const ToolCall& call) { return out << call.to_string(); }

void to_json(Json& j, const ToolCall& call) {
  j = Json{{"id", call.id}, {"name", call.name}, {"args", call.args}};
  // A call without data writes `data` as null rather than leaving the key out.
  j["data"] = call.data ? Json(to_hex(*call.data)) : Json(nullptr);
}

void from_json(const Json& j, ToolCall& call) {
  using namespace record_fields;
  require_object(j, kToolCallRecord, "__root__");
  ToolCall::Options options{.id = to_text(require(j, kToolCallRecord, "id"), kToolCallRecord, "id"),
                            .name = to_text(require(j, kToolCallRecord, "name"), kToolCallRecord, "name"),
                            .args = require(j, kToolCallRecord, "args")};
  // A missing `data` key and a null one both leave `data` empty.
  if (const Json* data = member(j, "data"); data && !data->is_null()) {
    options.data = from_hex(to_text(*data, kToolCallRecord, "data"));
  }
  // `call` is assigned only after the constructor has passed, so a non-object `args` throws
  // ValidationError and leaves `call` as it was.
  call = ToolCall(std::move(options));
}

}  // namespace vorn_rizurodez::schema
