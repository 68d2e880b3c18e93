#pragma once
// The host's operators on values: arithmetic, comparison, membership, indexing, slicing.

#include <optional>
#include <string>
#include <string_view>

#include "jinja/value.hpp"

namespace jinja::ops {

Value binary(std::string_view op, const Value& a, const Value& b);
// `a` followed by `b`, checked against the render's memory budget before it is built.
std::string joined_text(const std::string& a, const std::string& b);
Value negate(const Value& a);
Value positive(const Value& a);
Value absolute(const Value& a);  // the host's abs()
// Order of two numbers of any kinds, exactly (an int and a float are not compared by
// converting the int): -1, 0 or 1, and 2 when a NaN makes them unordered.
int compare_numbers(const Value& a, const Value& b);
bool compare(std::string_view op, const Value& a, const Value& b);
// Strict order of the host's `<`; raises TypeError for unorderable operands.
bool less(const Value& a, const Value& b);
bool contains(const Value& container, const Value& item);
// Index into a string, list or tuple with the host's negative indexing; nullopt when out of range.
std::optional<Value> index(const Value& seq, std::int64_t i);
Value slice(const Value& seq, const Value& start, const Value& stop, const Value& step);
// Items a `for` loop, `list` or `join` sees: list/tuple items, dict keys, string characters.
std::vector<Value> iterate(const Value& v);
std::int64_t length(const Value& v);  // TypeError when the value has no length
std::string escape_html(std::string_view s);
std::string object_type_repr(const Value& v);

}  // namespace jinja::ops
