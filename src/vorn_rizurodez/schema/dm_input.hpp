#pragma once
// Typed questions about a state for a decision model, and the validated request of one
// decision call.
//
//   auto relevant = DMQuestion::noul("Is the ticket urgent?",
//                                    DMCriteriaMapping{{"true", "It blocks a customer."}, {"false", std::nullopt}});
//   auto team = DMQuestion::choice("Which team owns it?", {{"billing", "Invoices"}, {"platform", std::nullopt}});
//   auto severity = DMQuestion::score("How severe is it?", {"cosmetic", "degraded", "outage"});
//   DMQuestions questions{{"urgent", relevant}, {"team", team}, {"severity", severity}};
//   DMInput input({.state = DMValue::Mapping{{"ticket", "Checkout fails"}}, .questions = questions});
//
// `DMContent` is text, an attachment, or a mapping or sequence of decision values; none,
// booleans and numbers are decision values only inside a mapping or a sequence. The
// records are strict: reading JSON refuses unknown keys and converts no value, and a
// content of the wrong kind is a ValidationError. The criteria rule of a question (what
// its kind needs of `criteria`) raises RizurodezValueError.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/schema/enums.hpp"
#include "vorn_rizurodez/schema/type_alias.hpp"

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

// The content of decision states, instructions and criteria.
using DMContent = DMValue;

// ValidationError (naming `record` and `field`) unless `content` is text, an attachment, a
// mapping or a sequence.
void check_dm_content(const DMContent& content, std::string_view record, std::string_view field);

// Criteria of a noul question ("true"/"false" to a description or none) or of a choice
// question (label to a description or none), in the caller's order.
using DMCriteriaMapping = std::vector<std::pair<std::string, std::optional<DMContent>>>;
// The rubric of a score question, one entry per score level, in order.
using DMCriteriaSequence = std::vector<DMContent>;
using DMCriteria = std::variant<DMCriteriaMapping, DMCriteriaSequence>;

// A typed decision model question with convenience constructors.
class DMQuestion {
 public:
  struct Options {
    DMQuestionType type = DMQuestionType::NOUL;
    DMContent instructions;
    std::optional<DMCriteria> criteria;
  };

  // Checks the field kinds (ValidationError), then the criteria rule (RizurodezValueError).
  explicit DMQuestion(Options options);

  static DMQuestion noul(DMContent instructions, std::optional<DMCriteriaMapping> criteria = std::nullopt);
  static DMQuestion choice(DMContent instructions, DMCriteriaMapping criteria);
  static DMQuestion score(DMContent instructions, DMCriteriaSequence criteria);
  // From JSON, strictly (see below).
  static DMQuestion model_validate(const Json& j);

  // The criteria rule: a noul question's criteria, when given, are keyed by "true" and
  // "false" only; a choice question needs a non-empty mapping, a score question a
  // non-empty sequence. Returns the record.
  const DMQuestion& validate_criteria() const;

  DMQuestionType type;
  DMContent instructions;
  std::optional<DMCriteria> criteria;
};

// Questions by name, in the caller's order.
using DMQuestions = std::vector<std::pair<std::string, DMQuestion>>;

// A validated decision model request and its invocation configuration.
class DMInput {
 public:
  struct Options {
    DMContent state;
    DMQuestions questions;
    std::optional<Json> hyperparameters;
    std::optional<Json> trace_attributes;
  };

  // ValidationError for a state of the wrong kind or hyperparameters or trace attributes
  // that are not mappings; RizurodezValueError for two questions of one name. An empty set
  // of questions is a valid record (the invoker refuses it before building one).
  explicit DMInput(Options options);
  static DMInput model_validate(const Json& j);

  DMContent state;
  DMQuestions questions;
  std::optional<Json> hyperparameters;
  std::optional<Json> trace_attributes;
};

// JSON: the fields under their own names, absent criteria, hyperparameters and trace
// attributes as null, attachments in their record form. Reading is strict (unknown keys
// refused, `type` only as its value text) and validates as construction does; JSON
// objects are read as mappings, never as attachments.
void to_json(Json& j, const DMQuestion& question);
void to_json(Json& j, const DMInput& input);

}  // namespace vorn_rizurodez::schema

namespace nlohmann {
// The records have no empty state, so JSON reads them through these.
template <>
struct adl_serializer<vorn_rizurodez::schema::DMQuestion> {
  static vorn_rizurodez::schema::DMQuestion from_json(const ordered_json& j) {
    return vorn_rizurodez::schema::DMQuestion::model_validate(j);
  }
  static void to_json(ordered_json& j, const vorn_rizurodez::schema::DMQuestion& question) {
    vorn_rizurodez::schema::to_json(j, question);
  }
};
template <>
struct adl_serializer<vorn_rizurodez::schema::DMInput> {
  static vorn_rizurodez::schema::DMInput from_json(const ordered_json& j) {
    return vorn_rizurodez::schema::DMInput::model_validate(j);
  }
  static void to_json(ordered_json& j, const vorn_rizurodez::schema::DMInput& input) {
    vorn_rizurodez::schema::to_json(j, input);
  }
};
}  // namespace nlohmann
