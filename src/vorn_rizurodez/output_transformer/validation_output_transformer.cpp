/*
 * Checks that a model output contains required item types, in one of two modes, and returns the
 * output unchanged when the check passes. Type sets reach the constructor either directly or
 * through from_json, which first turns a JSON array into a set. The constructor then rejects an
 * empty set. transform compares the set of item types present with the required set to decide
 * whether to throw MissingOutputItemError.
 */
#include "vorn_rizurodez/output_transformer/validation_output_transformer.hpp"

#include <algorithm>
#include <iterator>

#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::output_transformer {
namespace {

constexpr std::string_view kNeedsTypes =
    "`output_types` must be a non-empty set of strings. Provide a non-empty set of strings and retry.";

// The constructor runs this, so both construction paths refuse an empty set.
std::set<std::string> checked_types(std::set<std::string> output_types) {
  if (output_types.empty()) throw exceptions::RizurodezValueError(std::string(kNeedsTypes));
  return output_types;
}

// A configuration read from JSON holds an array: each element a text, none repeated.
std::set<std::string> types_from_json(const nlohmann::ordered_json& output_types) {
  // A non-array, a non-text element, or a repeated element each raise the same error. An empty
  // array passes here but is refused by checked_types when the object is built.
  if (!output_types.is_array()) throw exceptions::RizurodezValueError(std::string(kNeedsTypes));
  std::set<std::string> types;
  for (const auto& element : output_types) {
    // `insert(...).second` is false for a text already seen, which is how duplicates are caught.
    if (!element.is_string() || !types.insert(element.get<std::string>()).second) {
      throw exceptions::RizurodezValueError(std::string(kNeedsTypes));
    }
  }
  return types;
}

std::string joined(const std::set<std::string>& names) {  // a std::set iterates in code-point order
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

ValidationOutputTransformer::ValidationOutputTransformer(std::set<std::string> output_types, ValidationOutputMode mode)
    : IdentityOutputTransformer("ValidationOutputTransformer", nullptr),
      output_types(checked_types(std::move(output_types))),
      mode(mode) {}

ValidationOutputTransformer ValidationOutputTransformer::from_json(const nlohmann::ordered_json& output_types,
                                                                  std::string_view mode) {
  // The array is checked before the mode is converted, so a bad array is reported even when the
  // mode is also bad.
  auto types = types_from_json(output_types);  // checked before the mode
  return ValidationOutputTransformer(std::move(types), pystyle::enum_from_value<ValidationOutputMode>(mode));
}

schema::LMOutput ValidationOutputTransformer::transform(schema::LMOutput output) {
  std::set<std::string> present;
  // Repeated item types collapse into one entry.
  for (const auto& item : output.outputs) present.insert(std::string(item.type));
  std::set<std::string> missing;
  // Both ranges come from std::set and are already sorted, as set_difference requires.
  std::set_difference(output_types.begin(), output_types.end(), present.begin(), present.end(),
                      std::inserter(missing, missing.end()));
  // Example: required {"text", "tool_call"} with only text items gives missing {"tool_call"}. ALL
  // throws and names "tool_call"; ANY passes, because one required type is present.
  if (mode == ValidationOutputMode::ALL && !missing.empty()) {
    throw exceptions::MissingOutputItemError(
        {.message = "The model output is missing required item types: " + joined(missing) +
                    ". Retry the request, or adjust the prompt so the model returns them."});
  }
  if (mode == ValidationOutputMode::ANY && missing.size() == output_types.size()) {
    throw exceptions::MissingOutputItemError(
        {.message = "The model output has none of the required item types: " + joined(output_types) +
                    ". Retry the request, or adjust the prompt so the model returns at least one of them."});
  }
  return output;
}

}  // namespace vorn_rizurodez::output_transformer
