#pragma once
// Naming output transformers: a type string, a JSON object whose "type" names the type and
// whose other entries are the constructor's arguments, or a configuration record.
//
//   auto json = OutputTransformerConfig::from_config("json");
//   auto filter = OutputTransformerConfig::from_config(Json{{"type", "event_filter"}, {"event_types", {"response"}}});
//   auto check = OutputTransformerConfig::validation({"text"}, ValidationOutputMode::ANY);
//   std::unique_ptr<BaseOutputTransformer> transformer = filter.build();   // new each call
//
// Arguments by type: identity, json, think_tag take `event_emitter` (an emitter object, or
// null); event_filter takes `event_types` (array of texts, required); validation takes
// `output_types` (array of distinct texts, required) and `mode` ("all" or "any").

#include <array>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/output_transformer/output_transformer.hpp"
#include "vorn_rizurodez/schema/enums.hpp"

namespace vorn_rizurodez::output_transformer {

using Json = nlohmann::ordered_json;
using schema::OutputTransformerType;
using schema::ValidationOutputMode;

// Defines valid keys in output transformer config.
struct Key {
  Key() = delete;
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view EVENT_TYPES = "event_types";
  static constexpr std::string_view OUTPUT_TYPES = "output_types";
  static constexpr std::string_view MODE = "mode";
  static constexpr std::string_view EVENT_EMITTER = "event_emitter";
};

// One keyword argument of a transformer: a JSON value, or a live event emitter.
using OutputTransformerArgument = std::variant<Json, std::shared_ptr<vorn_core::EventEmitter>>;
// Keyword arguments in the order given.
using OutputTransformerKwargs = std::vector<std::pair<std::string, OutputTransformerArgument>>;

// Makes a transformer from its keyword arguments; throws std::invalid_argument for an
// argument the class does not take or a missing required one.
using OutputTransformerFactory = std::unique_ptr<BaseOutputTransformer> (*)(const OutputTransformerKwargs& kwargs);

extern const std::array<std::pair<OutputTransformerType, OutputTransformerFactory>, 5> OUTPUT_TRANSFORMER_TYPE_MAP;

struct OutputTransformerConfig;

// What callers may give for one output transformer.
using OutputTransformer = std::variant<std::string, Json, OutputTransformerConfig>;

// Defines the output transformer config schema.
struct OutputTransformerConfig {
  OutputTransformerType type;
  OutputTransformerKwargs kwargs;

  static OutputTransformerConfig identity() { return {OutputTransformerType::IDENTITY}; }
  static OutputTransformerConfig json() { return {OutputTransformerType::JSON}; }
  static OutputTransformerConfig think_tag() { return {OutputTransformerType::THINK_TAG}; }
  static OutputTransformerConfig event_filter(const std::vector<std::string>& event_types);
  static OutputTransformerConfig validation(const std::set<std::string>& output_types,
                                            ValidationOutputMode mode = ValidationOutputMode::ALL);

  // A record from any accepted form; a record comes back as it is. Throws
  // RizurodezValueError when a map has no "type", vorn_core::ValueError for a type that is
  // no OutputTransformerType value, std::invalid_argument for a map that is no JSON object.
  static OutputTransformerConfig from_config(const OutputTransformer& config);
  static OutputTransformerConfig from_config(const char* type) { return from_config(OutputTransformer(std::string(type))); }

  // A new transformer of this type, built with `kwargs` and nothing else.
  std::unique_ptr<BaseOutputTransformer> build() const;
};

// "Invalid output transformer type: <repr>. Valid options: {...}. Use one of the valid options and retry."
std::string invalid_output_transformer_type_message(std::string_view type_repr);

}  // namespace vorn_rizurodez::output_transformer
