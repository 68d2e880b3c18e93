/*
 * Prints, writes and reads Thinking records; to_json always writes all four fields, and from_json
 * leaves absent ones empty.
 */
#include "vorn_rizurodez/schema/thinking.hpp"

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/schema/record_fields.hpp"

namespace vorn_rizurodez::schema {

std::string Thinking::to_string() const {
  return pystyle::ReprBuilder("Thinking")
      .field("id", id)
      .field("thinking", thinking)
      .field("type", type)
      .field("data", data)
      .str();
}

std::ostream& operator<<(std::ostream& out, const Thinking& thinking) { return out << thinking.to_string(); }

void to_json(Json& j, const Thinking& thinking) {
  j = Json{{"id", thinking.id}, {"thinking", thinking.thinking}, {"type", thinking.type}, {"data", thinking.data}};
}

void from_json(const Json& j, Thinking& thinking) {
  using namespace record_fields;
  require_object(j, "Thinking", "__root__");
  // Fields are read into a local copy and moved in only at the end, so a non-string field, null
  // included, throws and leaves `thinking` unchanged.
  Thinking read;
  auto text = [&](std::string_view field, std::string& target) {
    if (const Json* value = member(j, field)) target = to_text(*value, "Thinking", field);
  };
  text("id", read.id);
  text("thinking", read.thinking);
  text("type", read.type);
  text("data", read.data);
  thinking = std::move(read);
}

}  // namespace vorn_rizurodez::schema
