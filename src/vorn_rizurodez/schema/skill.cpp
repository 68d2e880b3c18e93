/*
 * Builds, prints and reads Skill records. from_json gathers and checks every field into Options
 * before it assigns, so a failed read leaves the target Skill untouched.
 */
#include "vorn_rizurodez/schema/skill.hpp"

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/schema/record_fields.hpp"

namespace vorn_rizurodez::schema {

namespace {
constexpr std::string_view kSkillRecord = "Skill";

// Absent and null both give nullopt; any other non-string value throws ValidationError naming the
// field.
std::optional<std::string> optional_text(const Json& j, std::string_view field) {
  const Json* value = record_fields::member(j, field);
  if (!value || value->is_null()) return std::nullopt;
  return record_fields::to_text(*value, kSkillRecord, field);
}
}  // namespace

Skill::Skill(Options options)
    : id(std::move(options.id)),
      name(std::move(options.name)),
      provider(std::move(options.provider)),
      skill_type(std::move(options.skill_type)),
      version(std::move(options.version)),
      metadata(std::move(options.metadata)) {
  // Only metadata is checked here; an empty id, provider or skill_type passes.
  record_fields::require_object(metadata, kSkillRecord, "metadata");
}

std::string Skill::to_string() const {
  return pystyle::ReprBuilder(kSkillRecord)
      .field("id", id)
      .field("name", name)
      .field("provider", provider)
      .field("skill_type", skill_type)
      .field("version", version)
      .field("metadata", metadata)
      .str();
}

std::ostream& operator<<(std::ostream& out, const Skill& skill) { return out << skill.to_string(); }

void to_json(Json& j, const Skill& skill) {
  j = Json::object();
  j["id"] = skill.id;
  // Absent optional fields are written as null, which optional_text reads back as nullopt, so
  // to_json output reads back equal.
  j["name"] = skill.name ? Json(*skill.name) : Json(nullptr);
  j["provider"] = skill.provider;
  j["skill_type"] = skill.skill_type;
  j["version"] = skill.version ? Json(*skill.version) : Json(nullptr);
  j["metadata"] = skill.metadata;
}

void from_json(const Json& j, Skill& skill) {
  using namespace record_fields;
  require_object(j, kSkillRecord, "__root__");
  Skill::Options options{.id = to_text(require(j, kSkillRecord, "id"), kSkillRecord, "id"),
                         .name = optional_text(j, "name"),
                         .provider = to_text(require(j, kSkillRecord, "provider"), kSkillRecord, "provider"),
                         .skill_type = to_text(require(j, kSkillRecord, "skill_type"), kSkillRecord, "skill_type"),
                         .version = optional_text(j, "version")};
  // Metadata is copied as it stands and checked by the constructor, so a non-object value throws
  // ValidationError for metadata; absent metadata keeps the empty-object default.
  if (const Json* metadata = member(j, "metadata")) options.metadata = *metadata;
  skill = Skill(std::move(options));
}

}  // namespace vorn_rizurodez::schema
