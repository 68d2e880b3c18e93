#pragma once
// Checks that a JSON-schema mapping is itself a well-formed schema of the 2020-12 draft,
// and that a structured output parsed from a reply has the form a response schema gives.
//
//   if (auto problem = check_json_schema(schema)) throw RizurodezValueError("Invalid response schema: " + *problem);
//   output.add_structured(extract_structured_output(parsed));   // a mapping, or RizurodezTypeError
//
// The check walks every subschema the draft defines (properties, items, prefixItems,
// combinators, conditionals, definitions, dependent schemas, ...) and tests each
// keyword's value against the form the draft's meta-schema gives it: the type names,
// non-negative integers, unique string arrays, schema-or-boolean positions, regular
// expressions where the draft asks for them. The first problem found is returned as text
// that names its location ("at /properties/age: ..."); a sound schema gives none.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn_rizurodez::lm_invoker {

std::optional<std::string> check_json_schema(const nlohmann::ordered_json& schema);

// The structured output as given when it is a mapping; otherwise RizurodezTypeError naming
// the host type it is ("Expected structured_output to be a dictionary, got <class 'list'>. ...").
nlohmann::ordered_json extract_structured_output(nlohmann::ordered_json structured_output);

}  // namespace vorn_rizurodez::lm_invoker
