/*
 * Implements the built-in filters, tests and global functions of the template language, and the
 * methods that str, dict, list and tuple values answer, each following the host's behaviour and
 * error messages. Helpers at the top read arguments that may come by position or by keyword. Text
 * helpers decode UTF-8 to code points wherever counts or positions are in characters. install()
 * fills an Environment's filter, test and global tables. call_method dispatches a method call on
 * the receiver's kind, and bound_method wraps a receiver and a name so the call can happen later.
 * Outputs that can grow large are checked against the budget before they grow, so an oversized
 * result fails early.
 */
#include "jinja/builtins.hpp"

#include <algorithm>
#include <typeinfo>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <unordered_set>

#include "jinja/bigint.hpp"
#include "jinja/budget.hpp"
#include "jinja/format.hpp"
#include "jinja/ops.hpp"
#include "jinja/text.hpp"

namespace jinja::builtins {
namespace {

// ---- argument helpers ----

const Value* find_arg(const Args& a, std::size_t index, std::string_view name) {
  // A positional argument at `index` wins. The keywords are searched by `name` only when fewer
  // positionals were passed, and the first match is taken. Example: find_arg(a, 1, "count") with
  // positionals ("x", "y") returns "y" even if count= was also given.
  if (index < a.positional.size()) return &a.positional[index];
  for (const auto& [k, v] : a.keyword)
    if (k == name) return &v;
  // nullptr means the argument was given in neither form, and each caller chooses its own default.
  return nullptr;
}

// Returns a copy of the found argument, or `fallback`, which is a default-constructed Value when
// the caller passes none.
Value arg(const Args& a, std::size_t index, std::string_view name, Value fallback = Value()) {
  const Value* v = find_arg(a, index, name);
  return v ? *v : fallback;
}

// The host's operator.index(): what a count, width or position must be. Only an int or a
// bool is one; a float is refused, as in the host, rather than read as an integer.
std::int64_t index_value(const Value& v) {
  // A bool is accepted because the host's bool is an int, so True reads as 1 and False as 0.
  if (v.is_int() || v.is_bool()) return v.as_int();
  // A big integer can never fit a 64-bit index, so it is refused with the host's overflow message
  // rather than cut down.
  if (v.is_bigint()) throw OverflowError("Python int too large to convert to C ssize_t");
  throw TypeError("'" + v.type_name() + "' object cannot be interpreted as an integer");
}

// An argument the host reads as an index; `fallback` when it is not given.
std::int64_t index_arg(const Args& a, std::size_t index, std::string_view name, std::int64_t fallback) {
  const Value* v = find_arg(a, index, name);
  return v == nullptr ? fallback : index_value(*v);
}

// The same, where the host's signature also takes None for the default.
std::int64_t optional_index_arg(const Args& a, std::size_t index, std::string_view name, std::int64_t fallback) {
  const Value* v = find_arg(a, index, name);
  // An absent argument and None both give `fallback`. For example, replace's count=None gives -1,
  // which means replace every match.
  return v == nullptr || v->is_none() ? fallback : index_value(*v);
}

// A start or end of str.find and friends: None or an index; an integer past 64 bits is
// clamped, as the host clamps slice bounds.
std::optional<std::int64_t> slice_bound_arg(const Args& a, std::size_t index, std::string_view name) {
  const Value* v = find_arg(a, index, name);
  if (v == nullptr || v->is_none()) return std::nullopt;
  // A huge positive bound acts as past the end and a huge negative one as before the start.
  // byte_offset later clamps both to the string's length.
  if (v->is_bigint()) return v->as_bigint().is_negative() ? INT64_MIN : INT64_MAX;
  // A float is refused here as well, with the slice-bound message rather than index_value's
  // message.
  if (!v->is_int() && !v->is_bool())
    throw TypeError("slice indices must be integers or None or have an __index__ method");
  return v->as_int();
}

bool bool_arg(const Args& a, std::size_t index, std::string_view name, bool fallback) {
  const Value* v = find_arg(a, index, name);
  // Any value is accepted and read by its truthiness, so "yes" or 1 count as true.
  return v ? v->truthy() : fallback;
}

// A text argument of a str method; `refusal` is the host's message without the type name
// that ends it ("must be str, not ").
const std::string& text_value(const Value& v, std::string_view refusal) {
  // Example: text_value(Value(3), "must be str, not ") throws "must be str, not int".
  if (!v.is_string()) throw TypeError(std::string(refusal) + v.type_name());
  return v.as_string();
}

// What the filters that call `.items()` on their operand need of it.
void require_items(const Value& v) {
  // fail_undefined throws, so an undefined operand reports its own undefined error before the type
  // check can run.
  if (v.is_undefined()) v.fail_undefined();
  if (!v.is_dict()) throw AttributeError("'" + v.type_name() + "' object has no attribute 'items'");
}

// The host's hash identity of a value used as a set member: equal numbers (1, 1.0, True)
// are one member, text and safe text with the same characters are one, a tuple is its
// items; lists and dicts cannot be members.
std::string hash_identity(const Value& v) {
  // Each identity starts with a letter for its kind ("i" for integers and bools, "s" for text, "t"
  // for tuples), so values of different kinds never share an identity by accident.
  switch (v.kind()) {
    case Value::Kind::None: return "n";
    case Value::Kind::Undefined: return "u";
    case Value::Kind::Bool:
    // Bool falls through to Int, so True and 1 both give "i1", and False and 0 both give "i0".
    case Value::Kind::Int: return "i" + std::to_string(v.as_int());
    case Value::Kind::BigInt: return "I" + v.as_bigint().to_string(16);
    case Value::Kind::Float: {
      double f = v.as_float();
      // A float with no fraction takes an integer's identity: 2.0 gives "i2", the same as 2. Past
      // the 64-bit range it goes through BigInt in hex, so 1e20 matches the integer 10**20.
      if (std::isfinite(f) && f == std::trunc(f)) {
        // 9.2e18 is just under 2**63, which keeps the cast inside the int64 range.
        if (std::fabs(f) < 9.2e18) return "i" + std::to_string(static_cast<std::int64_t>(f));
        return "I" + BigInt::from_double(f).to_string(16);
      }
      // Floats with a fraction, and NaN and the infinities, take their repr.
      return "f" + text::float_repr(f);
    }
    // The safe flag is not part of the identity, so safe text and plain text with the same
    // characters are one member.
    case Value::Kind::String: return "s" + v.as_string();
    case Value::Kind::Tuple: {
      // The item count, plus a length prefix on each part, keeps the encoding unambiguous. A
      // one-item tuple holding "a:b" and a two-item tuple of "a" and "b" encode differently.
      std::string out = "t" + std::to_string(v.as_list().items.size());
      for (const auto& item : v.as_list().items) {
        std::string part = hash_identity(item);
        out += ":" + std::to_string(part.size()) + ":" + part;
      }
      return out;
    }
    // Objects are identified by address, so two distinct objects are never one member, even when
    // they compare equal.
    case Value::Kind::Object: return "o" + std::to_string(reinterpret_cast<std::uintptr_t>(&v.as_object()));
    // Lists, dicts and every other kind land here, as the host refuses to hash them.
    default: throw TypeError("unhashable type: '" + v.type_name() + "'");
  }
}

// The host's str() as filters see it: Undefined reads as "" unless it is a refused attribute.
std::string soft_str(const Value& v) {
  // An undefined that stands for a refused attribute raises here. Any other undefined value goes
  // through str().
  if (v.is_undefined() && v.undefined_is_security()) v.fail_undefined();
  return v.str();
}

// A growing set of pieces of text that will become a list of texts: checked as it grows,
// since a text of separators alone splits into as many pieces as it has characters.
void check_pieces(std::size_t count, std::size_t bytes) {
  // Each piece costs a text header plus a list slot, and `bytes` is the input consumed so far.
  // Splitting a text of a million commas would make a million empty pieces, so this check trips
  // long before the vector holds them all.
  budget::check(budget::times(count, budget::kTextCost + budget::item_cost()) + bytes);
}

Value with_safety(std::string s, const Value& like) {
  // The result takes the safety of `like`, so stripping or changing the case of markup still gives
  // markup.
  Value v(std::move(s));
  v.mark_safe(like.is_safe());
  return v;
}

// The text `self` stripped (str.strip and the trim filter). When its ends are characters
// that stay (ASCII and not whitespace), that is `self` itself, and no text is copied.
Value stripped(const Value& self, bool left, bool right, const std::string* chars) {
  const std::string& s = self.as_string();
  // With explicit `chars`, or an empty string, this shortcut is skipped and text::strip does the
  // work.
  if (chars == nullptr && !s.empty()) {
    auto stays = [](char c) {
      auto byte = static_cast<unsigned char>(c);
      // Any byte of 0x80 or above might belong to a multi-byte whitespace character, so such ends
      // take the slow path.
      return byte < 0x80 && !text::is_space(byte);
    };
    // Returning `self` keeps the same Value, safe flag included, without copying any text.
    if ((!left || stays(s.front())) && (!right || stays(s.back()))) return self;
  }
  return with_safety(text::strip(s, left, right, chars), self);
}

// The host's str.splitlines: besides \n and \r, the line breaks are \v, \f, \x1c-\x1e,
// U+0085 and U+2028/U+2029; \r\n is one break.
std::vector<std::string> split_lines(const std::string& s, bool keepends = false) {
  // Gives the byte length of a line break starting at byte i, or 0 if there is none. The
  // multi-byte breaks are matched on their UTF-8 bytes.
  auto break_length = [&](std::size_t i) -> std::size_t {
    auto c = static_cast<unsigned char>(s[i]);
    // \r followed by \n counts as one two-byte break, so "a\r\nb" gives ["a", "b"] with no empty
    // line between them.
    if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1C || c == 0x1D || c == 0x1E) return 1;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
      return 3;
    return 0;
  };
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t length = break_length(i);
    if (length == 0) {
      ++i;
      continue;
    }
    // The budget is checked before each push, counting the pieces so far plus the bytes scanned up
    // to this break.
    check_pieces(lines.size() + 1, i);
    // With keepends, the break's bytes stay at the end of the line.
    lines.push_back(s.substr(start, (keepends ? i + length : i) - start));
    i += length;
    start = i;
  }
  // A trailing break adds no empty last line, so "a\n" gives ["a"], and an empty string gives [].
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

// The host's split() and rsplit() with no separator. Runs of Unicode whitespace separate the
// parts, whitespace at either end makes no empty part, and a negative maxsplit means no cap.
std::vector<std::string> split_whitespace(const std::string& s, std::int64_t maxsplit, bool from_right) {
  std::u32string u = text::decode(s);
  std::vector<std::string> parts;
  if (!from_right) {
    std::size_t i = 0;
    while (true) {
      while (i < u.size() && text::is_space(u[i])) ++i;
      if (i >= u.size()) break;
      // Once maxsplit parts are taken, everything from i onward becomes one last part, with its
      // trailing whitespace removed. Example: "a b  c " with maxsplit 1 gives ["a", "b  c"].
      if (maxsplit >= 0 && static_cast<std::int64_t>(parts.size()) >= maxsplit) {
        std::size_t e = u.size();
        while (e > i && text::is_space(u[e - 1])) --e;
        parts.push_back(text::encode(u.substr(i, e - i)));
        break;
      }
      std::size_t j = i;
      while (j < u.size() && !text::is_space(u[j])) ++j;
      check_pieces(parts.size() + 1, j);
      parts.push_back(text::encode(u.substr(i, j - i)));
      i = j;
    }
    return parts;
  }
  // rsplit scans from the right, so the parts are collected in reverse and flipped at the end.
  std::int64_t i = static_cast<std::int64_t>(u.size());
  while (true) {
    while (i > 0 && text::is_space(u[static_cast<std::size_t>(i - 1)])) --i;
    if (i <= 0) break;
    // For rsplit the remainder is the front of the text, with its leading whitespace removed.
    // Example: " a b c" with maxsplit 1 gives ["a b", "c"].
    if (maxsplit >= 0 && static_cast<std::int64_t>(parts.size()) >= maxsplit) {
      std::size_t b = 0;
      while (b < static_cast<std::size_t>(i) && text::is_space(u[b])) ++b;
      parts.push_back(text::encode(u.substr(b, static_cast<std::size_t>(i) - b)));
      break;
    }
    std::int64_t j = i;
    while (j > 0 && !text::is_space(u[static_cast<std::size_t>(j - 1)])) --j;
    // When scanning from the right, the amount consumed is counted from j to the end of the text.
    check_pieces(parts.size() + 1, u.size() - static_cast<std::size_t>(j));
    parts.push_back(text::encode(u.substr(static_cast<std::size_t>(j), static_cast<std::size_t>(i - j))));
    i = j;
  }
  std::reverse(parts.begin(), parts.end());
  return parts;
}

// split with an explicit separator. Adjacent separators make empty parts, so k separators give k +
// 1 parts: "a,,b" gives ["a", "", "b"]. An empty separator is the host's ValueError.
std::vector<std::string> split_sep(const std::string& s, const std::string& sep, std::int64_t maxsplit, bool from_right) {
  if (sep.empty()) throw ValueError("empty separator");
  std::vector<std::string> parts;
  if (!from_right) {
    std::size_t start = 0;
    while (true) {
      // When maxsplit is reached, the rest of the text, separators included, becomes the last
      // part.
      if (maxsplit >= 0 && static_cast<std::int64_t>(parts.size()) >= maxsplit) break;
      std::size_t p = text::find(s, sep, start);
      if (p == std::string::npos) break;
      check_pieces(parts.size() + 1, p);
      parts.push_back(s.substr(start, p - start));
      start = p + sep.size();
    }
    // The tail is always pushed, so "" gives [""] and "a," gives ["a", ""].
    parts.push_back(s.substr(start));
    return parts;
  }
  std::size_t end = s.size();
  while (true) {
    if (maxsplit >= 0 && static_cast<std::int64_t>(parts.size()) >= maxsplit) break;
    // The loop stops when fewer bytes than the separator's length lie before `end`. This also
    // keeps end - sep.size() from wrapping below zero.
    if (end < sep.size()) break;
    // The search starts at end - sep.size(), so it finds the last separator that lies wholly
    // before `end`. A match therefore never overlaps a part already cut off.
    std::size_t p = s.rfind(sep, end - sep.size());
    if (p == std::string::npos) break;
    check_pieces(parts.size() + 1, s.size() - p);
    parts.push_back(s.substr(p + sep.size(), end - p - sep.size()));
    end = p;
  }
  // What is left at the front becomes the first part once the list is reversed.
  parts.push_back(s.substr(0, end));
  std::reverse(parts.begin(), parts.end());
  return parts;
}

Value string_list(const std::vector<std::string>& parts) {
  std::vector<Value> items;
  items.reserve(parts.size());
  for (const auto& p : parts) items.emplace_back(p);
  return Value::list(std::move(items));
}

// Title case as the host's str.title does it. A cased character after another cased one is
// lowered, any other is uppered, and every uncased character starts a new word. Example: "they're"
// becomes "They'Re".
std::string py_title(const std::string& s) {
  std::u32string u = text::decode(s);
  bool prev_cased = false;
  for (auto& c : u) {
    bool cased = text::is_cased_upper(c) || text::is_cased_lower(c);
    if (cased) {
      c = prev_cased ? text::to_lower(c) : text::to_upper(c);
      prev_cased = true;
    } else {
      prev_cased = false;
    }
  }
  return text::encode(u);
}

// The first code point is uppered and the rest are lowered: "hELLO wORLD" becomes "Hello world".
std::string py_capitalize(const std::string& s) {
  std::u32string u = text::decode(s);
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = i == 0 ? text::to_upper(u[i]) : text::to_lower(u[i]);
  return text::encode(u);
}

// A negative count means replace every match.
std::string py_replace(const std::string& s, const std::string& old, const std::string& repl, std::int64_t count) {
  std::string out;
  // An empty `old` matches before each code point and at the end, so "ab" with "-" gives "-a-b-".
  // `count` limits the insertions, counted from the left.
  if (old.empty()) {
    std::u32string u = text::decode(s);
    std::int64_t done = 0;
    for (std::size_t i = 0; i <= u.size(); ++i) {
      if (count < 0 || done < count) {
        budget::check(out.size() + repl.size());
        out += repl;
        ++done;
      }
      if (i < u.size()) text::append_utf8(out, u[i]);
    }
    return out;
  }
  std::size_t start = 0;
  std::int64_t done = 0;
  while (count < 0 || done < count) {
    std::size_t p = text::find(s, old, start);
    if (p == std::string::npos) break;
    // The budget is checked before each append, counting the gap being copied and the replacement.
    budget::check(out.size() + (p - start) + repl.size());
    out.append(s, start, p - start);
    out += repl;
    // The search resumes after the match, so matches never overlap: replacing "aa" in "aaa"
    // happens once.
    start = p + old.size();
    ++done;
  }
  // Copies the text after the last match, or the whole text when nothing matched.
  out.append(s, start, std::string::npos);
  return out;
}

// `where` is 0 to center, negative to left-justify (fill goes on the right) and positive to
// right-justify. The width is counted in code points.
std::string pad(const std::string& s, std::int64_t width, const std::string& fill, int where) {
  auto len = static_cast<std::int64_t>(text::length(s));
  if (width <= len) return s;
  std::int64_t total = width - len;
  // Centering as the host does it: the odd extra fill goes on the left only when both total and
  // width are odd. "ab" at width 5 has total 3, and 3&5&1 = 1, so left is 2 and right is 1. "abc"
  // at width 6 has total 3 but an even width, so left is 1 and right is 2.
  std::int64_t left = where == 0 ? total / 2 + (total & width & 1) : where < 0 ? 0 : total;
  std::int64_t right = total - left;
  // The budget is checked once, for all the fill pieces plus the text, before anything is built.
  budget::check(budget::times(static_cast<std::size_t>(total), fill.size()) + s.size());
  std::string out;
  for (std::int64_t i = 0; i < left; ++i) out += fill;
  out += s;
  for (std::int64_t i = 0; i < right; ++i) out += fill;
  return out;
}

// Code-point offset into a string for find/startswith-style start/end arguments.
std::size_t byte_offset(const std::string& s, std::int64_t cp_index) {
  auto n = static_cast<std::int64_t>(text::length(s));
  if (cp_index < 0) cp_index = std::max<std::int64_t>(0, cp_index + n);
  if (cp_index > n) cp_index = n;
  std::size_t i = 0;
  std::int64_t seen = 0;
  while (i < s.size() && seen < cp_index) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++seen;
  }
  return i;
}

// The reverse direction: counts the code points in the first `byte` bytes.
std::int64_t cp_index_of(const std::string& s, std::size_t byte) {
  return static_cast<std::int64_t>(text::length(std::string_view(s).substr(0, byte)));
}

// ---- methods ----

Value str_method(Runtime& rt, const Value& self, std::string_view name, Args& a) {
  const std::string& s = self.as_string();
  // The `chars` argument of the strip methods must be None or text. Anything else raises the
  // host's TypeError.
  auto chars_arg = [&](std::size_t i) -> std::optional<std::string> {
    const Value* v = find_arg(a, i, "chars");
    if (v == nullptr || v->is_none()) return std::nullopt;
    if (!v->is_string()) throw TypeError("strip arg must be None or str");
    return v->as_string();
  };
  if (text::same(name, "strip") || text::same(name, "lstrip") || text::same(name, "rstrip")) {
    auto chars = chars_arg(0);
    // strip trims both ends, lstrip only the left and rstrip only the right.
    return stripped(self, !text::same(name, "rstrip"), !text::same(name, "lstrip"), chars ? &*chars : nullptr);
  }
  if (text::same(name, "upper")) return with_safety(text::upper(s), self);
  // casefold is served by the same lowering as lower.
  if (text::same(name, "lower") || text::same(name, "casefold")) return with_safety(text::lower(s), self);
  if (text::same(name, "title")) return with_safety(py_title(s), self);
  if (text::same(name, "capitalize")) return with_safety(py_capitalize(s), self);
  if (text::same(name, "swapcase")) {
    std::u32string u = text::decode(s);
    // Uppercase characters are lowered, and every other character is passed to to_upper.
    for (auto& c : u) c = text::is_cased_upper(c) ? text::to_lower(c) : text::to_upper(c);
    return with_safety(text::encode(u), self);
  }
  if (text::same(name, "split") || text::same(name, "rsplit")) {
    Value sep = arg(a, 0, "sep", Value::none());
    // maxsplit must be an index. The default of -1 means no cap.
    std::int64_t maxsplit = index_arg(a, 1, "maxsplit", -1);
    if (sep.is_none()) return string_list(split_whitespace(s, maxsplit, text::same(name, "rsplit")));
    return string_list(split_sep(s, text_value(sep, "must be str or None, not "), maxsplit, text::same(name, "rsplit")));
  }
  if (text::same(name, "splitlines")) return string_list(split_lines(s, bool_arg(a, 0, "keepends", false)));
  if (text::same(name, "startswith") || text::same(name, "endswith")) {
    Value prefix = arg(a, 0, "prefix");
    // start and end are code-point slice bounds, turned into byte offsets. A missing end means the
    // end of the text.
    std::size_t start = byte_offset(s, slice_bound_arg(a, 1, "start").value_or(0));
    auto end_bound = slice_bound_arg(a, 2, "end");
    std::size_t end = end_bound ? byte_offset(s, *end_bound) : s.size();
    // When the bounds cross, the answer is False, even for an empty prefix.
    if (end < start) return Value(false);
    std::string_view region = std::string_view(s).substr(start, end - start);
    auto check = [&](const Value& p) {
      if (!p.is_string())
        throw TypeError(std::string(name) + " first arg must be str or a tuple of str, not " + p.type_name());
      const std::string& x = p.as_string();
      // A prefix longer than the region cannot match. Otherwise the bytes at the matching end of
      // the region are compared.
      if (x.size() > region.size()) return false;
      return text::same(name, "startswith") ? region.substr(0, x.size()) == x : region.substr(region.size() - x.size()) == x;
    };
    // A tuple of prefixes is true if any one matches. Each item must be text, and a wrong item
    // raises only when it is reached.
    if (prefix.is_tuple()) {
      for (const auto& p : prefix.as_list().items)
        if (check(p)) return Value(true);
      return Value(false);
    }
    return Value(check(prefix));
  }
  if (text::same(name, "replace")) {
    return with_safety(py_replace(s, text_value(arg(a, 0, "old"), "replace() argument 1 must be str, not "),
                                  text_value(arg(a, 1, "new"), "replace() argument 2 must be str, not "),
                                  index_arg(a, 2, "count", -1)),
                       self);
  }
  if (text::same(name, "find") || text::same(name, "rfind") || text::same(name, "index") || text::same(name, "rindex") || text::same(name, "count")) {
    std::string sub = text_value(arg(a, 0, "sub"), "must be str, not ");
    std::size_t start = byte_offset(s, slice_bound_arg(a, 1, "start").value_or(0));
    auto end_bound = slice_bound_arg(a, 2, "end");
    std::size_t end = end_bound ? byte_offset(s, *end_bound) : s.size();
    // Crossed bounds give an empty region.
    std::string region = end >= start ? s.substr(start, end - start) : std::string();
    if (text::same(name, "count")) {
      // An empty `sub` counts once per gap between code points, so "abc".count("") is 4.
      if (sub.empty()) return Value(static_cast<std::int64_t>(text::length(region) + 1));
      std::int64_t n = 0;
      // The search restarts after each match, so matches don't overlap: "aaaa".count("aa") is 2.
      for (std::size_t p = text::find(region, sub); p != std::string::npos; p = text::find(region, sub, p + sub.size()))
        ++n;
      return Value(n);
    }
    std::size_t p = (text::same(name, "find") || text::same(name, "index")) ? text::find(region, sub) : region.rfind(sub);
    // With crossed bounds even an empty `sub` is reported as not found.
    if (end < start) p = std::string::npos;
    if (p == std::string::npos) {
      if (text::same(name, "index") || text::same(name, "rindex")) throw ValueError("substring not found");
      return Value(static_cast<std::int64_t>(-1));
    }
    // The byte position is turned back into a code-point index into the whole text, so finding "l"
    // in "héllo" gives 2.
    return Value(cp_index_of(s, start + p));
  }
  if (text::same(name, "join")) {
    Value seq = arg(a, 0, "iterable");
    std::string out;
    bool first = true;
    std::size_t index = 0;
    // Every item must be text. The index in the error counts the items before the wrong one.
    for (const auto& item : ops::iterate(seq)) {
      if (!item.is_string())
        throw TypeError("sequence item " + std::to_string(index) + ": expected str instance, " + item.type_name() +
                        " found");
      ++index;
      // The budget is checked before the output grows by the separator and the item.
      budget::check(out.size() + s.size() + item.as_string().size());
      if (!first) out += s;
      first = false;
      out += item.as_string();
    }
    return Value(std::move(out));
  }
  if (text::same(name, "format")) {
    // Safe text formats as Markup does: what fields make is escaped, the result is safe.
    Value formatted(format::format_string(rt, s, a, self.is_safe()));
    formatted.mark_safe(self.is_safe());
    return formatted;
  }
  if (text::same(name, "format_map")) {
    // format_map takes exactly one mapping, given by position.
    if (!a.keyword.empty()) throw TypeError("format_map() takes no keyword arguments");
    if (a.positional.size() != 1)
      throw TypeError("format_map() takes exactly one argument (" + std::to_string(a.positional.size()) + " given)");
    Value formatted(format::format_string_map(rt, s, a.positional[0], self.is_safe()));
    formatted.mark_safe(self.is_safe());
    return formatted;
  }
  if (text::same(name, "isdigit") || text::same(name, "isdecimal") || text::same(name, "isnumeric") || text::same(name, "isalpha") || text::same(name, "isalnum") ||
      text::same(name, "isspace") || text::same(name, "islower") || text::same(name, "isupper")) {
    std::u32string u = text::decode(s);
    // Empty text is false for every is* test.
    if (u.empty()) return Value(false);
    // islower and isupper need at least one cased character and none of the other case. Uncased
    // characters such as digits are ignored, so "a1" is lower but "1" is not.
    if (text::same(name, "islower") || text::same(name, "isupper")) {
      bool any_cased = false;
      for (char32_t c : u) {
        if (text::is_cased_upper(c)) {
          if (text::same(name, "islower")) return Value(false);
          any_cased = true;
        } else if (text::is_cased_lower(c)) {
          if (text::same(name, "isupper")) return Value(false);
          any_cased = true;
        }
      }
      return Value(any_cased);
    }
    for (char32_t c : u) {
      // isdigit, isdecimal and isnumeric all use text::is_digit here.
      bool ok = text::same(name, "isspace") ? text::is_space(c)
                : text::same(name, "isalpha") ? text::is_alpha(c)
                : text::same(name, "isalnum") ? (text::is_alpha(c) || text::is_digit(c))
                                    : text::is_digit(c);
      if (!ok) return Value(false);
    }
    return Value(true);
  }
  if (text::same(name, "zfill")) {
    std::int64_t width = index_value(arg(a, 0, "width"));
    auto len = static_cast<std::int64_t>(text::length(s));
    // Text that is already wide enough is returned unchanged.
    if (width <= len) return Value(s);
    budget::check(static_cast<std::size_t>(width - len) + s.size());
    std::string zeros(static_cast<std::size_t>(width - len), '0');
    // A leading sign stays in front of the zeros: "-42".zfill(5) gives "-0042".
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return Value(s.substr(0, 1) + zeros + s.substr(1));
    return Value(zeros + s);
  }
  if (text::same(name, "center") || text::same(name, "ljust") || text::same(name, "rjust")) {
    std::string fill = " ";
    // The fill character may come by position 1 or by keyword, and it must be exactly one code
    // point. It is checked before the width is read.
    if (const Value* given = find_arg(a, 1, "fillchar")) {
      fill = text_value(*given, "The fill character must be a unicode character, not ");
      if (text::length(fill) != 1) throw TypeError("The fill character must be exactly one character long");
    }
    return Value(pad(s, index_value(arg(a, 0, "width")), fill, text::same(name, "center") ? 0 : text::same(name, "ljust") ? -1 : 1));
  }
  if (text::same(name, "partition") || text::same(name, "rpartition")) {
    std::string sep = text_value(arg(a, 0, "sep"), "must be str, not ");
    if (sep.empty()) throw ValueError("empty separator");
    // partition splits at the first occurrence and rpartition at the last.
    std::size_t p = text::same(name, "partition") ? text::find(s, sep) : s.rfind(sep);
    if (p == std::string::npos) {
      // When the separator is not found, partition puts the whole text first and rpartition puts
      // it last.
      return text::same(name, "partition") ? Value::tuple({Value(s), Value(""), Value("")})
                                 : Value::tuple({Value(""), Value(""), Value(s)});
    }
    return Value::tuple({Value(s.substr(0, p)), Value(sep), Value(s.substr(p + sep.size()))});
  }
  if (text::same(name, "removeprefix") || text::same(name, "removesuffix")) {
    std::string x = text_value(arg(a, 0, "prefix"), std::string(name) + "() argument must be str, not ");
    // compare() looks at most s.size() bytes, so a prefix longer than the text never matches.
    if (text::same(name, "removeprefix") && s.compare(0, x.size(), x) == 0) return Value(s.substr(x.size()));
    // The size guard keeps the offset from wrapping below zero.
    if (text::same(name, "removesuffix") && s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0)
      return Value(s.substr(0, s.size() - x.size()));
    return Value(s);
  }
  throw TypeError("'str' object has no method '" + std::string(name) + "'");
}

Value dict_method(Runtime&, const Value& self, std::string_view name, Args& a) {
  // A shortcut for dicts read in place from JSON. get with one or two positional arguments and a
  // text key searches the JSON object directly, without building the dict. Every other call falls
  // through to as_dict().
  if (text::same(name, "get") && self.is_json_view() && a.keyword.empty() && !a.positional.empty() &&
      a.positional.size() <= 2 && a.positional[0].is_string()) {
    // A dict of the caller's JSON read in place is searched where it is.
    const std::string& key = a.positional[0].as_string();
    for (const auto& [k, v] : self.json().get_ref<const Json::object_t&>())
      if (text::same(k, key)) return Value::json_item(v);
    return a.positional.size() > 1 ? a.positional[1] : Value::none();
  }
  DictData& d = self.as_dict();
  if (text::same(name, "items")) {
    std::vector<Value> items;
    items.reserve(d.entries.size());
    // items(), keys() and values() return new lists built now, so later changes to the dict don't
    // show in them.
    for (const auto& [k, v] : d.entries) items.push_back(Value::tuple({k, v}));
    return Value::list(std::move(items));
  }
  if (text::same(name, "keys") || text::same(name, "values")) {
    std::vector<Value> items;
    for (const auto& [k, v] : d.entries) items.push_back(text::same(name, "keys") ? k : v);
    return Value::list(std::move(items));
  }
  if (text::same(name, "get")) {
    if (a.positional.empty()) throw TypeError("get expected at least 1 argument, got 0");
    // The key is matched by DictData::find.
    if (const Value* v = d.find(a.positional[0])) return *v;
    return a.positional.size() > 1 ? a.positional[1] : Value::none();
  }
  if (text::same(name, "copy")) {
    Value c = Value::dict();
    // The budget is charged for every entry before any entry is copied.
    budget::charge(budget::times(d.entries.size(), budget::entry_cost()));
    c.as_dict().entries = d.entries;
    return c;
  }
  if (text::same(name, "pop")) {
    if (a.positional.empty()) throw TypeError("pop expected at least 1 argument, got 0");
    // pop returns the value and removes its key. For a missing key it returns the default if one
    // was given, and otherwise raises KeyError with the key's repr.
    if (const Value* v = d.find(a.positional[0])) {
      Value out = *v;
      d.erase(a.positional[0]);
      return out;
    }
    if (a.positional.size() > 1) return a.positional[1];
    throw KeyError(a.positional[0].repr());
  }
  if (text::same(name, "popitem")) {
    if (d.entries.empty()) throw KeyError("'popitem(): dictionary is empty'");
    // popitem takes the most recently added entry. It is copied before pop_last drops it.
    auto last = d.entries.back();
    d.pop_last();
    return Value::tuple({last.first, last.second});
  }
  if (text::same(name, "setdefault")) {
    Value key = arg(a, 0, "key");
    // setdefault stores the default only when the key is missing, and returns whatever the key now
    // holds.
    if (const Value* v = d.find(key)) return *v;
    Value dflt = arg(a, 1, "default", Value::none());
    d.set(key, dflt);
    return dflt;
  }
  if (text::same(name, "update")) {
    if (!a.positional.empty()) {
      const Value& other = a.positional[0];
      // update copies a dict's entries in their order. Any other iterable must yield pairs, each
      // of which must iterate to exactly two items. Keywords are applied afterwards, so they
      // override.
      if (other.is_dict()) {
        for (const auto& [k, v] : other.as_dict().entries) d.set(k, v);
      } else {
        for (const auto& pair : ops::iterate(other)) {
          auto kv = ops::iterate(pair);
          if (kv.size() != 2) throw ValueError("dictionary update sequence element has wrong length");
          d.set(kv[0], kv[1]);
        }
      }
    }
    // Keyword names become text keys.
    for (const auto& [k, v] : a.keyword) d.set(Value(k), v);
    return Value::none();
  }
  if (text::same(name, "clear")) {
    d.entries.clear();
    return Value::none();
  }
  throw TypeError("'dict' object has no method '" + std::string(name) + "'");
}

Value list_method(Runtime&, const Value& self, std::string_view name, Args& a) {
  // `items` refers to the list's own storage, so the mutating methods change the value in place.
  auto& items = self.as_list().items;
  // Scans and shifts of a long list are work as long as the list.
  if (text::same(name, "index") || text::same(name, "count") || text::same(name, "remove")) budget::step(1 + items.size() / 4);
  if (text::same(name, "insert") || text::same(name, "pop")) budget::step(1 + items.size() / 8);
  if (text::same(name, "index")) {
    Value x = arg(a, 0, "value");
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i] == x) return Value(static_cast<std::int64_t>(i));
    // The message uses the receiver's type name, so a tuple's index error ends "not in tuple".
    throw ValueError(x.repr() + " is not in " + self.type_name());
  }
  if (text::same(name, "count")) {
    Value x = arg(a, 0, "value");
    return Value(static_cast<std::int64_t>(std::count(items.begin(), items.end(), x)));
  }
  // copy is shallow: a new list holding the same Values.
  if (text::same(name, "copy")) return Value::list(items);
  if (text::same(name, "append")) {
    budget::charge(budget::item_cost());
    items.push_back(arg(a, 0, "object"));
    return Value::none();
  }
  if (text::same(name, "extend")) {
    // The iterable is fully read first, so extending a list with itself adds a snapshot of it and
    // finishes.
    std::vector<Value> added = ops::iterate(arg(a, 0, "iterable"));
    budget::charge(budget::times(added.size(), budget::item_cost()));
    for (auto& v : added) items.push_back(std::move(v));
    return Value::none();
  }
  if (text::same(name, "insert")) {
    auto n = static_cast<std::int64_t>(items.size());
    std::int64_t i = index_value(arg(a, 0, "index"));
    // The position is clamped: a negative one counts from the end with a floor of 0, and one past
    // the end appends. On a 3-item list, insert(-10, x) goes to position 0 and insert(10, x) to
    // position 3.
    if (i < 0) i = std::max<std::int64_t>(0, i + n);
    if (i > n) i = n;
    budget::charge(budget::item_cost());
    items.insert(items.begin() + i, arg(a, 1, "object"));
    return Value::none();
  }
  if (text::same(name, "pop")) {
    if (items.empty()) throw IndexError("pop from empty list");
    auto n = static_cast<std::int64_t>(items.size());
    // The default of -1 pops the last item. A negative index is shifted once by the length, then
    // range-checked.
    std::int64_t i = index_arg(a, 0, "index", -1);
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw IndexError("pop index out of range");
    Value out = items[static_cast<std::size_t>(i)];
    items.erase(items.begin() + i);
    return out;
  }
  if (text::same(name, "remove")) {
    Value x = arg(a, 0, "value");
    // Only the first equal item is removed.
    auto it = std::find(items.begin(), items.end(), x);
    if (it == items.end()) throw ValueError("list.remove(x): x not in list");
    items.erase(it);
    return Value::none();
  }
  if (text::same(name, "reverse")) {
    std::reverse(items.begin(), items.end());
    return Value::none();
  }
  if (text::same(name, "sort")) {
    // Index 99 lies past any ordinary positional list, so reverse comes from the keyword.
    bool reverse = bool_arg(a, 99, "reverse", false);
    // The sort is stable. With reverse the comparison is swapped rather than the result flipped,
    // so equal items still keep their original order.
    std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
      return reverse ? ops::less(y, x) : ops::less(x, y);
    });
    return Value::none();
  }
  if (text::same(name, "clear")) {
    items.clear();
    return Value::none();
  }
  // Tuples reach here too, and the error names the receiver's own type.
  throw TypeError("'" + self.type_name() + "' object has no method '" + std::string(name) + "'");
}

// Holds a receiver and a method name. Each call forwards both to call_method, so the method runs
// against the receiver at call time.
class BoundMethod : public Object {
 public:
  BoundMethod(Value self, std::string name) : self_(std::move(self)), name_(std::move(name)) {}
  // The sandbox hands out str.format as a function of its own.
  std::string type_name() const override {
    // Every other bound method reports builtin_function_or_method.
    return self_.is_string() && name_ == "format" ? "function" : "builtin_function_or_method";
  }
  // Which dunder names it answers follows the type name above.
  bool has_dunder(std::string_view name) const override { return callable_has_dunder(type_name(), name); }
  bool is_callable() const override { return true; }
  Value call(Runtime& rt, Args& args) override { return call_method(rt, self_, name_, args); }
  std::string str() const override {
    return "<built-in method " + name_ + " of " + self_.type_name() + " object>";
  }

 private:
  Value self_;
  std::string name_;
};

// has_method answers from these tables. str_method, dict_method and list_method serve the same
// names.
const std::vector<std::string_view> kStrMethods = {
    "strip", "lstrip", "rstrip", "upper", "lower", "casefold", "title", "capitalize", "swapcase", "split", "rsplit",
    "splitlines", "startswith", "endswith", "replace", "find", "rfind", "index", "rindex", "count", "join", "format",
    "format_map",
    "isdigit", "isdecimal", "isnumeric", "isalpha", "isalnum", "isspace", "islower", "isupper", "zfill", "center",
    "ljust", "rjust", "partition", "rpartition", "removeprefix", "removesuffix"};
const std::vector<std::string_view> kDictMethods = {"items", "keys", "values", "get", "copy", "pop",
                                                    "popitem", "setdefault", "update", "clear"};
// The names that change the receiver, as is_mutating_method reports them.
const std::vector<std::string_view> kDictMutating = {"pop", "popitem", "setdefault", "update", "clear"};
const std::vector<std::string_view> kListMethods = {"index", "count", "copy", "append", "extend", "insert",
                                                    "pop", "remove", "reverse", "sort", "clear"};
const std::vector<std::string_view> kListMutating = {"append", "extend", "insert", "pop", "remove", "reverse", "sort",
                                                     "clear"};
// A tuple answers only index and count. call_method sends tuples to list_method.
const std::vector<std::string_view> kTupleMethods = {"index", "count"};

// A linear search that compares with text::same.
bool in(const std::vector<std::string_view>& table, std::string_view name) {
  for (std::string_view entry : table)
    if (text::same(entry, name)) return true;
  return false;
}

// ---- objects made by globals ----

class Namespace final : public Object {
 public:
  std::string type_name() const override { return "Namespace"; }
  std::string qualified_type_name() const override { return "jinja2.utils.Namespace"; }
  // Jinja2's namespace answers only its own attributes and its class.
  bool has_dunder(std::string_view name) const override { return name == "__class__"; }
  // An attribute never set gives a default-constructed Value.
  Value get_attr(Runtime&, std::string_view name) override {
    if (const Value* v = attrs.as_dict().find(name)) return *v;
    return Value();
  }
  bool set_attr(std::string_view name, Value value) override {
    // An attribute set again keeps its key (no text made for it).
    if (const Value* v = attrs.as_dict().find(name)) {
      *const_cast<Value*>(v) = std::move(value);
      return true;
    }
    // New names are added as text keys.
    attrs.as_dict().set(Value(name), std::move(value));
    return true;
  }
  std::string str() const override { return "<Namespace " + attrs.repr() + ">"; }
  // A dict holding the namespace's attributes, filled by namespace() from a mapping and keywords.
  Value attrs = Value::dict();
};

// Cycles through a fixed list. current reads pos_, next returns the current item and advances, and
// reset goes back to the first. cycler() refuses to make one with no items.
class Cycler : public Object, public std::enable_shared_from_this<Cycler> {
 public:
  explicit Cycler(std::vector<Value> items) : items_(std::move(items)) {}
  std::string type_name() const override { return "Cycler"; }
  std::string qualified_type_name() const override { return "jinja2.utils.Cycler"; }
  Value get_attr(Runtime&, std::string_view name) override {
    // pos_ always stays in range because next advances it modulo the item count.
    if (name == "current") return items_[pos_];
    // items returns a new list of the items.
    if (name == "items") return Value::list(items_);
    // The methods hold the cycler: a template may keep one after the cycler itself is gone.
    auto self = shared_from_this();
    if (name == "next")
      return Value::function(
          "next",
          [self](Runtime&, Args&) {
            Value v = self->items_[self->pos_];
            // Wraps around: with 3 items, after the item at 2 pos_ goes back to 0.
            self->pos_ = (self->pos_ + 1) % self->items_.size();
            return v;
          },
          "method");
    if (name == "reset")
      return Value::function(
          "reset",
          [self](Runtime&, Args&) {
            self->pos_ = 0;
            return Value::none();
          },
          "method");
    return Value();
  }

 private:
  std::vector<Value> items_;
  std::size_t pos_ = 0;
};

// Gives "" on its first call and the separator on every later call. Calling it before each item
// therefore puts separators only between items.
class Joiner : public Object {
 public:
  explicit Joiner(std::string sep) : sep_(std::move(sep)) {}
  std::string type_name() const override { return "Joiner"; }
  std::string qualified_type_name() const override { return "jinja2.utils.Joiner"; }
  bool is_callable() const override { return true; }
  Value call(Runtime&, Args&) override {
    if (!used_) {
      used_ = true;
      return Value("");
    }
    return Value(sep_);
  }

 private:
  std::string sep_;
  bool used_ = false;
};

// ---- JSON ----

}  // namespace

// Appends the JSON for `v` at nesting `level`. `style` sets the indentation, the separators, key
// sorting and string escaping.
void write_json(std::string& out, const Value& v, const text::JsonStyle& style, int level) {
  // The host finds a container inside itself; nesting this deep can only be such a cycle.
  if (level > 1000) throw ValueError("Circular reference detected");
  // Each call takes one budget step, and the guard is held while this level is written.
  budget::RecursionGuard guard;
  budget::step();
  auto newline = [&](int lvl) {
    // Writes a line break and `lvl` copies of the indent text, after checking the output would
    // still fit.
    budget::check(out.size() + budget::times(static_cast<std::size_t>(lvl), style.indent_text.size()));
    out += '\n';
    for (int i = 0; i < lvl; ++i) out += style.indent_text;
  };
  switch (v.kind()) {
    case Value::Kind::None: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(v.as_int()); return;
    // A big integer is written as its digits.
    case Value::Kind::BigInt: out += v.repr(); return;
    case Value::Kind::Float: {
      double f = v.as_float();
      // NaN and the infinities are written as the host's json.dumps writes them by default.
      if (std::isnan(f)) out += "NaN";
      else if (std::isinf(f)) out += f > 0 ? "Infinity" : "-Infinity";
      else out += text::float_repr(f);
      return;
    }
    case Value::Kind::String: text::json_string(out, v.as_string(), style); return;
    case Value::Kind::List:
    // Tuples are written as arrays.
    case Value::Kind::Tuple: {
      const auto& items = v.as_list().items;
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator comes before the line break. With indentation each item sits on its own
        // line at level + 1, and the closing bracket goes back to `level`. [1, 2] at indent 2
        // gives "[\n  1,\n  2\n]".
        if (i) out += style.item_separator;
        if (style.indent >= 0) newline(level + 1);
        write_json(out, items[i], style, level + 1);
        budget::check(out.size());
      }
      if (style.indent >= 0) newline(level);
      out += ']';
      return;
    }
    case Value::Kind::Dict: {
      const auto& entries = v.as_dict().entries;
      if (entries.empty()) {
        out += "{}";
        return;
      }
      // Keys are turned into text before sorting, so sort_keys compares the converted text.
      std::vector<std::pair<std::string, const Value*>> keyed;
      keyed.reserve(entries.size());
      for (const auto& [k, val] : entries) {
        std::string key;
        if (k.is_string()) key = k.as_string();
        else if (k.is_bool()) key = k.as_bool() ? "true" : "false";
        else if (k.is_none()) key = "null";
        else if (k.is_int() || k.is_bigint() || k.is_float()) key = k.repr();
        else throw TypeError("keys must be str, int, float, bool or None, not " + k.type_name());
        keyed.emplace_back(std::move(key), &val);
      }
      // The sort is stable, so keys that convert to the same text keep their insertion order.
      if (style.sort_keys)
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      out += '{';
      bool first = true;
      for (const auto& [k, val] : keyed) {
        if (!first) out += style.item_separator;
        first = false;
        if (style.indent >= 0) newline(level + 1);
        text::json_string(out, k, style);
        out += style.key_separator;
        write_json(out, *val, style, level + 1);
        budget::check(out.size());
      }
      if (style.indent >= 0) newline(level);
      out += '}';
      return;
    }
    default: throw TypeError("Object of type " + v.type_name() + " is not JSON serializable");
  }
}

namespace {

}  // namespace

// The host's json.dumps(indent=...): a text is the indentation itself, anything else is a
// count of spaces by the host's ' ' * indent (so a float or a list is a TypeError).
void apply_json_indent(text::JsonStyle& style, const Value* indent) {
  // An absent indent, or None, leaves the compact layout.
  if (indent == nullptr || indent->is_none()) return;
  // write_json tests indent >= 0 to choose the indented layout. The text actually written per
  // level is indent_text.
  style.indent = 0;
  // A number goes through the host's " " * n, so 2 gives two spaces, and 0 or a negative count
  // gives line breaks with no indentation. A float raises that multiplication's TypeError.
  style.indent_text = indent->is_string() ? indent->as_string() : ops::binary("*", Value(" "), *indent).as_string();
  // With indentation, the item separator loses its trailing space, as json.dumps does when an
  // indent is given.
  style.item_separator.assign(1, ',');  // assign(): g++ 12 warns wrongly about operator=
}

namespace {

// ---- attribute getters used by sort, map, groupby and friends ----

std::vector<Value> attribute_path(const Value& attribute) {
  // "a.b.0" becomes ["a", "b", 0]. Digit-only parts become integers so they can index lists, and
  // an int attribute is a path of one index.
  std::vector<Value> parts;
  if (attribute.is_int()) {
    parts.push_back(attribute);
    return parts;
  }
  std::string s = attribute.str();
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    // A trailing or doubled dot gives an empty part, which stays as the text "".
    std::string part = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    bool numeric = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    parts.push_back(numeric ? Value(static_cast<std::int64_t>(std::stoll(part))) : Value(part));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Jinja2's attribute getter: each part of the path looked up in turn; where one is missing
// and a default is given, the default stands in and the lookup goes on from it.
Value get_path(Runtime& rt, Value item, const std::vector<Value>& path, const Value* fallback) {
  for (const auto& part : path) {
    item = rt.getitem(item, part);
    // With a default, a missing step takes the default, and the next step is looked up in it.
    if (item.is_undefined() && fallback != nullptr) item = *fallback;
  }
  return item;
}

Value lower_if_string(const Value& v, bool case_sensitive) {
  // Case folding affects only text. Other values pass through unchanged.
  if (!case_sensitive && v.is_string()) return Value(text::lower(v.as_string()));
  return v;
}

// Reads the whole iterable into a vector.
std::vector<Value> to_items(const Value& v) { return ops::iterate(v); }

// select/reject and their attribute forms.
Value select_like(Runtime& rt, const Value& seq, Args& a, bool by_attribute, bool keep_when) {
  // For the attribute forms, the first positional is the attribute path. The next positional, if
  // any, is the test name, and the rest plus the keywords are its arguments. With no test,
  // truthiness decides. keep_when is true for select and false for reject.
  std::size_t next = 0;
  std::vector<Value> path;
  if (by_attribute) {
    if (a.positional.empty()) throw TypeError("Missing parameter for attribute name");
    path = attribute_path(a.positional[0]);
    next = 1;
  }
  std::string test_name;
  Args test_args;
  bool has_test = next < a.positional.size();
  if (has_test) {
    test_name = a.positional[next].str();
    // The test arguments are built once and copied for each item, since apply_test takes them by
    // non-const reference.
    for (std::size_t i = next + 1; i < a.positional.size(); ++i) test_args.positional.push_back(a.positional[i]);
    test_args.keyword = a.keyword;
  }
  std::vector<Value> out;
  for (auto& item : to_items(seq)) {
    // Attribute lookups here use no default.
    Value subject = by_attribute ? get_path(rt, item, path, nullptr) : item;
    bool ok;
    if (has_test) {
      Args copy = test_args;
      ok = rt.apply_test(test_name, subject, copy);
    } else {
      ok = subject.truthy();
    }
    if (ok == keep_when) out.push_back(std::move(item));
  }
  return Value::list(std::move(out));
}

std::vector<Value> sorted_items(Runtime& rt, const Value& seq, bool reverse, bool case_sensitive, const Value& attribute,
                                const Value* fallback = nullptr) {
  std::vector<Value> items = to_items(seq);
  std::vector<std::vector<Value>> paths;
  // A comma in the attribute text makes several paths. "a,b" sorts by the list [a, b], compared as
  // lists. The parts are used as written, spaces included.
  if (!attribute.is_none() && !attribute.is_undefined()) {
    std::string attrs = attribute.str();
    std::size_t start = 0;
    while (true) {
      std::size_t comma = attrs.find(',', start);
      paths.push_back(attribute_path(Value(attrs.substr(start, comma == std::string::npos ? std::string::npos : comma - start))));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  std::vector<std::pair<Value, std::size_t>> keyed;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Value key;
    if (paths.empty()) {
      key = lower_if_string(items[i], case_sensitive);
    } else if (paths.size() == 1) {
      // Only the single-path case uses the default. The multi-path case looks each part up without
      // one.
      key = lower_if_string(get_path(rt, items[i], paths[0], fallback), case_sensitive);
    } else {
      std::vector<Value> parts;
      for (const auto& p : paths) parts.push_back(lower_if_string(get_path(rt, items[i], p, nullptr), case_sensitive));
      key = Value::list(std::move(parts));
    }
    keyed.emplace_back(std::move(key), i);
  }
  // Items are sorted as pairs of key and original index, and reverse swaps the comparison, so ties
  // keep their input order either way.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
    return reverse ? ops::less(y.first, x.first) : ops::less(x.first, y.first);
  });
  std::vector<Value> out;
  out.reserve(keyed.size());
  for (const auto& [_, i] : keyed) out.push_back(items[i]);
  return out;
}

Value min_max(Runtime& rt, const Value& seq, Args& a, bool want_max) {
  // case_sensitive is positional 0 and attribute positional 1. An empty sequence gives an
  // undefined carrying the message.
  bool case_sensitive = bool_arg(a, 0, "case_sensitive", false);
  Value attribute = arg(a, 1, "attribute", Value::none());
  std::vector<Value> items = to_items(seq);
  if (items.empty()) return Value::undefined("No aggregated item, sequence was empty.");
  std::vector<Value> path;
  if (!attribute.is_none()) path = attribute_path(attribute);
  auto key = [&](const Value& v) { return lower_if_string(path.empty() ? v : get_path(rt, v, path, nullptr), case_sensitive); };
  std::size_t best = 0;
  Value best_key = key(items[0]);
  for (std::size_t i = 1; i < items.size(); ++i) {
    Value k = key(items[i]);
    // The comparison is strict, so among equal keys the earliest item wins. Case-insensitive max
    // over "b", "B", "a" gives the first "b".
    if (want_max ? ops::less(best_key, k) : ops::less(k, best_key)) {
      best = i;
      best_key = k;
    }
  }
  return items[best];
}

// `indent`: the width is a text used as it is, or a count of spaces; the text gets a line
// break added before it is split, as Jinja2 does, so the last line is handled like the rest.
Value do_indent(const Value& s, const Value& width, bool first, bool blank) {
  // A text width is used as it is. Any other width goes through the host's " " * width.
  Value indention = width.is_string() ? width : ops::binary("*", Value(" "), width);
  if (s.is_undefined()) s.fail_undefined();
  if (!s.is_string()) throw TypeError("unsupported operand type(s) for +=: '" + s.type_name() + "' and 'str'");
  const std::string& pad = indention.as_string();
  // Because of the added "\n", "a\n" splits as ["a", ""] and "a" as ["a"], so a trailing newline
  // of the input comes back after rejoining.
  std::vector<std::string> lines = split_lines(s.as_string() + "\n");
  // Each line may gain the pad and a line break, and this is checked before building.
  budget::check(budget::times(lines.size(), pad.size() + 1) + s.as_string().size());
  std::string rv;
  // With blank, every line after the first gets the pad, empty ones included. Otherwise empty
  // lines stay bare, so "a\n\nb" at width 2 gives "a\n\n  b".
  if (blank) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) rv += "\n" + pad;
      rv += lines[i];
    }
  } else {
    rv = lines.empty() ? std::string() : lines[0];
    for (std::size_t i = 1; i < lines.size(); ++i) {
      rv += "\n";
      if (!lines[i].empty()) rv += pad;
      rv += lines[i];
    }
  }
  // With first, the first line is padded too.
  if (first) rv = pad + rv;
  return with_safety(std::move(rv), s);
}

// The host's float(): numbers, and text in its float syntax (digits with single
// underscores between them, a point, an exponent, inf, infinity and nan, any case, around
// whitespace); ValueError or TypeError otherwise, with the host's messages.
double py_float(const Value& v) {
  if (v.is_undefined()) v.fail_undefined();
  if (v.is_number()) return v.as_float();
  if (!v.is_string())
    throw TypeError("float() argument must be a string or a real number, not '" + v.type_name() + "'");
  const std::string s = text::strip(v.as_string(), true, true);
  // The error quotes the original value's repr, not the stripped text.
  auto refuse = [&]() -> double { throw ValueError("could not convert string to float: " + v.repr()); };
  std::size_t i = 0;
  bool negative = false;
  // The sign is read before the inf and nan check, so "-inf" and "+nan" are accepted.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string lowered = text::lower(s.substr(i));
  if (lowered == "inf" || lowered == "infinity") return negative ? -INFINITY : INFINITY;
  if (lowered == "nan") return std::nan("");
  std::string clean = negative ? "-" : "";
  // Takes digits, and underscores that sit between digits, copying only the digits into `clean`.
  // It reports whether it took anything. "1_000" gives "1000". "1__0" stops at the first
  // underscore, and the leftover characters later refuse it.
  auto digit_run = [&]() {
    std::size_t begin = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') ||
                            (s[i] == '_' && i > begin && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9'))) {
      if (s[i] != '_') clean += s[i];
      ++i;
    }
    return i > begin;
  };
  // ".5" and "5." are both accepted, but "." alone is refused.
  bool whole = digit_run();
  bool fraction = false;
  if (i < s.size() && s[i] == '.') {
    clean += s[i++];
    fraction = digit_run();
  }
  if (!whole && !fraction) return refuse();
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    // An exponent needs digits after its optional sign, so "1e" and "1e+" are refused.
    if (!digit_run()) return refuse();
  }
  if (i != s.size()) return refuse();
  // `clean` holds only a sign, digits, a point and an exponent, so strtod reads all of it. A value
  // too large gives infinity.
  return std::strtod(clean.c_str(), nullptr);
}

// The host's int() of a float: exact, however large; OverflowError for infinities,
// ValueError for NaN.
Value float_to_int(double d) {
  if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
  if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
  // Inside the 64-bit range the cast cuts toward zero: 2.7 gives 2 and -2.7 gives -2.
  if (std::fabs(d) < 9.2e18) return Value(static_cast<std::int64_t>(d));
  return Value::integer(BigInt::from_double(d));
}

// The host's int(text, base): whitespace around, a sign, the base's prefix (any prefix when
// the base is 0, where a decimal number may not start with a zero), single underscores
// between digits and after the prefix. nullopt where the host raises ValueError.
std::optional<Value> parse_int_text(const std::string& text, std::int64_t base) {
  // A base outside 0 and 2..36 is the host's ValueError.
  if (base != 0 && (base < 2 || base > 36)) return std::nullopt;
  const std::string s = text::strip(text, true, true);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Gives 16, 8 or 2 when the text at i starts with 0x, 0o or 0b in any case, and 0 otherwise.
  auto prefix_base = [&]() -> std::int64_t {
    if (i + 1 >= s.size() || s[i] != '0') return 0;
    char marker = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])));
    return marker == 'x' ? 16 : marker == 'o' ? 8 : marker == 'b' ? 2 : 0;
  };
  bool had_prefix = false;
  // The prefix is taken only when the base is 0 or matches it. In base 16, "0b1" keeps its "0b" as
  // digits and reads as 0xB1 = 177.
  if (std::int64_t prefixed = prefix_base(); prefixed != 0 && (base == 0 || base == prefixed)) {
    base = prefixed;
    i += 2;
    had_prefix = true;
  }
  // Base 0 with no prefix falls back to decimal, where leading zeros are refused below.
  bool decimal_by_default = base == 0;
  if (base == 0) base = 10;
  std::string digits;
  bool expect_digit = !had_prefix;  // an underscore may follow the prefix directly
  for (; i < s.size(); ++i) {
    if (s[i] == '_') {
      // Two underscores in a row, or one at the very start, are refused. A trailing one is refused
      // after the loop.
      if (expect_digit) return std::nullopt;
      expect_digit = true;
      continue;
    }
    // Every other character is collected, and BigInt::parse judges whether it is a digit of the
    // base.
    digits += s[i];
    expect_digit = false;
  }
  if (digits.empty() || expect_digit) return std::nullopt;
  // In base 0, "00" is accepted but "010" is refused.
  if (decimal_by_default && digits.size() > 1 && digits[0] == '0' && digits.find_first_not_of('0') != std::string::npos)
    return std::nullopt;
  // Past 4300 digits the host refuses to read a number in a base that is no power of two.
  if ((base & (base - 1)) != 0 && digits.size() > 4300) return std::nullopt;
  // Text with more digits than BigInt::kMaxBits is refused before parsing.
  if (digits.size() > BigInt::kMaxBits) return std::nullopt;
  auto parsed = BigInt::parse(digits, static_cast<int>(base));
  if (!parsed) return std::nullopt;
  return Value::integer(negative ? -*parsed : *parsed);
}

// Jinja2's `int` filter: int(value, base) for text, int(value) otherwise; where the host
// raises TypeError or ValueError, int(float(value)); failing that, the default.
Value to_int(const Value& v, const Value& fallback, const Value& base) {
  if (v.is_undefined()) v.fail_undefined();
  // A bool becomes its int. Ints and big ints are returned as they are.
  if (v.is_intlike()) return v.is_bool() ? Value(v.as_int()) : v;
  // Text with an int base first tries int(text, base). On failure it falls through to float
  // reading, so "3.7" gives 3 and "1e3" gives 1000.
  if (v.is_string() && (base.is_int() || base.is_bool()))
    if (auto parsed = parse_int_text(v.as_string(), base.as_int())) return *parsed;
  double d;
  try {
    d = py_float(v);
  } catch (const TypeError&) {
    // Both errors give the default, so "abc" yields the default.
    return fallback;
  } catch (const ValueError&) {
    return fallback;
  }
  // "nan" gives the default rather than float_to_int's ValueError. "inf" still reaches
  // float_to_int and raises OverflowError.
  if (std::isnan(d)) return fallback;
  return float_to_int(d);
}

// The host's round() of a number to `digits` places (None: to an int), ties to even.
Value py_round(const Value& v, const Value* digits) {
  if (!v.is_number()) throw TypeError("type " + v.type_name() + " doesn't define __round__ method");
  if (digits == nullptr || digits->is_none()) {
    if (!v.is_float()) return v.is_bool() ? Value(v.as_int()) : v;
    // nearbyint under the default rounding mode rounds ties to even: round(2.5) gives 2 and
    // round(3.5) gives 4.
    return float_to_int(std::nearbyint(v.as_float()));
  }
  if (!digits->is_intlike()) index_value(*digits);  // TypeError, as the host
  bool huge = digits->is_bigint();
  // A huge ndigits is clamped to an extreme. Positive leaves the number as it is, and negative
  // makes it 0.
  std::int64_t places = huge ? (digits->as_bigint().is_negative() ? INT64_MIN : INT64_MAX) : digits->as_int();
  if (!v.is_float()) {
    Value whole = v.is_bool() ? Value(v.as_int()) : v;
    // Rounding an integer to zero or more places leaves it unchanged.
    if (places >= 0) return whole;
    if (places < -4400) return Value(static_cast<std::int64_t>(0));
    // Round half to even at 10**-places.
    BigInt scale = BigInt::pow(BigInt::from_int(10), static_cast<std::uint64_t>(-places));
    BigInt quotient, remainder;
    BigInt::divmod(whole.to_bigint(), scale, quotient, remainder);
    // Twice the remainder is compared with the scale: greater rounds up, and equal rounds to an
    // even quotient, tested by its last binary digit. round(25, -1) has quotient 2 and remainder
    // 5, a tie with an even quotient, so it gives 20. round(35, -1) gives 40.
    int half = compare(remainder.shifted_left(1), scale);
    if (half > 0 || (half == 0 && quotient.to_string(2).back() == '1')) quotient = quotient + BigInt::from_int(1);
    return Value::integer(quotient * scale);
  }
  double x = v.as_float();
  if (!std::isfinite(x) || x == 0) return Value(x);
  if (places >= 0) {
    if (places > 330) return Value(x);
    char buf[400];
    // printf rounds the stored binary value, so 2.675, which is stored slightly below, prints with
    // two places as 2.67. strtod then reads back the nearest double.
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(places), x);
    return Value(std::strtod(buf, nullptr));
  }
  // A very negative place count rounds to a zero with the sign of x.
  if (places < -330) return Value(std::copysign(0.0, x));
  // Exactly: x is m * 2**e; round m * 2**e / 10**k half to even, then back to a double.
  int exponent = 0;
  // frexp gives a mantissa in [0.5, 1), and scaling it by 2**53 makes an exact integer m with |x|
  // = m * 2**(exponent - 53).
  double mantissa = std::frexp(std::fabs(x), &exponent);
  BigInt m = BigInt::from_double(std::ldexp(mantissa, 53));
  exponent -= 53;
  BigInt scale = BigInt::pow(BigInt::from_int(10), static_cast<std::uint64_t>(-places));
  // A non-negative binary exponent multiplies the numerator, and a negative one multiplies the
  // denominator. numerator / denominator then equals |x| / 10**k exactly.
  BigInt numerator = exponent >= 0 ? m.shifted_left(static_cast<std::size_t>(exponent)) : m;
  BigInt denominator = exponent >= 0 ? scale : scale.shifted_left(static_cast<std::size_t>(-exponent));
  BigInt quotient, remainder;
  BigInt::divmod(numerator, denominator, quotient, remainder);
  int half = compare(remainder.shifted_left(1), denominator);
  // The same half-to-even rule as for integers.
  if (half > 0 || (half == 0 && quotient.to_string(2).back() == '1')) quotient = quotient + BigInt::from_int(1);
  // A result past the double range becomes infinity.
  double rounded = (quotient * scale).to_double().value_or(INFINITY);
  // The rounding is done on |x| and the sign put back afterwards. round(-15.0, -1): 15 / 10 is 1
  // remainder 5, a tie with an odd quotient, so it rounds to 2 and gives -20.0.
  return Value(std::copysign(rounded, x));
}

// ---- wordwrap: the host's textwrap.wrap with Jinja2's settings ----
//
// A line is cut into chunks: runs of whitespace, em-dashes (two or more hyphens between a
// word and a letter) and words, a word ending where whitespace, an em-dash or the end
// follows, or just after a hyphen between letters (with break_on_hyphens). Chunks then
// fill lines of `width` characters; a chunk longer than a line is cut (at its last hyphen
// that fits, with break_on_hyphens) if break_long_words, else stands alone. Whitespace at
// the start and end of each line is dropped.

bool wrap_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool wrap_word_char(char32_t c) { return text::is_alpha(c) || text::is_digit(c) || c == '_'; }
// Letters are word characters other than digits, and the hyphen rules below need letters.
bool wrap_letter(char32_t c) { return wrap_word_char(c) && !text::is_digit(c); }
bool wrap_word_punct(char32_t c) {
  // Characters after which a run of hyphens counts as an em-dash.
  return wrap_word_char(c) || c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' || c == '?';
}

std::vector<std::u32string> wrap_split(const std::u32string& s, bool break_on_hyphens) {
  // at() returns 0 past the end, so the look-ahead checks need no bounds tests.
  auto at = [&](std::size_t i) -> char32_t { return i < s.size() ? s[i] : 0; };
  // At `i`: two or more hyphens followed by a word character; their count, or 0.
  auto em_dash = [&](std::size_t i) -> std::size_t {
    std::size_t j = i;
    while (at(j) == '-') ++j;
    // "--x" gives 2. "-x" gives 0, and so does "--" at the end of the text.
    return j - i >= 2 && wrap_word_char(at(j)) ? j - i : 0;
  };
  std::vector<std::u32string> chunks;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = i;
    // A run of whitespace is one chunk.
    if (wrap_space(s[i])) {
      while (end < s.size() && wrap_space(s[end])) ++end;
    } else if (!break_on_hyphens) {
      while (end < s.size() && !wrap_space(s[end])) ++end;
    } else if (s[i] == '-' && i > 0 && wrap_word_punct(s[i - 1]) && em_dash(i) > 0) {
      end = i + em_dash(i);
    } else {
      // The shortest word that one of the word's endings follows.
      for (end = i + 1;; ++end) {
        if (at(end) == '-') {
          // A word ends just after a hyphen that has two letters, or letter-hyphen-letter, before
          // it, and a letter followed by a letter or by -letter after it. "long-term" gives
          // "long-" and "term", while "a-b" stays whole.
          bool letters_before = end >= 2 && wrap_letter(at(end - 2)) && wrap_letter(at(end - 1));
          bool hyphenated_before = end >= 3 && wrap_letter(at(end - 3)) && at(end - 2) == '-' && wrap_letter(at(end - 1));
          bool letters_after =
              wrap_letter(at(end + 1)) && (wrap_letter(at(end + 2)) || (at(end + 2) == '-' && wrap_letter(at(end + 3))));
          if ((letters_before || hyphenated_before) && letters_after) {
            ++end;
            break;
          }
        }
        // Otherwise the word ends at whitespace or at the end of the text.
        if (end >= s.size() || wrap_space(s[end])) break;
        // Or it ends before an em-dash that follows a word character.
        if (wrap_word_punct(s[end - 1]) && em_dash(end) > 0) break;
      }
    }
    check_pieces(chunks.size() + 1, end);
    chunks.push_back(s.substr(i, end - i));
    i = end;
  }
  return chunks;
}

// A chunk is blank when every code point is whitespace. An empty chunk also counts as blank.
bool wrap_blank(const std::u32string& chunk) { return std::all_of(chunk.begin(), chunk.end(), text::is_space); }

std::vector<std::u32string> wrap_line(const std::u32string& line, double width, bool width_is_index,
                                      bool break_long_words, bool break_on_hyphens) {
  std::vector<std::u32string> chunks = wrap_split(line, break_on_hyphens);
  // Reversed so the next chunk is at the back, where popping it is cheap.
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::u32string> lines;
  while (!chunks.empty()) {
    std::vector<std::u32string> current;
    double length = 0;
    // Whitespace at the start of a later line is dropped. The first line keeps its leading
    // whitespace.
    if (wrap_blank(chunks.back()) && !lines.empty()) chunks.pop_back();
    // Chunks are taken while they fit. At width 10, "hello", " " and "world" total 11, so the line
    // is "hello " and its trailing blank is then dropped.
    while (!chunks.empty() && length + static_cast<double>(chunks.back().size()) <= width) {
      length += static_cast<double>(chunks.back().size());
      current.push_back(std::move(chunks.back()));
      chunks.pop_back();
    }
    // The next chunk is longer than a whole line.
    if (!chunks.empty() && static_cast<double>(chunks.back().size()) > width) {
      // A chunk longer than a whole line.
      double room = width < 1 ? 1 : width - length;
      if (break_long_words) {
        // The host cuts with the room left as a slice bound, which a float width makes a float.
        if (!width_is_index && width >= 1)
          throw TypeError("slice indices must be integers or None or have an __index__ method");
        auto space_left = static_cast<std::size_t>(room);
        std::u32string& chunk = chunks.back();
        std::size_t cut = space_left;
        // With hyphens, the cut goes after the last hyphen inside the room, if something other
        // than hyphens comes before it. "x-yyyyyyyy" at width 6 gives "x-" first.
        if (break_on_hyphens && chunk.size() > space_left) {
          std::size_t hyphen = chunk.substr(0, space_left).rfind(U'-');
          if (hyphen != std::u32string::npos && hyphen > 0 &&
              std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(hyphen),
                          [](char32_t c) { return c != '-'; }))
            cut = hyphen + 1;
        }
        current.push_back(chunk.substr(0, cut));
        chunk.erase(0, std::min(cut, chunk.size()));
      } else if (current.empty()) {
        current.push_back(std::move(chunks.back()));
        chunks.pop_back();
      }
    }
    // Trailing whitespace on the line is dropped.
    if (!current.empty() && wrap_blank(current.back())) current.pop_back();
    // A line left with nothing in it is not emitted.
    if (!current.empty()) {
      std::u32string joined;
      for (const auto& piece : current) joined += piece;
      lines.push_back(std::move(joined));
    }
  }
  return lines;
}

Value do_wordwrap(Runtime& rt, const Value& s, Args& a) {
  Value width = arg(a, 0, "width", Value(79));
  bool break_long_words = bool_arg(a, 1, "break_long_words", true);
  Value wrapstring = arg(a, 2, "wrapstring", Value::none());
  bool break_on_hyphens = bool_arg(a, 3, "break_on_hyphens", true);
  if (s.is_undefined()) s.fail_undefined();
  if (!s.is_string()) throw AttributeError("'" + s.type_name() + "' object has no attribute 'splitlines'");
  if (width.is_undefined()) width.fail_undefined();
  if (!width.is_number())
    throw TypeError("'<=' not supported between instances of '" + width.type_name() + "' and 'int'");
  // A big-integer width counts as plus or minus infinity. Every other number is read as a double.
  double limit = width.is_bigint() ? (width.as_bigint().is_negative() ? -INFINITY : INFINITY) : width.as_float();
  // !(limit > 0) also catches NaN.
  if (!(limit > 0)) throw ValueError("invalid width " + width.repr() + " (must be > 0)");
  // The default separator is the environment's newline sequence.
  std::string separator = rt.environment().options.newline_sequence;
  if (!wrapstring.is_none()) {
    if (!wrapstring.is_string()) throw AttributeError("'" + wrapstring.type_name() + "' object has no attribute 'join'");
    separator = wrapstring.as_string();
  }
  std::string out;
  bool first_line = true;
  // Each input line is wrapped on its own, so existing breaks become separators. An empty input
  // line gives no pieces and adds only the separator.
  for (const auto& line : split_lines(s.as_string())) {
    if (!first_line) out += separator;
    first_line = false;
    bool first_piece = true;
    // An int, bool or big-integer width may cut long words. A float width raises when a cut is
    // needed.
    for (const auto& piece : wrap_line(text::decode(line), limit, !width.is_float(), break_long_words, break_on_hyphens)) {
      if (!first_piece) out += separator;
      first_piece = false;
      out += text::encode(piece);
    }
    budget::check(out.size());
  }
  return Value(std::move(out));
}

// Removes comments and tags, collapses whitespace, then replaces a few entities with their
// characters.
std::string striptags(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 4, "<!--") == 0) {
      std::size_t e = s.find("-->", i + 4);
      // An unclosed comment keeps the rest of the text as it is.
      if (e == std::string::npos) { out.append(s, i, std::string::npos); break; }
      i = e + 3;
      continue;
    }
    if (s[i] == '<') {
      std::size_t e = s.find('>', i + 1);
      // "<>", and a "<" with no ">" after it, are kept as text.
      if (e != std::string::npos && e > i + 1) { i = e + 1; continue; }
    }
    out += s[i++];
  }
  // Runs of whitespace become single spaces, and the ends are trimmed.
  std::vector<std::string> words = split_whitespace(out, -1, false);
  std::string joined;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k) joined += ' ';
    joined += words[k];
  }
  static const std::pair<const char*, const char*> entities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&quot;", "\""}, {"&nbsp;", "\xC2\xA0"}};
  // The entities are replaced in table order, each pass running over the previous one's result,
  // after the whitespace is collapsed.
  for (const auto& [from, to] : entities) joined = py_replace(joined, from, to, -1);
  return joined;
}

// Percent-encodes each byte except alphanumerics (as std::isalnum reports them), "_.-~" and the
// bytes in `safe`. A multi-byte character is encoded byte by byte, so "é" gives "%C3%A9".
std::string url_quote(const std::string& s, const char* safe) {
  std::string out;
  for (unsigned char c : s) {
    // The c != 0 guard exists because strchr finds the terminator when asked for 0, which would
    // let a NUL byte through.
    if (std::isalnum(c) || std::strchr("_.-~", c) != nullptr || (c != 0 && std::strchr(safe, c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

void add_filters(Environment& env) {
  // Filters are stored by name, and aliases share one lambda through chained assignment.
  auto& f = env.filters;
  f["abs"] = [](Runtime&, const Value& v, Args&) { return ops::absolute(v); };
  f["attr"] = [](Runtime& rt, const Value& v, Args& a) -> Value {
    Value given = arg(a, 0, "name");
    if (!given.is_string()) throw TypeError("attribute name must be string, not '" + given.type_name() + "'");
    const std::string& name = given.as_string();
    if (v.is_dict()) {
      // On a dict, attr reaches methods and underscore names through getattr. Any other name goes
      // to rt.missing, so a plain key is not read as an item.
      if (has_method(v, name) || (name.size() > 1 && name[0] == '_')) return rt.getattr(v, name);
      return rt.missing(v, Value(name));
    }
    return rt.getattr(v, name);
  };
  // A batch closes when it holds `linecount` items, compared as the host compares them (a
  // count that is no int never matches); the last is filled up by the host's arithmetic.
  f["batch"] = [](Runtime&, const Value& v, Args& a) -> Value {
    Value count = arg(a, 0, "linecount");
    const Value* fill = find_arg(a, 1, "fill_with");
    std::vector<Value> out, cur;
    for (auto& item : to_items(v)) {
      // The count is tested before each item is added, so a batch closes when the next item
      // arrives. 5 items in batches of 2 give [a, b], [c, d], [e]. Value equality is used, so a
      // count of "2" never matches and everything lands in one batch.
      if (Value(static_cast<std::int64_t>(cur.size())) == count) {
        out.push_back(Value::list(std::move(cur)));
        cur.clear();
      }
      cur.push_back(std::move(item));
    }
    if (!cur.empty()) {
      Value size(static_cast<std::int64_t>(cur.size()));
      Value batch = Value::list(std::move(cur));
      // The last batch is padded with the fill repeated count - size times. 5 items in batches of
      // 2 with fill x make the last batch [e, x].
      if (fill && !fill->is_none() && ops::compare("<", size, count))
        batch = ops::binary("+", batch, ops::binary("*", Value::list({*fill}), ops::binary("-", count, size)));
      out.push_back(batch);
    }
    return Value::list(std::move(out));
  };
  f["capitalize"] = [](Runtime&, const Value& v, Args&) { return with_safety(py_capitalize(soft_str(v)), v); };
  f["center"] = [](Runtime&, const Value& v, Args& a) {
    // The width defaults to 80, with spaces as the fill.
    return Value(pad(soft_str(v), index_arg(a, 0, "width", 80), " ", 0));
  };
  f["count"] = f["length"] = [](Runtime&, const Value& v, Args&) { return Value(ops::length(v)); };
  f["default"] = f["d"] = [](Runtime&, const Value& v, Args& a) -> Value {
    Value fallback = arg(a, 0, "default_value", Value(""));
    bool boolean = bool_arg(a, 1, "boolean", false);
    // With boolean, falsy values such as "" or 0 are replaced as well.
    if (v.is_undefined() || (boolean && !v.truthy())) return fallback;
    return v;
  };
  f["dictsort"] = [](Runtime&, const Value& v, Args& a) -> Value {
    bool case_sensitive = bool_arg(a, 0, "case_sensitive", false);
    Value by = arg(a, 1, "by", Value("key"));
    bool reverse = bool_arg(a, 2, "reverse", false);
    // `by` must equal "key" or "value".
    if (by != Value("key") && by != Value("value"))
      throw FilterArgumentError("You can only sort by either \"key\" or \"value\"");
    require_items(v);
    std::vector<Value> items;
    for (const auto& [k, val] : v.as_dict().entries) items.push_back(Value::tuple({k, val}));
    // 0 sorts by key and 1 by value. Text is lowered first when the sort is case-insensitive.
    std::size_t pos = by == Value("key") ? 0 : 1;
    std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
      Value kx = lower_if_string(x.as_list().items[pos], case_sensitive);
      Value ky = lower_if_string(y.as_list().items[pos], case_sensitive);
      return reverse ? ops::less(ky, kx) : ops::less(kx, ky);
    });
    return Value::list(std::move(items));
  };
  f["escape"] = f["e"] = [](Runtime&, const Value& v, Args&) -> Value {
    // An already safe value is returned untouched, so nothing is escaped twice. forceescape
    // escapes regardless.
    if (v.is_safe()) return v;
    return Value::safe_string(ops::escape_html(soft_str(v)));
  };
  f["forceescape"] = [](Runtime&, const Value& v, Args&) { return Value::safe_string(ops::escape_html(soft_str(v))); };
  f["filesizeformat"] = [](Runtime&, const Value& v, Args& a) -> Value {
    bool binary = bool_arg(a, 0, "binary", false);
    double bytes = py_float(v);
    double base = binary ? 1024 : 1000;
    static const char* dec[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    static const char* bin[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
    char buf[64];
    // Exactly 1 gives the singular. Below the base the count is printed as an int, so 999.7 gives
    // "999 Bytes".
    if (bytes == 1) return Value("1 Byte");
    if (bytes < base) return Value(float_to_int(bytes).repr() + " Bytes");
    for (int i = 0; i < 8; ++i) {
      // unit is base**(i + 2). The first unit larger than the value picks prefix i, printed as
      // base * bytes / unit to one decimal. For 1500000: at i=1 the unit is 1e9, giving 1000 *
      // 1.5e6 / 1e9 = "1.5 MB". i == 7 catches anything larger.
      double unit = std::pow(base, i + 2);
      if (bytes < unit || i == 7) {
        std::snprintf(buf, sizeof buf, "%.1f %s", base * bytes / unit, binary ? bin[i] : dec[i]);
        return Value(buf);
      }
    }
    return Value("");
  };
  // A list's end is read in place: copying the list for one item would make a loop over
  // a long list quadratic.
  f["first"] = [](Runtime&, const Value& v, Args&) -> Value {
    if (v.is_sequence_kind() && !v.as_list().items.empty()) return v.as_list().items.front();
    // Other iterables are read in full. An empty one gives an undefined carrying the message.
    auto items = to_items(v);
    if (items.empty()) return Value::undefined("No first item, sequence was empty.");
    return items.front();
  };
  f["last"] = [](Runtime&, const Value& v, Args&) -> Value {
    if (v.is_sequence_kind() && !v.as_list().items.empty()) return v.as_list().items.back();
    auto items = to_items(v);
    if (items.empty()) return Value::undefined("No last item, sequence was empty.");
    return items.back();
  };
  f["float"] = [](Runtime&, const Value& v, Args& a) -> Value {
    try {
      return Value(py_float(v));
    } catch (const TypeError&) {
    } catch (const ValueError&) {
    }
    // Either error gives the default, which is 0.0 unless one is given.
    return arg(a, 0, "default", Value(0.0));
  };
  f["int"] = [](Runtime&, const Value& v, Args& a) {
    return to_int(v, arg(a, 0, "default", Value(0)), arg(a, 1, "base", Value(10)));
  };
  f["format"] = [](Runtime&, const Value& v, Args& a) -> Value {
    // printf-style formatting. Keywords build a mapping for %(name)s fields, and without keywords
    // the positionals form a tuple.
    std::string fmt = soft_str(v);
    if (!a.keyword.empty()) {
      Value d = Value::dict();
      for (const auto& [k, val] : a.keyword) d.as_dict().set(Value(k), val);
      return Value(format::percent_format(fmt, d));
    }
    return Value(format::percent_format(fmt, Value::tuple(a.positional)));
  };
  f["groupby"] = [](Runtime& rt, const Value& v, Args& a) -> Value {
    Value attribute = arg(a, 0, "attribute");
    const Value* given = find_arg(a, 1, "default");
    // A default of None counts as no default.
    const Value* fallback = given != nullptr && !given->is_none() ? given : nullptr;
    bool case_sensitive = bool_arg(a, 2, "case_sensitive", false);
    auto path = attribute_path(attribute);
    // Items without the attribute sort and group under the default, as in Jinja2.
    std::vector<Value> items = sorted_items(rt, v, false, case_sensitive, attribute, fallback);
    std::vector<Value> groups;
    for (auto& item : items) {
      Value key = get_path(rt, item, path, fallback);
      Value cmp = lower_if_string(key, case_sensitive);
      // After the sort, equal keys are adjacent, so an item joins the last group when its key
      // matches that group's key after case folding.
      if (!groups.empty()) {
        auto& last = groups.back().as_list().items;
        // The group keeps the key of its first item as written, not lowered. So "A" and "a" form
        // one group under whichever sorted first.
        if (lower_if_string(last[0], case_sensitive) == cmp) {
          last[1].as_list().items.push_back(item);
          continue;
        }
      }
      Value g = Value::tuple({key, Value::list({item})});
      g.mark_safe();  // a group tuple: also answers `.grouper` and `.list`
      groups.push_back(std::move(g));
    }
    return Value::list(std::move(groups));
  };
  f["indent"] = [](Runtime&, const Value& v, Args& a) -> Value {
    Value width = arg(a, 0, "width", Value(4));
    return do_indent(v, width, bool_arg(a, 1, "first", false), bool_arg(a, 2, "blank", false));
  };
  f["items"] = [](Runtime&, const Value& v, Args&) -> Value {
    // An undefined value gives an empty list.
    if (v.is_undefined()) return Value::list();
    if (!v.is_dict()) throw TypeError("Can only get item pairs from a mapping.");
    std::vector<Value> items;
    for (const auto& [k, val] : v.as_dict().entries) items.push_back(Value::tuple({k, val}));
    return Value::list(std::move(items));
  };
  f["join"] = [](Runtime& rt, const Value& v, Args& a) -> Value {
    // The separator goes through str(), so any value works.
    std::string sep = arg(a, 0, "d", Value("")).str();
    Value attribute = arg(a, 1, "attribute", Value::none());
    std::vector<Value> items = to_items(v);
    if (!attribute.is_none()) {
      auto path = attribute_path(attribute);
      for (auto& item : items) item = get_path(rt, item, path, nullptr);
    }
    // Under autoescape, unsafe items are escaped, safe ones are kept, and the result is marked
    // safe. Without autoescape the result is plain text.
    bool escape = rt.autoescape();
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::string piece = escape && !items[i].is_safe() ? ops::escape_html(soft_str(items[i])) : soft_str(items[i]);
      budget::check(out.size() + sep.size() + piece.size());
      if (i) out += sep;
      out += piece;
    }
    Value r(std::move(out));
    r.mark_safe(escape);
    return r;
  };
  f["list"] = [](Runtime&, const Value& v, Args&) { return Value::list(to_items(v)); };
  f["lower"] = [](Runtime&, const Value& v, Args&) { return with_safety(text::lower(soft_str(v)), v); };
  f["upper"] = [](Runtime&, const Value& v, Args&) { return with_safety(text::upper(soft_str(v)), v); };
  f["map"] = [](Runtime& rt, const Value& v, Args& a) -> Value {
    std::vector<Value> items = to_items(v);
    const Value* attribute = nullptr;
    // An attribute keyword switches to attribute mode. Otherwise the first positional names a
    // filter that is applied to each item with the remaining arguments.
    for (const auto& [k, val] : a.keyword)
      if (k == "attribute") attribute = &val;
    if (attribute != nullptr) {
      const Value* fallback = nullptr;
      for (const auto& [k, val] : a.keyword)
        if (k == "default") fallback = &val;
      auto path = attribute_path(*attribute);
      for (auto& item : items) item = get_path(rt, item, path, fallback);
      return Value::list(std::move(items));
    }
    if (a.positional.empty()) throw TemplateRuntimeError("map requires a filter argument");
    std::string name = a.positional[0].str();
    Args rest;
    rest.positional.assign(a.positional.begin() + 1, a.positional.end());
    rest.keyword = a.keyword;
    for (auto& item : items) {
      // Each item gets a fresh copy of the arguments, since apply_filter takes them by non-const
      // reference.
      Args copy = rest;
      item = rt.apply_filter(name, item, copy);
    }
    return Value::list(std::move(items));
  };
  f["max"] = [](Runtime& rt, const Value& v, Args& a) { return min_max(rt, v, a, true); };
  f["min"] = [](Runtime& rt, const Value& v, Args& a) { return min_max(rt, v, a, false); };
  f["pprint"] = [](Runtime&, const Value& v, Args&) { return Value(v.repr()); };
  f["reject"] = [](Runtime& rt, const Value& v, Args& a) { return select_like(rt, v, a, false, false); };
  f["select"] = [](Runtime& rt, const Value& v, Args& a) { return select_like(rt, v, a, false, true); };
  f["rejectattr"] = [](Runtime& rt, const Value& v, Args& a) { return select_like(rt, v, a, true, false); };
  f["selectattr"] = [](Runtime& rt, const Value& v, Args& a) { return select_like(rt, v, a, true, true); };
  f["replace"] = [](Runtime& rt, const Value& v, Args& a) -> Value {
    std::string old = soft_str(arg(a, 0, "old"));
    std::string repl = soft_str(arg(a, 1, "new"));
    std::int64_t count = optional_index_arg(a, 2, "count", -1);
    if (rt.autoescape() && !v.is_safe()) {
      // Replacing in unsafe text under autoescape escapes it first, as Markup does.
      std::string s = ops::escape_html(soft_str(v));
      // old and new are escaped unless they are safe, so they match the escaped text: replacing
      // "<" in unsafe "a<b" looks for "&lt;".
      Value r(py_replace(s, arg(a, 0, "old").is_safe() ? old : ops::escape_html(old),
                         arg(a, 1, "new").is_safe() ? repl : ops::escape_html(repl), count));
      r.mark_safe();
      return r;
    }
    // Otherwise it is a plain replacement that keeps the input's safety.
    return with_safety(py_replace(soft_str(v), old, repl, count), v);
  };
  f["reverse"] = [](Runtime&, const Value& v, Args&) -> Value {
    if (v.is_string()) {
      // Text is reversed by code point, so multi-byte characters stay whole.
      std::u32string u = text::decode(v.as_string());
      std::reverse(u.begin(), u.end());
      return with_safety(text::encode(u), v);
    }
    // Anything not text, a sequence, a dict or undefined is refused.
    if (!(v.is_sequence_kind() || v.is_dict() || v.is_undefined()))
      throw FilterArgumentError("argument must be iterable");
    auto items = to_items(v);
    std::reverse(items.begin(), items.end());
    return Value::list(std::move(items));
  };
  // `common` is the host's round(); `ceil` and `floor` scale by 10**precision with the
  // host's arithmetic (so a float precision works there), round, and divide back.
  f["round"] = [](Runtime&, const Value& v, Args& a) -> Value {
    Value precision = arg(a, 0, "precision", Value(0));
    Value method = arg(a, 1, "method", Value("common"));
    if (method != Value("common") && method != Value("ceil") && method != Value("floor"))
      throw FilterArgumentError("method must be common, ceil or floor");
    // "common" is the host's round() with the given precision.
    if (method == Value("common")) return py_round(v, &precision);
    Value scale = ops::binary("**", Value(10), precision);
    // A float product is floored or ceiled, and an int product is already whole. floor(2.345, 2):
    // 2.345 * 100 is 234.49999999999997, whose floor is 234, and 234 / 100 gives 2.34.
    Value scaled = ops::binary("*", v, scale);
    if (!scaled.is_number()) throw TypeError("must be real number, not " + scaled.type_name());
    Value whole = scaled;
    if (scaled.is_float()) {
      double x = scaled.as_float();
      whole = float_to_int(method == Value("ceil") ? std::ceil(x) : std::floor(x));
    }
    return ops::binary("/", whole, scale);
  };
  f["safe"] = [](Runtime&, const Value& v, Args&) -> Value {
    if (v.is_safe()) return v;
    return Value::safe_string(soft_str(v));
  };
  f["slice"] = [](Runtime&, const Value& v, Args& a) -> Value {
    std::vector<Value> items = to_items(v);
    Value count = arg(a, 0, "slices");
    const Value* fill = find_arg(a, 1, "fill_with");
    auto n = static_cast<std::int64_t>(items.size());
    // The host's arithmetic first, for its errors (a zero or text count), then the count as
    // the host's range() takes it.
    ops::binary("//", Value(n), count);
    ops::binary("%", Value(n), count);
    std::int64_t slices = index_value(count);
    // Each slice gets n / slices items, and the first `extra` slices get one more. For 7 items in
    // 3 slices, per is 2 and extra is 1: [0, 3), [3, 5), [5, 7). The fill goes onto the slices
    // after the longer ones.
    std::int64_t per = slices > 0 ? n / slices : 0, extra = slices > 0 ? n % slices : 0, offset = 0;
    // A count of zero or less builds nothing.
    budget::check(budget::times(static_cast<std::size_t>(std::max<std::int64_t>(slices, 0)),
                                budget::kContainerCost + budget::item_cost()));
    std::vector<Value> out;
    for (std::int64_t i = 0; i < slices; ++i) {
      std::int64_t start = offset + i * per;
      if (i < extra) ++offset;
      std::int64_t end = offset + (i + 1) * per;
      std::vector<Value> part(items.begin() + start, items.begin() + end);
      if (fill && !fill->is_none() && i >= extra) part.push_back(*fill);
      out.push_back(Value::list(std::move(part)));
    }
    return Value::list(std::move(out));
  };
  f["sort"] = [](Runtime& rt, const Value& v, Args& a) -> Value {
    // reverse is positional 0, case_sensitive 1 and attribute 2.
    return Value::list(sorted_items(rt, v, bool_arg(a, 0, "reverse", false), bool_arg(a, 1, "case_sensitive", false),
                                    arg(a, 2, "attribute", Value::none())));
  };
  f["string"] = [](Runtime&, const Value& v, Args&) -> Value {
    // Text is returned unchanged, keeping its safety. Other values are converted.
    if (v.is_string()) return v;
    return Value(soft_str(v));
  };
  f["striptags"] = [](Runtime&, const Value& v, Args&) { return Value(striptags(soft_str(v))); };
  f["sum"] = [](Runtime& rt, const Value& v, Args& a) -> Value {
    Value attribute = arg(a, 0, "attribute", Value::none());
    Value total = arg(a, 1, "start", Value(0));
    if (total.is_string()) throw TypeError("sum() can't sum strings [use ''.join(seq) instead]");
    std::vector<Value> path;
    if (!attribute.is_none()) path = attribute_path(attribute);
    // Each item, or its attribute, is added with the host's +.
    for (const auto& item : to_items(v)) total = ops::binary("+", total, path.empty() ? item : get_path(rt, item, path, nullptr));
    return total;
  };
  f["title"] = [](Runtime&, const Value& v, Args&) -> Value {
    // Words start after whitespace, dashes and opening brackets; each becomes capitalised.
    std::u32string u = text::decode(soft_str(v));
    std::u32string out;
    std::size_t i = 0;
    auto is_sep = [](char32_t c) { return text::is_space(c) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<'; };
    while (i < u.size()) {
      std::size_t j = i;
      if (is_sep(u[i])) {
        while (j < u.size() && is_sep(u[j])) ++j;
        out += u.substr(i, j - i);
      } else {
        while (j < u.size() && !is_sep(u[j])) ++j;
        // After a run of separators, the next character is uppered and the rest of the word
        // lowered: "hello-WORLD (x)" gives "Hello-World (X)".
        out += text::to_upper(u[i]);
        for (std::size_t k = i + 1; k < j; ++k) out += text::to_lower(u[k]);
      }
      i = j;
    }
    return with_safety(text::encode(out), v);
  };
  f["tojson"] = [](Runtime&, const Value& v, Args& a) -> Value {
    text::JsonStyle style;
    // The output escapes for HTML, sorts its keys, takes an optional indent and is marked safe.
    style.html_safe = true;
    style.sort_keys = true;
    apply_json_indent(style, find_arg(a, 0, "indent"));
    std::string out;
    write_json(out, v, style, 0);
    return Value::safe_string(std::move(out));
  };
  f["trim"] = [](Runtime&, const Value& v, Args& a) -> Value {
    const Value* chars = find_arg(a, 0, "chars");
    if (chars != nullptr && !chars->is_none() && !chars->is_string()) throw TypeError("strip arg must be None or str");
    const std::string* set = chars != nullptr && chars->is_string() ? &chars->as_string() : nullptr;
    // Text uses the stripped() shortcut. Other values are converted first.
    if (v.is_string()) return stripped(v, true, true, set);
    return with_safety(text::strip(soft_str(v), true, true, set), v);
  };
  // Jinja2's checks and arithmetic on the host's values, so that odd arguments fail as there.
  f["truncate"] = [](Runtime&, const Value& v, Args& a) -> Value {
    Value length = arg(a, 0, "length", Value(255));
    bool killwords = bool_arg(a, 1, "killwords", false);
    Value end = arg(a, 2, "end", Value("..."));
    Value leeway = arg(a, 3, "leeway", Value::none());
    if (leeway.is_none()) leeway = Value(5);
    Value end_length(ops::length(end));
    // length must be at least len(end), so with the end "..." a length of 2 raises.
    if (!ops::compare(">=", length, end_length))
      throw AssertionError("expected length >= " + end_length.str() + ", got " + length.str());
    if (!ops::compare(">=", leeway, Value(0))) throw AssertionError("expected leeway >= 0, got " + leeway.str());
    // A text within length plus leeway is returned unchanged: at length 255 and leeway 5, a
    // 260-character text stays whole.
    if (ops::compare("<=", Value(ops::length(v)), ops::binary("+", length, leeway))) return v;
    // head is the first length - len(end) items.
    Value head = ops::slice(v, Value::none(), ops::binary("-", length, end_length), Value::none());
    if (!killwords) {
      if (!head.is_string()) throw AttributeError("'" + head.type_name() + "' object has no attribute 'rsplit'");
      // Without killwords, the cut goes back to the last space so no partial word remains. "hello
      // world foo" at length 11, leeway 0 keeps "hello wo", cuts it to "hello" and gives
      // "hello...".
      std::size_t space = head.as_string().rfind(' ');
      if (space != std::string::npos) head = with_safety(head.as_string().substr(0, space), head);
    }
    return ops::binary("+", head, end);
  };
  f["unique"] = [](Runtime& rt, const Value& v, Args& a) -> Value {
    bool case_sensitive = bool_arg(a, 0, "case_sensitive", false);
    Value attribute = arg(a, 1, "attribute", Value::none());
    std::vector<Value> path;
    if (!attribute.is_none()) path = attribute_path(attribute);
    std::unordered_set<std::string> seen;
    std::vector<Value> out;
    for (auto& item : to_items(v)) {
      Value key = lower_if_string(path.empty() ? item : get_path(rt, item, path, nullptr), case_sensitive);
      // Keys are compared by hash identity, so 1 and 1.0 count as one, and a list key raises as
      // unhashable. The first occurrence is kept, and the original item is emitted, not its
      // lowered key.
      if (seen.insert(hash_identity(key)).second) out.push_back(item);
    }
    return Value::list(std::move(out));
  };
  f["urlencode"] = [](Runtime&, const Value& v, Args&) -> Value {
    // A dict becomes key=value pairs joined by "&", each side quoted with no safe characters and
    // spaces written as "+". Any other value is quoted keeping "/".
    if (v.is_dict()) {
      std::string out;
      bool first = true;
      for (const auto& [k, val] : v.as_dict().entries) {
        if (!first) out += "&";
        first = false;
        // A space is first quoted to %20, then turned into "+", so "a b" gives "a+b".
        out += py_replace(url_quote(k.str(), ""), "%20", "+", -1) + "=" + py_replace(url_quote(val.str(), ""), "%20", "+", -1);
      }
      return Value(out);
    }
    return Value(url_quote(soft_str(v), "/"));
  };
  f["wordwrap"] = do_wordwrap;
  f["wordcount"] = [](Runtime&, const Value& v, Args&) -> Value {
    std::int64_t n = 0;
    bool in_word = false;
    // Counts runs of letters, digits and underscores: "it's 3-way" gives it, s, 3 and way, which
    // is 4.
    for (char32_t c : text::decode(soft_str(v))) {
      bool w = text::is_alpha(c) || text::is_digit(c) || c == '_';
      if (w && !in_word) ++n;
      in_word = w;
    }
    return Value(n);
  };
  f["xmlattr"] = [](Runtime&, const Value& v, Args& a) -> Value {
    bool autospace = bool_arg(a, 0, "autospace", true);
    require_items(v);
    std::string out;
    for (const auto& [k, val] : v.as_dict().entries) {
      // Attributes whose value is None or undefined are left out.
      if (val.is_none() || val.is_undefined()) continue;
      std::string key = k.str();
      for (char c : key)
        if (c == ' ' || c == '/' || c == '>' || c == '=' || c == '\t' || c == '\n')
          throw ValueError("Invalid character in attribute name: " + k.repr());
      if (!out.empty()) out += ' ';
      out += ops::escape_html(key) + "=\"" + ops::escape_html(val.str()) + "\"";
    }
    // The leading space lets the result follow a tag name directly.
    if (autospace && !out.empty()) out = " " + out;
    return Value::safe_string(out);
  };
}

bool is_number_kind(const Value& v) { return v.is_number(); }

void add_tests(Environment& env) {
  auto& t = env.tests;
  t["boolean"] = [](Runtime&, const Value& v, Args&) { return v.is_bool(); };
  t["callable"] = [](Runtime&, const Value& v, Args&) { return v.is_callable(); };
  // defined and undefined are DefinedTest objects rather than lambdas, so as_defined_test can
  // recognise them.
  t["defined"] = DefinedTest{false};
  t["undefined"] = DefinedTest{true};
  t["divisibleby"] = [](Runtime&, const Value& v, Args& a) {
    Value n = arg(a, 0, "num");
    // Uses the host's %, so a zero divisor raises that operation's error.
    return ops::binary("%", v, n) == Value(0);
  };
  t["eq"] = t["equalto"] = t["=="] = [](Runtime&, const Value& v, Args& a) { return v == arg(a, 0, "other"); };
  t["ne"] = t["!="] = [](Runtime&, const Value& v, Args& a) { return v != arg(a, 0, "other"); };
  t["lt"] = t["lessthan"] = t["<"] = [](Runtime&, const Value& v, Args& a) { return ops::compare("<", v, arg(a, 0, "other")); };
  t["le"] = t["<="] = [](Runtime&, const Value& v, Args& a) { return ops::compare("<=", v, arg(a, 0, "other")); };
  t["gt"] = t["greaterthan"] = t[">"] = [](Runtime&, const Value& v, Args& a) { return ops::compare(">", v, arg(a, 0, "other")); };
  t["ge"] = t[">="] = [](Runtime&, const Value& v, Args& a) { return ops::compare(">=", v, arg(a, 0, "other")); };
  t["escaped"] = [](Runtime&, const Value& v, Args&) { return v.is_safe() && v.is_string(); };
  t["even"] = [](Runtime&, const Value& v, Args&) { return ops::binary("%", v, Value(2)) == Value(0); };
  t["odd"] = [](Runtime&, const Value& v, Args&) { return ops::binary("%", v, Value(2)) == Value(1); };
  // Only real bools pass, so 0 is not false.
  t["false"] = [](Runtime&, const Value& v, Args&) { return v.is_bool() && !v.as_bool(); };
  t["true"] = [](Runtime&, const Value& v, Args&) { return v.is_bool() && v.as_bool(); };
  t["filter"] = [](Runtime& rt, const Value& v, Args&) {
    return v.is_string() && rt.environment().filters.count(v.as_string()) > 0;
  };
  t["test"] = [](Runtime& rt, const Value& v, Args&) {
    return v.is_string() && rt.environment().tests.count(v.as_string()) > 0;
  };
  t["float"] = [](Runtime&, const Value& v, Args&) { return v.is_float(); };
  // bool and float values are not integers here.
  t["integer"] = [](Runtime&, const Value& v, Args&) { return v.is_int() || v.is_bigint(); };
  t["in"] = [](Runtime&, const Value& v, Args& a) { return ops::contains(arg(a, 0, "seq"), v); };
  t["iterable"] = [](Runtime&, const Value& v, Args&) {
    return v.is_string() || v.is_sequence_kind() || v.is_dict() || v.is_undefined();
  };
  t["lower"] = [](Runtime&, const Value& v, Args&) {
    // Lowering leaves the text unchanged while uppering changes it, which needs at least one cased
    // character: "abc1" is lower, "123" is not.
    return v.is_string() && std::string(v.as_string()) == text::lower(v.as_string()) &&
           text::upper(v.as_string()) != v.as_string();
  };
  t["upper"] = [](Runtime&, const Value& v, Args&) {
    return v.is_string() && text::upper(v.as_string()) == v.as_string() && text::lower(v.as_string()) != v.as_string();
  };
  t["mapping"] = [](Runtime&, const Value& v, Args&) { return v.is_dict(); };
  t["none"] = [](Runtime&, const Value& v, Args&) { return v.is_none(); };
  t["number"] = [](Runtime&, const Value& v, Args&) { return is_number_kind(v); };
  // Identity, not equality.
  t["sameas"] = [](Runtime&, const Value& v, Args& a) { return v.identical(arg(a, 0, "other")); };
  // Text and dicts count as sequences.
  t["sequence"] = [](Runtime&, const Value& v, Args&) { return v.is_string() || v.is_sequence_kind() || v.is_dict(); };
  t["string"] = [](Runtime&, const Value& v, Args&) { return v.is_string(); };
}

Value make_range(Runtime& rt, Args& a) {
  std::int64_t start = 0, stop = 0, step = 1;
  auto as_int = [](const Value& v) -> std::int64_t {
    if (v.is_undefined()) v.fail_undefined();
    return index_value(v);
  };
  if (a.positional.size() == 1) {
    // One argument is the stop. Two or three are start, stop and an optional step.
    stop = as_int(a.positional[0]);
  } else if (a.positional.size() == 2 || a.positional.size() == 3) {
    start = as_int(a.positional[0]);
    stop = as_int(a.positional[1]);
    if (a.positional.size() == 3) step = as_int(a.positional[2]);
  } else {
    throw TypeError("range expected at least 1 argument, got " + std::to_string(a.positional.size()));
  }
  if (step == 0) throw ValueError("range() arg 3 must not be zero");
  // Unsigned: the span between two int64 may not fit in one, but always fits in a uint64.
  std::uint64_t count = 0;
  auto u = [](std::int64_t x) { return static_cast<std::uint64_t>(x); };
  // The count is the ceiling of (stop - start) / step, done unsigned. -5 to 5 by 3 gives (10 - 1)
  // / 3 + 1 = 4 items: -5, -2, 1, 4.
  if (step > 0 && start < stop) count = (u(stop) - u(start) - 1) / u(step) + 1;
  if (step < 0 && start > stop) count = (u(start) - u(stop) - 1) / (0 - u(step)) + 1;
  std::int64_t cap = rt.environment().options.max_range;
  // A negative cap counts as 0.
  if (count > static_cast<std::uint64_t>(std::max<std::int64_t>(cap, 0)))
    throw OverflowError("Range too big. The sandbox blocks ranges larger than MAX_RANGE (" + std::to_string(cap) + ").");
  std::vector<Value> items;
  items.reserve(static_cast<std::size_t>(count));
  // The unsigned arithmetic wraps, and casting back gives the signed value, which stays within the
  // range's span.
  for (std::uint64_t i = 0; i < count; ++i) items.emplace_back(static_cast<std::int64_t>(u(start) + i * u(step)));
  return Value::list(std::move(items));
}

const char* const kLipsumWords[] = {
    "lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit", "sed", "do", "eiusmod", "tempor",
    "incididunt", "ut", "labore", "et", "dolore", "magna", "aliqua", "enim", "ad", "minim", "veniam", "quis",
    "nostrud", "exercitation", "ullamco", "laboris", "nisi", "aliquip", "ex", "ea", "commodo", "consequat"};

void add_globals(Environment& env) {
  auto& g = env.globals;
  g["range"] = Value::function("range", make_range);
  g["dict"] = Value::function("dict", [](Runtime&, Args& a) {
    Value d = Value::dict();
    if (!a.positional.empty()) {
      const Value& src = a.positional[0];
      if (src.is_dict()) {
        // The budget is charged for every entry before the entries are copied.
        budget::charge(budget::times(src.as_dict().entries.size(), budget::entry_cost()));
        d.as_dict().entries = src.as_dict().entries;
      } else {
        for (const auto& pair : ops::iterate(src)) {
          auto kv = ops::iterate(pair);
          if (kv.size() != 2) throw ValueError("dictionary update sequence element has wrong length");
          d.as_dict().set(kv[0], kv[1]);
        }
      }
    }
    // Keywords are set last, so they override.
    for (const auto& [k, v] : a.keyword) d.as_dict().set(Value(k), v);
    return d;
  }, "type");
  g["namespace"] = Value::function("namespace", [](Runtime&, Args& a) {
    auto ns = std::make_shared<Namespace>();
    if (!a.positional.empty()) {
      if (!a.positional[0].is_dict()) throw TypeError("namespace() expects a mapping");
      // The namespace is filled from the mapping first, then from the keywords.
      for (const auto& [k, v] : a.positional[0].as_dict().entries) ns->attrs.as_dict().set(k, v);
    }
    for (const auto& [k, v] : a.keyword) ns->attrs.as_dict().set(Value(k), v);
    return Value::object(ns);
  }, "type");
  g["cycler"] = Value::function("cycler", [](Runtime&, Args& a) {
    if (a.positional.empty()) throw TemplateRuntimeError("at least one item has to be provided");
    // The cycler's items are the positional arguments.
    return Value::object(std::make_shared<Cycler>(a.positional));
  }, "type");
  g["joiner"] = Value::function("joiner", [](Runtime&, Args& a) {
    // The separator defaults to ", ".
    return Value::object(std::make_shared<Joiner>(arg(a, 0, "sep", Value(", ")).str()));
  }, "type");
  g["lipsum"] = Value::function("lipsum", [](Runtime&, Args& a) {
    // Deterministic filler text: paragraphs of words cycling through the classic list.
    std::int64_t n = index_arg(a, 0, "n", 5);
    bool html = bool_arg(a, 1, "html", true);
    std::int64_t min_words = index_arg(a, 2, "min", 20);
    std::int64_t max_words = index_arg(a, 3, "max", 100);
    // min must be below max, and the host's randrange message is used otherwise.
    if (min_words >= max_words)
      throw ValueError("empty range for randrange() (" + std::to_string(min_words) + ", " + std::to_string(max_words) +
                       ", " + std::to_string(max_words - min_words) + ")");
    // About eight bytes a word, with the markup around each paragraph.
    budget::check(budget::times(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)),
                                budget::times(static_cast<std::size_t>(std::max<std::int64_t>(min_words, 0)), 8) + 16));
    std::string out;
    std::size_t w = 0;
    for (std::int64_t p = 0; p < n; ++p) {
      std::string para;
      for (std::int64_t i = 0; i < min_words; ++i) {
        // w keeps counting across paragraphs, so the words carry on through the list. Each
        // paragraph has exactly min_words words.
        std::string word = kLipsumWords[w++ % (sizeof kLipsumWords / sizeof *kLipsumWords)];
        // The first word is capitalised by shifting its first letter by the ASCII case offset.
        // Every word in the list starts with a lowercase ASCII letter.
        if (i == 0) word[0] = static_cast<char>(word[0] - 32);
        if (i) para += ' ';
        para += word;
      }
      para += '.';
      // In HTML, paragraphs are wrapped in <p> and joined by a line break. In plain text they are
      // joined by a blank line.
      if (!out.empty()) out += html ? "\n" : "\n\n";
      out += html ? "<p>" + para + "</p>" : para;
    }
    return html ? Value::safe_string(out) : Value(out);
  });
}

// One argument is iterated, and several are compared directly. `default` is used only when there
// are no items. Ties keep the first item.
Value host_max_min(Runtime&, Args& a, bool want_max) {
  const char* name = want_max ? "max" : "min";
  std::vector<Value> items;
  if (a.positional.size() == 1) {
    items = ops::iterate(a.positional[0]);
  } else if (a.positional.size() > 1) {
    items = a.positional;
  } else {
    throw TypeError(std::string(name) + " expected at least 1 argument, got 0");
  }
  if (items.empty()) {
    for (const auto& [k, v] : a.keyword)
      if (k == "default") return v;
    throw ValueError(std::string(name) + "() arg is an empty sequence");
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < items.size(); ++i)
    if (want_max ? ops::less(items[best], items[i]) : ops::less(items[i], items[best])) best = i;
  return items[best];
}

}  // namespace

StringMap<Value> host_functions_table() {
  // Typed as the host types its built-ins: range, enumerate and zip are classes.
  StringMap<Value> g;
  g["range"] = Value::function("range", make_range, "type");
  g["len"] = Value::function("len", [](Runtime&, Args& a) -> Value {
    if (a.positional.size() != 1)
      throw TypeError("len() takes exactly one argument (" + std::to_string(a.positional.size()) + " given)");
    // len of an undefined value is 0.
    if (a.positional[0].is_undefined()) return Value(static_cast<std::int64_t>(0));
    return Value(ops::length(a.positional[0]));
  }, "builtin_function_or_method");
  g["enumerate"] = Value::function("enumerate", [](Runtime&, Args& a) -> Value {
    std::int64_t i = index_arg(a, 1, "start", 0);
    std::vector<Value> out;
    for (auto& item : ops::iterate(arg(a, 0, "iterable"))) out.push_back(Value::tuple({Value(i++), std::move(item)}));
    return Value::list(std::move(out));
  }, "type");
  g["zip"] = Value::function("zip", [](Runtime&, Args& a) -> Value {
    std::vector<std::vector<Value>> columns;
    // zip stops at the shortest input, and with no inputs it gives an empty list.
    std::size_t n = a.positional.empty() ? 0 : SIZE_MAX;
    for (const auto& p : a.positional) {
      columns.push_back(ops::iterate(p));
      n = std::min(n, columns.back().size());
    }
    std::vector<Value> out;
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<Value> row;
      // Each row becomes a tuple.
      for (auto& c : columns) row.push_back(c[i]);
      out.push_back(Value::tuple(std::move(row)));
    }
    return Value::list(std::move(out));
  }, "type");
  const std::string builtin = "builtin_function_or_method";
  g["max"] = Value::function("max", [](Runtime& rt, Args& a) { return host_max_min(rt, a, true); }, builtin);
  g["min"] = Value::function("min", [](Runtime& rt, Args& a) { return host_max_min(rt, a, false); }, builtin);
  g["sum"] = Value::function("sum", [](Runtime&, Args& a) -> Value {
    Value total = arg(a, 1, "start", Value(0));
    if (total.is_string()) throw TypeError("sum() can't sum strings [use ''.join(seq) instead]");
    for (const auto& item : ops::iterate(arg(a, 0, "iterable"))) total = ops::binary("+", total, item);
    return total;
  }, "builtin_function_or_method");
  g["abs"] = Value::function("abs", [](Runtime&, Args& a) { return ops::absolute(arg(a, 0, "x")); }, builtin);
  g["round"] = Value::function("round", [](Runtime&, Args& a) -> Value {
    // ndigits is optional, and an absent or None ndigits rounds to an int.
    return py_round(arg(a, 0, "number"), find_arg(a, 1, "ndigits"));
  }, "builtin_function_or_method");
  return g;
}

bool has_method(const Value& self, std::string_view name) {
  switch (self.kind()) {
    // Answers from the method tables for the receiver's kind. Any other kind has no methods.
    case Value::Kind::String: return in(kStrMethods, name);
    case Value::Kind::Dict: return in(kDictMethods, name);
    case Value::Kind::List: return in(kListMethods, name);
    case Value::Kind::Tuple: return in(kTupleMethods, name);
    default: return false;
  }
}

bool is_mutating_method(const Value& self, std::string_view name) {
  // Only dicts and lists have mutating methods.
  if (self.is_dict()) return in(kDictMutating, name);
  if (self.is_list()) return in(kListMutating, name);
  return false;
}

Value bound_method(const Value& self, std::string_view name) {
  // The bound method keeps the receiver and a copy of the name.
  return Value::object(std::make_shared<BoundMethod>(self, std::string(name)));
}

Value call_method(Runtime& rt, const Value& self, std::string_view name, Args& args) {
  // Text and dicts have their own dispatchers. Every other kind goes to list_method, tuples
  // included.
  switch (self.kind()) {
    case Value::Kind::String: return str_method(rt, self, name, args);
    case Value::Kind::Dict: return dict_method(rt, self, name, args);
    default: return list_method(rt, self, name, args);
  }
}

// Returns nullptr when the test is not a DefinedTest.
const DefinedTest* as_defined_test(const TestFunction& test) { return test.target<DefinedTest>(); }

// typeid compares the exact dynamic type, so only a Namespace object matches.
bool is_namespace(const Value& v) { return v.is_object() && typeid(v.as_object()) == typeid(Namespace); }

void install(Environment& env) {
  // Filters come first, then tests, then globals.
  add_filters(env);
  add_tests(env);
  add_globals(env);
}

}  // namespace jinja::builtins
