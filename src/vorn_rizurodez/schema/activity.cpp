/*
 * Builds, dumps and reads back Activity records. The constructor rejects details that are not a
 * map or that hold "type", so to_json and to_string can put the type first and then each detail in
 * its stored order. from_json splits an incoming map into its "type" text and the remaining
 * entries and goes through that same constructor.
 */
#include "vorn_rizurodez/schema/activity.hpp"

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/schema/record_fields.hpp"

namespace vorn_rizurodez::schema {

namespace {
constexpr std::string_view kActivityRecord = "Activity";
}  // namespace

Activity::Activity(std::string type_, Json details_) : type(std::move(type_)), details(std::move(details_)) {
  record_fields::require_object(details, kActivityRecord, "__root__");
  if (details.contains("type")) throw ValidationError(kActivityRecord, "type", "Field given both as the type and as a detail");
}

Json Activity::to_json() const {
  Json j = Json::object();
  j["type"] = type;
  for (const auto& [name, value] : details.items()) {
    // details is a public field and can gain a "type" entry after construction; skipping it keeps
    // the record's own type in the dump.
    if (name != "type") j[name] = value;
  }
  return j;
}

std::string Activity::to_string() const {
  pystyle::ReprBuilder text(kActivityRecord);
  text.field("type", type);
  for (const auto& [name, value] : details.items()) {
    if (name != "type") text.field(name, value);
  }
  return text.str();
}

std::ostream& operator<<(std::ostream& out, const Activity& activity) { return out << activity.to_string(); }

void from_json(const Json& j, Activity& activity) {
  record_fields::require_object(j, kActivityRecord, "__root__");
  std::string type;
  if (const Json* value = record_fields::member(j, "type")) type = record_fields::to_text(*value, kActivityRecord, "type");
  Json details = j;
  // Removing "type" before construction is needed, since the constructor throws when details still
  // holds it.
  details.erase("type");
  activity = Activity(std::move(type), std::move(details));
}

}  // namespace vorn_rizurodez::schema
