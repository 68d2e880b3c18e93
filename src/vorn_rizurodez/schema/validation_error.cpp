/*
 * Builds a ValidationError's message in three lines: record, field, and the problem indented.
 */
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::schema {

namespace {
std::string describe(std::string_view record, std::string_view field, std::string_view problem) {
  std::string text = "1 validation error for ";
  text += record;
  text += '\n';
  text += field;
  text += "\n  ";
  text += problem;
  return text;
}
}  // namespace

// Passes the message and a record/field/problem mapping to BaseError, and keeps the record and
// field for the accessors.
ValidationError::ValidationError(std::string_view record, std::string_view field, std::string_view problem)
    : BaseError(describe(record, field, problem), {{"record", record}, {"field", field}, {"problem", problem}}),
      record_(record),
      field_(field) {}

}  // namespace vorn_rizurodez::schema
