#pragma once
// The default filters, tests and globals, and the methods of strings, lists and dicts.

#include <string_view>

#include "jinja/environment.hpp"
#include "jinja/text.hpp"

namespace jinja::builtins {

void install(Environment& env);

// The host's built-in functions (range capped as the sandbox caps it).
StringMap<Value> host_functions_table();

// True when `self` has a method `name` (str.strip, dict.items, list.append, ...).
bool has_method(const Value& self, std::string_view name);
// True for the methods that change a list or dict in place.
bool is_mutating_method(const Value& self, std::string_view name);
Value bound_method(const Value& self, std::string_view name);
// Calls the method `name` of a string, list, tuple or dict (one `has_method` accepts), as
// calling its bound method would.
Value call_method(Runtime& rt, const Value& self, std::string_view name, Args& args);

// The `defined` test (`undefined` when negated). The evaluator asks whether a test is
// this one to answer `x.key is defined` without building the message of a missing key.
struct DefinedTest {
  bool negated;
  bool operator()(Runtime&, const Value& v, Args&) const { return v.is_undefined() == negated; }
};
const DefinedTest* as_defined_test(const TestFunction& test);

// A namespace object, as `namespace(...)` makes it.
bool is_namespace(const Value& v);

// JSON text of a value in the given style (the `tojson` forms).
void write_json(std::string& out, const Value& v, const text::JsonStyle& style, int level = 0);
// Sets the indentation of `style` from an `indent` argument, as the host's JSON writer reads it.
void apply_json_indent(text::JsonStyle& style, const Value* indent);

}  // namespace jinja::builtins
