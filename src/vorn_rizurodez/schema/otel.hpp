#pragma once
// Provider names recorded in a model call's span attribute "gen_ai.provider.name".
//
//   otel_provider_name(ModelProvider::XAI);        // "x_ai"
//   otel_provider_name(ModelProvider::ANTHROPIC);  // "anthropic": no entry, own value
//
// The Google invokers pick GOOGLE_VERTEXAI or GOOGLE_GENAI themselves, by how their client
// is configured, so neither is in the mapping.

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "vorn_rizurodez/schema/model_provider.hpp"

namespace vorn_rizurodez::schema {

// OpenTelemetry GenAI specific provider names.
struct OTelProvider {
  static constexpr std::string_view AZURE_OPENAI = "azure.ai.openai";
  static constexpr std::string_view BEDROCK = "aws.bedrock";
  static constexpr std::string_view GOOGLE_GENAI = "gcp.gen_ai";
  static constexpr std::string_view GOOGLE_VERTEXAI = "gcp.vertex_ai";
  static constexpr std::string_view XAI = "x_ai";
};

// Keyed by provider value; a ModelProvider finds its entry through `otel_mapping_find`.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> OTEL_PROVIDER_MAPPING = {{
    {"azure-openai", OTelProvider::AZURE_OPENAI},
    {"bedrock", OTelProvider::BEDROCK},
    {"openai-chat-completions", "openai"},  // the OPENAI provider value, not a convention name
    {"xai", OTelProvider::XAI},
}};

constexpr std::optional<std::string_view> otel_mapping_find(std::string_view provider_value) {
  for (const auto& [key, name] : OTEL_PROVIDER_MAPPING) {
    if (key == provider_value) return name;
  }
  return std::nullopt;
}
constexpr std::optional<std::string_view> otel_mapping_find(ModelProvider provider) {
  return otel_mapping_find(to_string(provider));
}

// The name an invoker records unless its class says otherwise: the mapping's entry, else
// the provider's own value.
constexpr std::string_view otel_provider_name(ModelProvider provider) {
  return otel_mapping_find(provider).value_or(to_string(provider));
}

}  // namespace vorn_rizurodez::schema
