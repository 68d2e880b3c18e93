/*
 * Checks DM questions and inputs and converts them between their typed form and JSON. The
 * constructors run all checks. A content value must be text, a non-null attachment, a mapping or a
 * sequence. Question criteria must fit the question type. Question names within an input must be
 * unique. model_validate parses JSON field by field, rejecting unknown and missing required keys,
 * then passes the pieces to those constructors, so parsed and hand-built records follow the same
 * rules. to_json writes unset optional fields as null.
 */
#include "vorn_rizurodez/schema/dm_input.hpp"

#include <algorithm>
#include <unordered_set>

#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/record_fields.hpp"

namespace vorn_rizurodez::schema {

namespace {

using exceptions::RizurodezValueError;
using record_fields::member;
using record_fields::reject_unknown;
using record_fields::require;

constexpr std::string_view kQuestionRecord = "DMQuestion";
constexpr std::string_view kInputRecord = "DMInput";

// The content is resolved first. An attachment alternative counts only when its pointer is
// non-null, and any alternative other than text, mapping and sequence fails.
bool is_content_kind(const DMContent& given) {
  const DMContent& content = given.resolved();
  if (auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&content.value)) return *attachment != nullptr;
  return std::holds_alternative<std::string>(content.value) || std::holds_alternative<DMValue::Mapping>(content.value) ||
         std::holds_alternative<DMValue::Sequence>(content.value);
}

void check_optional_mapping(const std::optional<Json>& value, std::string_view record, std::string_view field) {
  if (value && !value->is_object()) throw ValidationError(record, field, "Input should be a valid dictionary");
}

// Each value is checked as it is parsed, so the error names the field it came from.
DMContent content_from_json(const Json& j, std::string_view record, std::string_view field) {
  DMContent content = dm_value_from_json(j);
  check_dm_content(content, record, field);
  return content;
}

// A JSON object becomes a mapping in key order, and a null value there means a criterion with no
// content. Array items may not be null, because each one goes through the content check. Any other
// JSON type is rejected.
DMCriteria criteria_from_json(const Json& j) {
  if (j.is_object()) {
    DMCriteriaMapping mapping;
    mapping.reserve(j.size());
    for (const auto& [key, value] : j.items()) {
      if (value.is_null()) {
        mapping.emplace_back(key, std::nullopt);
      } else {
        mapping.emplace_back(key, content_from_json(value, kQuestionRecord, "criteria"));
      }
    }
    return mapping;
  }
  if (j.is_array()) {
    DMCriteriaSequence sequence;
    sequence.reserve(j.size());
    for (const auto& item : j) sequence.push_back(content_from_json(item, kQuestionRecord, "criteria"));
    return sequence;
  }
  throw ValidationError(kQuestionRecord, "criteria", "Input should be a valid dictionary or a valid list");
}

// Anything that is not a mapping is treated as a sequence, the only other alternative.
Json criteria_to_json(const DMCriteria& criteria) {
  if (auto* mapping = std::get_if<DMCriteriaMapping>(&criteria)) {
    Json out = Json::object();
    for (const auto& [key, value] : *mapping) out[key] = value ? dm_value_to_json(*value) : Json(nullptr);
    return out;
  }
  Json out = Json::array();
  for (const auto& item : std::get<DMCriteriaSequence>(criteria)) out.push_back(dm_value_to_json(item));
  return out;
}

}  // namespace

void check_dm_content(const DMContent& content, std::string_view record, std::string_view field) {
  if (!is_content_kind(content)) {
    throw ValidationError(record, field, "Input should be a valid string, Attachment, mapping or sequence");
  }
}

DMQuestion::DMQuestion(Options options)
    : type(options.type), instructions(std::move(options.instructions)), criteria(std::move(options.criteria)) {
  check_dm_content(instructions, kQuestionRecord, "instructions");
  if (criteria) {
    if (auto* mapping = std::get_if<DMCriteriaMapping>(&*criteria)) {
      for (const auto& [key, value] : *mapping) {
        if (value) check_dm_content(*value, kQuestionRecord, "criteria");
      }
    } else {
      for (const auto& item : std::get<DMCriteriaSequence>(*criteria)) check_dm_content(item, kQuestionRecord, "criteria");
    }
  }
  validate_criteria();
}

// NOUL criteria are optional. When present, they must be a mapping whose keys are only "true" or
// "false". A sequence, or a key like "maybe", is rejected, while an empty mapping passes because
// all_of over nothing is true. CHOICE needs a non-empty mapping and SCORE a non-empty sequence.
// Returns *this so the call can be chained.
const DMQuestion& DMQuestion::validate_criteria() const {
  const auto* mapping = criteria ? std::get_if<DMCriteriaMapping>(&*criteria) : nullptr;
  const auto* sequence = criteria ? std::get_if<DMCriteriaSequence>(&*criteria) : nullptr;
  if (type == DMQuestionType::NOUL && criteria) {
    const bool keys_are_outcomes =
        mapping && std::all_of(mapping->begin(), mapping->end(),
                               [](const auto& entry) { return entry.first == "true" || entry.first == "false"; });
    if (!keys_are_outcomes) {
      throw RizurodezValueError(
          "Noul criteria keys must be `true` or `false`. Use `true` or `false` as the keys and retry.");
    }
  }
  if (type == DMQuestionType::CHOICE && (!mapping || mapping->empty())) {
    throw RizurodezValueError(
        "Choice questions must have at least one criterion. Provide at least one criterion and retry.");
  }
  if (type == DMQuestionType::SCORE && (!sequence || sequence->empty())) {
    throw RizurodezValueError(
        "Score questions must have at least one criterion. Provide at least one criterion and retry.");
  }
  return *this;
}

// A criteria mapping that was not given stays absent, instead of becoming an empty mapping.
DMQuestion DMQuestion::noul(DMContent instructions, std::optional<DMCriteriaMapping> criteria) {
  std::optional<DMCriteria> given;
  if (criteria) given = std::move(*criteria);
  return DMQuestion({.type = DMQuestionType::NOUL, .instructions = std::move(instructions), .criteria = std::move(given)});
}

DMQuestion DMQuestion::choice(DMContent instructions, DMCriteriaMapping criteria) {
  return DMQuestion(
      {.type = DMQuestionType::CHOICE, .instructions = std::move(instructions), .criteria = std::move(criteria)});
}

DMQuestion DMQuestion::score(DMContent instructions, DMCriteriaSequence criteria) {
  return DMQuestion(
      {.type = DMQuestionType::SCORE, .instructions = std::move(instructions), .criteria = std::move(criteria)});
}

DMQuestion DMQuestion::model_validate(const Json& j) {
  record_fields::require_object(j, kQuestionRecord, "__root__");
  reject_unknown(j, {"type", "instructions", "criteria"}, kQuestionRecord);
  const Json& type_value = require(j, kQuestionRecord, "type");
  std::optional<DMQuestionType> type;
  // A type value that is not a string gets the same error as an unknown type name.
  if (type_value.is_string()) {
    type = pystyle::enum_traits<DMQuestionType>::from_value(type_value.get_ref<const std::string&>());
  }
  if (!type) throw ValidationError(kQuestionRecord, "type", "Input should be 'noul', 'choice' or 'score'");
  Options options{.type = *type,
                  .instructions = content_from_json(require(j, kQuestionRecord, "instructions"), kQuestionRecord,
                                                    "instructions")};
  // A missing key and a JSON null both leave the criteria unset.
  if (const Json* criteria = member(j, "criteria"); criteria && !criteria->is_null()) {
    options.criteria = criteria_from_json(*criteria);
  }
  return DMQuestion(std::move(options));
}

void to_json(Json& j, const DMQuestion& question) {
  j = Json::object();
  j["type"] = std::string(to_string(question.type));
  j["instructions"] = dm_value_to_json(question.instructions);
  j["criteria"] = question.criteria ? criteria_to_json(*question.criteria) : Json(nullptr);
}

DMInput::DMInput(Options options)
    : state(std::move(options.state)),
      questions(std::move(options.questions)),
      hyperparameters(std::move(options.hyperparameters)),
      trace_attributes(std::move(options.trace_attributes)) {
  check_dm_content(state, kInputRecord, "state");
  check_optional_mapping(hyperparameters, kInputRecord, "hyperparameters");
  check_optional_mapping(trace_attributes, kInputRecord, "trace_attributes");
  // Answers come back under the question names, so one name can stand for one question only.
  std::unordered_set<std::string_view> names;
  names.reserve(questions.size());
  for (const auto& [name, question] : questions) {
    if (!names.insert(name).second) {
      throw RizurodezValueError("Question names must be unique. Rename duplicates and retry.");
    }
  }
}

DMInput DMInput::model_validate(const Json& j) {
  record_fields::require_object(j, kInputRecord, "__root__");
  reject_unknown(j, {"state", "questions", "hyperparameters", "trace_attributes"}, kInputRecord);
  Options options{.state = content_from_json(require(j, kInputRecord, "state"), kInputRecord, "state")};
  const Json& questions = record_fields::require_object(require(j, kInputRecord, "questions"), kInputRecord, "questions");
  // Questions keep the order of the JSON object's keys. Each question is fully checked before the
  // input is built.
  for (const auto& [name, question] : questions.items()) {
    options.questions.emplace_back(name, DMQuestion::model_validate(question));
  }
  // Both fields are copied as they are; the constructor then requires each to be an object.
  for (std::string_view field : {"hyperparameters", "trace_attributes"}) {
    const Json* value = member(j, field);
    if (!value || value->is_null()) continue;
    (field == "hyperparameters" ? options.hyperparameters : options.trace_attributes) = *value;
  }
  return DMInput(std::move(options));
}

void to_json(Json& j, const DMInput& input) {
  Json questions = Json::object();
  // Json(question) uses the DMQuestion to_json above, so each question has all three keys.
  for (const auto& [name, question] : input.questions) questions[name] = Json(question);
  j = Json::object();
  j["state"] = dm_value_to_json(input.state);
  j["questions"] = std::move(questions);
  j["hyperparameters"] = input.hyperparameters ? *input.hyperparameters : Json(nullptr);
  j["trace_attributes"] = input.trace_attributes ? *input.trace_attributes : Json(nullptr);
}

}  // namespace vorn_rizurodez::schema
