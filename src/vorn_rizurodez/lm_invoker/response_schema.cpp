/*
 * Checks that a JSON schema is well formed, guards that a structured output is a mapping, and
 * rewrites a schema's top-level properties into a strict form. The check is a recursive walk by
 * `Checker`, which dispatches each keyword to the test of its value's form and builds a
 * JSON-pointer location as it descends. Only the first problem is kept, and once it is set every
 * later step returns at once, so the reported problem is the first in key order. Unknown keywords
 * are accepted without inspection.
 */
#include "vorn_rizurodez/lm_invoker/response_schema.hpp"

#include <array>
#include <set>
#include <string_view>

#include "pystyle/regex.hpp"
#include "pystyle/repr.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"

namespace vorn_rizurodez::lm_invoker {

namespace {

using Json = nlohmann::ordered_json;

// These are the only names accepted under "type", whether given alone or in an array.
constexpr std::array<std::string_view, 7> kTypeNames{"array", "boolean", "integer", "null",
                                                     "number", "object",  "string"};
// Keywords whose value is one schema.
constexpr std::array<std::string_view, 10> kSchemaKeywords{
    "additionalProperties", "items", "contains", "propertyNames", "not", "if", "then", "else",
    "unevaluatedItems",     "unevaluatedProperties"};
// Keywords whose value is a non-empty array of schemas.
constexpr std::array<std::string_view, 4> kSchemaArrayKeywords{"allOf", "anyOf", "oneOf", "prefixItems"};
// Keywords whose value maps names to schemas.
constexpr std::array<std::string_view, 5> kSchemaMapKeywords{"properties", "patternProperties", "$defs",
                                                             "definitions", "dependentSchemas"};
// These must be whole and non-negative. A float such as 3.0 passes; 2.5 and -1 fail.
constexpr std::array<std::string_view, 8> kCountKeywords{"maxLength", "minLength", "maxItems",      "minItems",
                                                         "maxContains", "minContains", "maxProperties", "minProperties"};
constexpr std::array<std::string_view, 4> kNumberKeywords{"maximum", "minimum", "exclusiveMaximum", "exclusiveMinimum"};
constexpr std::array<std::string_view, 6> kStringKeywords{"$id", "$anchor", "$ref", "$comment", "title", "description"};

// Escapes a key as a JSON-pointer token, one character at a time, so an input "~1" becomes "~01"
// and is not misread. For example, "a/b~c" becomes "a~1b~0c".
std::string escape_pointer(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// The recursion shares one `problem`. `fail` never overwrites it, and `check` stops as soon as it
// is set.
class Checker {
 public:
  std::optional<std::string> problem;

  void check(const Json& schema, const std::string& where) {
    if (problem) return;
    // true and false are whole schemas in their own right, and nothing below them is walked.
    if (schema.is_boolean()) return;
    if (!schema.is_object()) return fail(where, pystyle::repr(schema) + " is not of type 'object', 'boolean'");
    for (const auto& [key, value] : schema.items()) {
      // A keyword handled in an earlier iteration may have recorded a problem in a nested call, so
      // the walk stops here instead of visiting the remaining keys.
      if (problem) return;
      std::string at = where + "/" + escape_pointer(key);
      if (key == "type") {
        check_type(value, at);
      } else if (is_one_of(key, kSchemaKeywords)) {
        check(value, at);
      } else if (is_one_of(key, kSchemaArrayKeywords)) {
        // An empty array fails; "allOf": [] reports "at /allOf: [] is not a non-empty array".
        if (!value.is_array() || value.empty()) return fail(at, pystyle::repr(value) + " is not a non-empty array");
        for (std::size_t i = 0; i < value.size(); ++i) check(value[i], at + "/" + std::to_string(i));
      } else if (is_one_of(key, kSchemaMapKeywords)) {
        if (!value.is_object()) return fail(at, pystyle::repr(value) + " is not of type 'object'");
        for (const auto& [name, sub] : value.items()) {
          // Under "patternProperties" each name must compile as a regular expression before its
          // subschema is walked.
          if (key == "patternProperties" && !is_regex(name)) {
            return fail(at, pystyle::repr(name) + " is not a 'regex'");
          }
          check(sub, at + "/" + escape_pointer(name));
        }
      } else if (key == "required") {
        check_unique_strings(value, at);
      } else if (key == "dependentRequired") {
        if (!value.is_object()) return fail(at, pystyle::repr(value) + " is not of type 'object'");
        for (const auto& [name, list] : value.items()) check_unique_strings(list, at + "/" + escape_pointer(name));
      } else if (key == "enum") {
        // Any array passes, including an empty one, and its items are not inspected.
        if (!value.is_array()) return fail(at, pystyle::repr(value) + " is not of type 'array'");
      } else if (is_one_of(key, kCountKeywords)) {
        if (!is_whole(value) || value.get<double>() < 0) {
          return fail(at, pystyle::repr(value) + " is not a non-negative integer");
        }
      } else if (is_one_of(key, kNumberKeywords)) {
        if (!value.is_number()) return fail(at, pystyle::repr(value) + " is not of type 'number'");
      } else if (key == "multipleOf") {
        // Zero and negative values fail, so "multipleOf": 0 is refused.
        if (!value.is_number() || value.get<double>() <= 0) {
          return fail(at, pystyle::repr(value) + " is not a number greater than 0");
        }
      } else if (key == "uniqueItems" || key == "readOnly" || key == "writeOnly" || key == "deprecated") {
        if (!value.is_boolean()) return fail(at, pystyle::repr(value) + " is not of type 'boolean'");
      } else if (key == "pattern") {
        if (!value.is_string()) return fail(at, pystyle::repr(value) + " is not of type 'string'");
        if (!is_regex(value.get<std::string>())) return fail(at, pystyle::repr(value) + " is not a 'regex'");
      } else if (is_one_of(key, kStringKeywords) || key == "format") {
        if (!value.is_string()) return fail(at, pystyle::repr(value) + " is not of type 'string'");
      }
      // Any other key is an annotation the draft leaves open.
    }
  }

 private:
  template <std::size_t N>
  static bool is_one_of(std::string_view key, const std::array<std::string_view, N>& names) {
    for (auto name : names) {
      if (name == key) return true;
    }
    return false;
  }

  // A float counts as whole when truncating it changes nothing: 3.0 becomes 3 and compares equal,
  // while 3.5 becomes 3 and does not.
  static bool is_whole(const Json& value) {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    double number = value.get<double>();
    return number == static_cast<double>(static_cast<long long>(number));
  }

  // Any exception thrown while compiling counts as "not a regex".
  static bool is_regex(const std::string& pattern) {
    try {
      pystyle::Regex compiled(pattern);
      return true;
    } catch (...) {
      return false;
    }
  }

  // At the root the location is empty and the text stands alone. For example, the schema 5 gives
  // "5 is not of type 'object', 'boolean'".
  void fail(const std::string& where, std::string text) {
    if (!problem) problem = where.empty() ? std::move(text) : "at " + where + ": " + std::move(text);
  }

  // The value is either one known name or an array of distinct known names. An empty array passes
  // because the loop never runs, while ["string", "string"] reports non-unique elements.
  void check_type(const Json& value, const std::string& at) {
    auto known = [](const Json& name) { return name.is_string() && is_one_of(name.get<std::string>(), kTypeNames); };
    if (value.is_string()) {
      if (!known(value)) fail(at, pystyle::repr(value) + " is not valid under any of the given schemas");
      return;
    }
    if (!value.is_array()) return fail(at, pystyle::repr(value) + " is not valid under any of the given schemas");
    std::set<std::string> seen;
    for (const auto& name : value) {
      if (!known(name)) return fail(at, pystyle::repr(value) + " is not valid under any of the given schemas");
      if (!seen.insert(name.get<std::string>()).second) return fail(at, pystyle::repr(value) + " has non-unique elements");
    }
  }

  // Shared by "required" and each list of "dependentRequired". An empty array passes, and ["a",
  // "a"] fails as non-unique.
  void check_unique_strings(const Json& value, const std::string& at) {
    if (!value.is_array()) return fail(at, pystyle::repr(value) + " is not of type 'array'");
    std::set<std::string> seen;
    for (const auto& item : value) {
      if (!item.is_string()) return fail(at, pystyle::repr(item) + " is not of type 'string'");
      if (!seen.insert(item.get<std::string>()).second) return fail(at, pystyle::repr(value) + " has non-unique elements");
    }
  }
};

}  // namespace

// An empty result means no problem was found.
std::optional<std::string> check_json_schema(const Json& schema) {
  Checker checker;
  checker.check(schema, "");
  return checker.problem;
}

// The value comes back unchanged when it is an object. Any number that is not a float is named as
// int in the message.
Json extract_structured_output(Json structured_output) {
  if (!structured_output.is_object()) {
    throw exceptions::RizurodezTypeError("Expected structured_output to be a dictionary, got " +
                                         std::string(structured_output.is_array()           ? "<class 'list'>"
                                                     : structured_output.is_string()        ? "<class 'str'>"
                                                     : structured_output.is_null()          ? "<class 'NoneType'>"
                                                     : structured_output.is_boolean()       ? "<class 'bool'>"
                                                     : structured_output.is_number_float()  ? "<class 'float'>"
                                                                                            : "<class 'int'>") +
                                         ". Return a dictionary as the structured output and retry.");
  }
  return structured_output;
}

// Every top-level property name goes into "required" in property order, replacing any earlier
// list. Null members are removed from "anyOf", and a single remaining object member is merged into
// the property, overwriting same-named keys. "default" is dropped and extra properties are
// forbidden. For example, {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null}
// becomes {"type": "string"}. Nested schemas stay as given.
Json BaseLMInvoker::_handle_json_schema_optional_field(Json schema) {
  // Such a schema comes back untouched, with no "required" or "additionalProperties" added.
  if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object()) return schema;
  Json required = Json::array();
  for (auto& [name, property] : schema["properties"].items()) {
    required.push_back(name);
    // A non-object property, such as true, is still listed as required but is otherwise left
    // alone.
    if (!property.is_object()) continue;
    if (property.contains("anyOf") && property["anyOf"].is_array()) {
      Json kept = Json::array();
      for (const auto& member : property["anyOf"]) {
        if (!(member.is_object() && member.value("type", Json()) == "null")) kept.push_back(member);
      }
      // If every member was a null type, `kept` is empty and "anyOf" becomes [].
      if (kept.size() == 1 && kept[0].is_object()) {
        property.erase("anyOf");
        for (const auto& [key, value] : kept[0].items()) property[key] = value;
      } else {
        property["anyOf"] = std::move(kept);
      }
    }
    // "default" is removed whether or not the property had "anyOf".
    property.erase("default");
  }
  schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

}  // namespace vorn_rizurodez::lm_invoker
