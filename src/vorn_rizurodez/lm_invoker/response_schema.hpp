#pragma once
// Checks that a JSON-schema mapping is itself a well-formed schema of the 2020-12 draft.
//
//   if (auto problem = check_json_schema(schema)) throw RizurodezValueError("Invalid response schema: " + *problem);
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

}  // namespace vorn_rizurodez::lm_invoker
