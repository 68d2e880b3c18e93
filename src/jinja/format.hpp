#pragma once
// The host's two ways of formatting text, as templates reach them: str.format with its
// format mini-language, and the printf-style `format % args` (and the `format` filter).
//
//   format::format_value(Value(3.14159), ">8.2f");        // "    3.14"
//   format::format_value(Value(1234567), ",");            // "1,234,567"
//   format::percent_format("%-5s|%05.1f", Value::tuple({Value("ab"), Value(2.25)}));  // "ab   |002.2"
//
// Results are the host's to the character; what the host refuses is refused with its error
// (ValueError for a malformed specifier, TypeError for a value of the wrong kind), never
// formatted some other way. Widths and precisions are checked against the render's memory
// budget before the text is built.

#include <string>
#include <string_view>

#include "jinja/value.hpp"

namespace jinja::format {

// The host's format(value, how): what `{:how}` of str.format makes of one value.
std::string format_value(const Value& value, std::string_view how);

// str.format as Jinja2's sandbox runs it: automatic, numbered and keyword fields, `.attr`
// and `[key]` read through the sandbox's rules (`rt`), conversions !s !r !a, and format
// formats (the text after a field's colon) with fields of their own nested one level deep.
// With `escape` (the format string is safe text), what each field makes is escaped unless
// it is safe text itself.
std::string format_string(Runtime& rt, std::string_view format, const Args& args, bool escape = false);

// str.format_map as the sandbox runs it: the same, with no arguments and the named fields
// looked up in `mapping` (a numbered or automatic field is an IndexError, a missing name a
// KeyError, as the host's formatter gives).
std::string format_string_map(Runtime& rt, std::string_view format, const Value& mapping, bool escape = false);

// The host's `format % args`: one value, a tuple of values, or a mapping for `%(key)s`.
std::string percent_format(std::string_view format, const Value& args);

// The host's ascii(): the repr with every character past ASCII escaped.
std::string ascii_repr(const Value& value);

}  // namespace jinja::format
