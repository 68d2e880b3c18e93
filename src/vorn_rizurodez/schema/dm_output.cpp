/*
 * Builds the decision-model answer records, checks their bounds, and converts them to and from
 * JSON. The constructors hold the range rules through check_probability, so every record, built in
 * code or read from JSON, passes the same checks. Writing uses one to_json overload per answer
 * kind, chosen by std::visit, and each answer carries its "type" tag. Reading goes through
 * dm_output_from_json, which hands each entry of "answers" to dm_answer_from_json. That function
 * dispatches on the tag, refuses unknown keys, reads fields strictly and then calls the
 * constructor.
 */
#include "vorn_rizurodez/schema/dm_output.hpp"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include "vorn_rizurodez/schema/record_fields.hpp"

namespace vorn_rizurodez::schema {

namespace {

using record_fields::member;
using record_fields::reject_unknown;
using record_fields::require;

// Record names used in ValidationError messages. They match the class names so errors read as if
// raised by the record itself.
constexpr std::string_view kNoul = "NoulAnswer";
constexpr std::string_view kChoice = "ChoiceAnswer";
constexpr std::string_view kScore = "ScoreAnswer";
constexpr std::string_view kRefusal = "RefusalAnswer";
constexpr std::string_view kOutput = "DMOutput";

// Strict: integers count as floats, nothing else does.
double number_of(const Json& value, std::string_view record, std::string_view field) {
  // is_number holds for integer, unsigned and float JSON but not for booleans or strings. So 3
  // reads as 3.0, while true and "3" are refused.
  if (!value.is_number()) throw ValidationError(record, field, "Input should be a valid number");
  return value.get<double>();
}

std::optional<double> optional_number_of(const Json* value, std::string_view record, std::string_view field) {
  // An absent member and an explicit null both read as no value.
  if (!value || value->is_null()) return std::nullopt;
  return number_of(*value, record, field);
}

std::int64_t score_key_of(const std::string& key, std::string_view record, std::string_view field) {
  std::size_t used = 0;
  std::int64_t number = 0;
  try {
    // stoll skips leading spaces and accepts '+'. It throws on empty, non-numeric or out-of-range
    // text; the catch turns each of those throws into a refusal through used == 0.
    number = std::stoll(key, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The empty test comes first so key[0] is never read on an empty key. The first-character test
  // refuses " 3" and "+3", which stoll would accept. The length test refuses "3a", where used is
  // 1. "-2" gives -2, and "007" gives 7, which is written back as "7".
  if (key.empty() || used != key.size() || !(std::isdigit(static_cast<unsigned char>(key[0])) || key[0] == '-')) {
    throw ValidationError(record, field, "Input should be a valid integer");
  }
  return number;
}

void check_confidence(const std::optional<double>& confidence, std::string_view record) {
  if (confidence) check_probability(*confidence, record, "confidence");
}

}  // namespace

void check_probability(double value, std::string_view record, std::string_view field) {
  // Written as negated comparisons so NaN fails the first test, because every comparison with NaN
  // is false. For example, -0.1 and NaN give the "greater than or equal" message, and 1.5 gives
  // the "less than or equal" one.
  if (!(value >= 0.0)) throw ValidationError(record, field, "Input should be greater than or equal to 0");
  if (!(value <= 1.0)) throw ValidationError(record, field, "Input should be less than or equal to 1");
}

NoulAnswer::NoulAnswer(double noul) : noul(noul) { check_probability(noul, kNoul, "noul"); }

ChoiceAnswer::ChoiceAnswer(Options options)
    : choice(std::move(options.choice)),
      confidence(options.confidence),
      probabilities(std::move(options.probabilities)) {
  check_confidence(confidence, kChoice);
  // Every probability value is range-checked; the labels themselves are not examined.
  for (const auto& [label, probability] : probabilities) check_probability(probability, kChoice, "probabilities");
}

ScoreAnswer::ScoreAnswer(Options options)
    : score(options.score),
      confidence(options.confidence),
      legend(std::move(options.legend)),
      probabilities(std::move(options.probabilities)) {
  check_confidence(confidence, kScore);
  for (const auto& [value, probability] : probabilities) check_probability(probability, kScore, "probabilities");
}

std::string_view answer_type(const DMAnswer& answer) {
  return std::visit(
      [](const auto& item) -> std::string_view {
        using T = std::decay_t<decltype(item)>;
        // RefusalAnswer's tag is already text; the other kinds hold a DMQuestionType, which
        // to_string turns into its value, e.g. "noul" for NoulAnswer.
        if constexpr (std::is_same_v<T, RefusalAnswer>) {
          return RefusalAnswer::type;
        } else {
          return to_string(T::type);
        }
      },
      answer);
}

DMOutput::DMOutput(Options options)
    : answers(std::move(options.answers)),
      token_usage(std::move(options.token_usage)),
      duration(options.duration),
      metadata(std::move(options.metadata)) {
  // An absent duration passes. The negated test also refuses NaN.
  if (duration && !(*duration >= 0.0)) {
    throw ValidationError(kOutput, "duration", "Input should be greater than or equal to 0");
  }
  record_fields::require_object(metadata, kOutput, "metadata");
}

// Linear search in insertion order; when two entries share a name, the first one is returned.
const DMAnswer& DMOutput::answer(std::string_view name) const {
  for (const auto& [key, value] : answers) {
    if (key == name) return value;
  }
  throw std::out_of_range("No answer named " + std::string(name));
}

void to_json(Json& j, const NoulAnswer& answer) {
  j = Json{{"type", std::string(to_string(NoulAnswer::type))}, {"noul", answer.noul}};
}

void to_json(Json& j, const ChoiceAnswer& answer) {
  Json probabilities = Json::object();
  for (const auto& [label, probability] : answer.probabilities) probabilities[label] = probability;
  j = Json::object();
  j["type"] = std::string(to_string(ChoiceAnswer::type));
  j["choice"] = answer.choice;
  // An absent confidence is written as null, so the key is always present.
  j["confidence"] = answer.confidence ? Json(*answer.confidence) : Json(nullptr);
  j["probabilities"] = std::move(probabilities);
}

void to_json(Json& j, const ScoreAnswer& answer) {
  Json legend = Json::object();
  // Integer keys become decimal text, e.g. 3 becomes "3" and -1 becomes "-1", which score_key_of
  // reads back. Two entries with the same number share one key, and the later value wins.
  for (const auto& [value, description] : answer.legend) legend[std::to_string(value)] = dm_value_to_json(description);
  Json probabilities = Json::object();
  for (const auto& [value, probability] : answer.probabilities) probabilities[std::to_string(value)] = probability;
  j = Json::object();
  j["type"] = std::string(to_string(ScoreAnswer::type));
  j["score"] = answer.score;
  j["confidence"] = answer.confidence ? Json(*answer.confidence) : Json(nullptr);
  j["legend"] = std::move(legend);
  j["probabilities"] = std::move(probabilities);
}

void to_json(Json& j, const RefusalAnswer&) { j = Json{{"type", std::string(RefusalAnswer::type)}}; }

void to_json(Json& j, const DMAnswer& answer) {
  // std::visit selects the overload for the alternative the variant holds.
  std::visit([&j](const auto& item) { to_json(j, item); }, answer);
}

void to_json(Json& j, const DMOutput& output) {
  Json answers = Json::object();
  // Each answer goes through the DMAnswer overload. The ordered JSON keeps the answers' order, and
  // a repeated name keeps its first position with the last value.
  for (const auto& [name, answer] : output.answers) answers[name] = Json(answer);
  j = Json::object();
  j["answers"] = std::move(answers);
  j["token_usage"] = output.token_usage ? Json(*output.token_usage) : Json(nullptr);
  j["duration"] = output.duration ? Json(*output.duration) : Json(nullptr);
  j["metadata"] = output.metadata;
}

DMAnswer dm_answer_from_json(const Json& j) {
  const Json* tag = member(j, "type");
  // Points at the tag only when it is a JSON string; a missing tag and a non-string tag fail
  // alike.
  const std::string* text = tag && tag->is_string() ? &tag->get_ref<const std::string&>() : nullptr;
  if (!text) {
    throw ValidationError("DMAnswer", "type",
                          "Unable to extract tag using discriminator 'type'");
  }
  // Each branch refuses unknown keys before reading any field. It then reads the required and
  // optional fields, and lets the constructor check the ranges.
  if (*text == to_string(NoulAnswer::type)) {
    reject_unknown(j, {"type", "noul"}, kNoul);
    return NoulAnswer(number_of(require(j, kNoul, "noul"), kNoul, "noul"));
  }
  if (*text == to_string(ChoiceAnswer::type)) {
    reject_unknown(j, {"type", "choice", "confidence", "probabilities"}, kChoice);
    ChoiceAnswer::Options options{.choice = record_fields::to_text(require(j, kChoice, "choice"), kChoice, "choice"),
                                  .confidence = optional_number_of(member(j, "confidence"), kChoice, "confidence")};
    // A missing "probabilities" leaves the list empty. A present one must be an object, and its
    // entries keep their JSON order.
    if (const Json* probabilities = member(j, "probabilities")) {
      for (const auto& [label, value] : record_fields::require_object(*probabilities, kChoice, "probabilities").items()) {
        options.probabilities.emplace_back(label, number_of(value, kChoice, "probabilities"));
      }
    }
    return ChoiceAnswer(std::move(options));
  }
  if (*text == to_string(ScoreAnswer::type)) {
    reject_unknown(j, {"type", "score", "confidence", "legend", "probabilities"}, kScore);
    ScoreAnswer::Options options{.score = number_of(require(j, kScore, "score"), kScore, "score"),
                                 .confidence = optional_number_of(member(j, "confidence"), kScore, "confidence")};
    if (const Json* legend = member(j, "legend")) {
      for (const auto& [key, value] : record_fields::require_object(*legend, kScore, "legend").items()) {
        // Keys must be decimal integer text, e.g. "2" becomes 2 and "two" is refused. Values are
        // read as any decision value.
        options.legend.emplace_back(score_key_of(key, kScore, "legend"), dm_value_from_json(value));
      }
    }
    if (const Json* probabilities = member(j, "probabilities")) {
      for (const auto& [key, value] : record_fields::require_object(*probabilities, kScore, "probabilities").items()) {
        options.probabilities.emplace_back(score_key_of(key, kScore, "probabilities"),
                                           number_of(value, kScore, "probabilities"));
      }
    }
    return ScoreAnswer(std::move(options));
  }
  // RefusalAnswer::type is a string_view, so it is compared directly without to_string.
  if (*text == RefusalAnswer::type) {
    reject_unknown(j, {"type"}, kRefusal);
    return RefusalAnswer();
  }
  // Any other tag, e.g. "rank", is refused with the four accepted tags listed.
  throw ValidationError("DMAnswer", "type",
                        "Input tag '" + *text + "' found using 'type' does not match any of the expected tags: "
                        "'noul', 'choice', 'score', 'refusal'");
}

DMOutput dm_output_from_json(const Json& j) {
  // The root must be an object before reject_unknown and member look inside it.
  record_fields::require_object(j, kOutput, "__root__");
  reject_unknown(j, {"answers", "token_usage", "duration", "metadata"}, kOutput);
  DMOutput::Options options;
  // "answers" is required and must be an object; its entries are read in their JSON order.
  for (const auto& [name, answer] : record_fields::require_object(require(j, kOutput, "answers"), kOutput, "answers").items()) {
    options.answers.emplace_back(name, dm_answer_from_json(answer));
  }
  // A null token_usage is treated like an absent one; otherwise TokenUsage's own JSON reading
  // applies.
  if (const Json* usage = member(j, "token_usage"); usage && !usage->is_null()) {
    options.token_usage = usage->get<TokenUsage>();
  }
  options.duration = optional_number_of(member(j, "duration"), kOutput, "duration");
  // An absent metadata keeps the empty-object default. A present one is taken as given, and the
  // constructor then checks that it is a mapping.
  if (const Json* metadata = member(j, "metadata")) options.metadata = *metadata;
  return DMOutput(std::move(options));
}

}  // namespace vorn_rizurodez::schema
