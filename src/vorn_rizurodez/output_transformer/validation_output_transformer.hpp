#pragma once
// Fails a model call whose output lacks required item types.
//
//   ValidationOutputTransformer all_of({"text", "structured"});                        // mode ALL
//   ValidationOutputTransformer any_of({"text", "tool_call"}, ValidationOutputMode::ANY);
//   output = all_of.transform(std::move(output));   // MissingOutputItemError when missing
//
// Validation only: a passing output comes back unchanged, and events pass unchanged.

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/output_transformer/identity_output_transformer.hpp"
#include "vorn_rizurodez/schema/enums.hpp"

namespace vorn_rizurodez::output_transformer {

using schema::ValidationOutputMode;

class ValidationOutputTransformer : public IdentityOutputTransformer {
 public:
  // Throws RizurodezValueError when `output_types` is empty.
  explicit ValidationOutputTransformer(std::set<std::string> output_types,
                                       ValidationOutputMode mode = ValidationOutputMode::ALL);
  // The configuration form: `output_types` a JSON array of distinct texts (RizurodezValueError
  // otherwise), `mode` "all" or "any" (std::invalid_argument otherwise).
  static ValidationOutputTransformer from_json(const nlohmann::ordered_json& output_types, std::string_view mode = "all");

  schema::LMOutput transform(schema::LMOutput output) override;

  std::set<std::string> output_types;
  ValidationOutputMode mode;
};

}  // namespace vorn_rizurodez::output_transformer
