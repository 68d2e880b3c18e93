/*
 * Builds, checks, prints and converts the two optional token limits of a ContextWindow. The
 * constructor rejects a negative limit. from_json reads each field through optional_int and then
 * goes through that same constructor, so parsed records get the same check. to_json writes an
 * unset limit as null, so a round trip keeps it unset.
 */
#include "vorn_rizurodez/schema/context_window.hpp"

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/schema/record_fields.hpp"

namespace vorn_rizurodez::schema {

namespace {
constexpr std::string_view kContextWindowRecord = "ContextWindow";

// A missing key and an explicit null both mean "unset". Any other value goes to to_int, which
// reports a failure against this record and field name.
std::optional<std::int64_t> optional_int(const Json& j, std::string_view field) {
  const Json* value = record_fields::member(j, field);
  if (!value || value->is_null()) return std::nullopt;
  return record_fields::to_int(*value, kContextWindowRecord, field);
}
}  // namespace

ContextWindow::ContextWindow(const Options& options)
    : max_input_tokens(options.max_input_tokens), max_output_tokens(options.max_output_tokens) {
  if (max_input_tokens) record_fields::check_at_least(*max_input_tokens, 0, kContextWindowRecord, "max_input_tokens");
  if (max_output_tokens) record_fields::check_at_least(*max_output_tokens, 0, kContextWindowRecord, "max_output_tokens");
}

std::string ContextWindow::to_string() const {
  return pystyle::ReprBuilder(kContextWindowRecord)
      .field("max_input_tokens", max_input_tokens)
      .field("max_output_tokens", max_output_tokens)
      .str();
}

std::ostream& operator<<(std::ostream& out, const ContextWindow& window) { return out << window.to_string(); }

void to_json(Json& j, const ContextWindow& window) {
  j = Json::object();
  // An unset limit is written as an explicit null rather than left out, so the output always has
  // both keys.
  j["max_input_tokens"] = window.max_input_tokens ? Json(*window.max_input_tokens) : Json(nullptr);
  j["max_output_tokens"] = window.max_output_tokens ? Json(*window.max_output_tokens) : Json(nullptr);
}

void from_json(const Json& j, ContextWindow& window) {
  // "__root__" is the field name used when the whole value is not an object, as opposed to one bad
  // field.
  record_fields::require_object(j, kContextWindowRecord, "__root__");
  window = ContextWindow(
      {.max_input_tokens = optional_int(j, "max_input_tokens"), .max_output_tokens = optional_int(j, "max_output_tokens")});
}

}  // namespace vorn_rizurodez::schema
