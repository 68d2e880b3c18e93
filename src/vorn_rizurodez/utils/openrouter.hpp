#pragma once
// OpenRouter's provider preference object from the loose forms callers give it.
//
//   build_openrouter_provider_config("openai");                        // {"order": ["openai"]}
//   build_openrouter_provider_config(std::vector<std::string>{"a", "b"});   // {"order": ["a", "b"]}
//   build_openrouter_provider_config(Json{{"allow_fallbacks", false}});     // the map itself
//   build_openrouter_provider_config(std::nullopt);                    // null

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn_rizurodez::utils {

// One provider name, an ordered list of names, or a complete preference map (any JSON).
using OpenRouterProviderArg = std::variant<std::string, std::vector<std::string>, nlohmann::ordered_json>;

// A name or a list becomes {"order": [...]}; any other value (a map, null, a number) comes
// back as it is. A JSON text or array counts as a name or a list. Never throws.
inline nlohmann::ordered_json build_openrouter_provider_config(const std::optional<OpenRouterProviderArg>& provider) {
  using Json = nlohmann::ordered_json;
  if (!provider) return nullptr;
  if (const auto* name = std::get_if<std::string>(&*provider)) return Json{{"order", Json::array({*name})}};
  if (const auto* names = std::get_if<std::vector<std::string>>(&*provider)) return Json{{"order", *names}};
  const Json& value = std::get<Json>(*provider);
  if (value.is_string()) return Json{{"order", Json::array({value})}};
  if (value.is_array()) return Json{{"order", value}};
  return value;
}

}  // namespace vorn_rizurodez::utils
