#pragma once
// Defines skill-related schemas for LM invokers: a skill (or one version of it) that a
// language-model provider stores, filled from the provider's reply.
//
//   Skill skill({.id = "skill_01", .provider = "anthropic", .skill_type = "custom"});
//   skill.metadata["created_at"] = "2026-01-01";   // never shared with another record

#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

// Represents a skill in the language model provider.
class Skill {
 public:
  struct Options {
    std::string id;
    std::optional<std::string> name;
    std::string provider;
    std::string skill_type;
    std::optional<std::string> version;
    Json metadata = Json::object();
  };

  Skill() = default;
  // Throws ValidationError when `metadata` is not a mapping.
  explicit Skill(Options options);

  std::string id;                    // as the provider's interface returns it
  std::optional<std::string> name;   // display name chosen by the user
  std::string provider;              // a provider identifier, such as a ModelProvider value
  std::string skill_type;            // as the provider reports it
  std::optional<std::string> version;
  Json metadata = Json::object();    // creation and update times and the like

  bool operator==(const Skill&) const = default;
  std::string to_string() const;
};

std::ostream& operator<<(std::ostream& out, const Skill& skill);

void to_json(Json& j, const Skill& skill);
// `id`, `provider` and `skill_type` are required; unknown keys are dropped.
void from_json(const Json& j, Skill& skill);

}  // namespace vorn_rizurodez::schema
