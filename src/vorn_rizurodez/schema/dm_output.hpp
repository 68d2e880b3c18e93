#pragma once
// What a decision-model invocation returns: one typed answer per named question, with
// token usage, duration and provider metadata.
//
//   DMOutput output({.answers = {{"urgent", NoulAnswer(0.82)},
//                                {"team", ChoiceAnswer({.choice = "billing", .confidence = 0.7})},
//                                {"severity", RefusalAnswer()}}});
//   if (auto* urgent = std::get_if<NoulAnswer>(&output.answer("urgent"))) urgent->noul;   // 0.82
//
// Probabilities and confidences lie in [0, 1], both ends included; a duration is at least
// 0. A value outside its bound is a ValidationError and makes no record. The records are
// strict: reading JSON refuses unknown keys, converts no value, and tells the kind of an
// answer by its "type" tag alone ("noul", "choice", "score", "refusal").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/schema/enums.hpp"
#include "vorn_rizurodez/schema/token_usage.hpp"
#include "vorn_rizurodez/schema/type_alias.hpp"

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

// ValidationError (naming `record` and `field`) unless 0 <= value <= 1; NaN is refused.
void check_probability(double value, std::string_view record, std::string_view field);

// A binary decision model answer represented as a probability.
class NoulAnswer {
 public:
  static constexpr DMQuestionType type = DMQuestionType::NOUL;
  explicit NoulAnswer(double noul);

  double noul;  // probability assigned to the positive binary outcome
};

// A labelled-choice decision model answer.
class ChoiceAnswer {
 public:
  static constexpr DMQuestionType type = DMQuestionType::CHOICE;
  struct Options {
    std::string choice;
    std::optional<double> confidence;
    std::vector<std::pair<std::string, double>> probabilities;
  };
  explicit ChoiceAnswer(Options options);

  std::string choice;                                          // label selected from the question criteria
  std::optional<double> confidence;                            // overall confidence in the selected label
  std::vector<std::pair<std::string, double>> probabilities;  // probability of each available label
};

// An ordered-score decision model answer.
class ScoreAnswer {
 public:
  static constexpr DMQuestionType type = DMQuestionType::SCORE;
  struct Options {
    double score = 0.0;
    std::optional<double> confidence;
    std::vector<std::pair<std::int64_t, DMValue>> legend;
    std::vector<std::pair<std::int64_t, double>> probabilities;
  };
  explicit ScoreAnswer(Options options);

  double score;                                                 // numeric score assigned by the decision model
  std::optional<double> confidence;                             // overall confidence in the assigned score
  std::vector<std::pair<std::int64_t, DMValue>> legend;         // optional descriptions for score values
  std::vector<std::pair<std::int64_t, double>> probabilities;  // probability of each score value
};

// A decision model refusal for a named question; the name is its key in the answers.
class RefusalAnswer {
 public:
  static constexpr std::string_view type = "refusal";
};

// One answer, told apart by its type tag.
using DMAnswer = std::variant<NoulAnswer, ChoiceAnswer, ScoreAnswer, RefusalAnswer>;
// Answers by question name, in the provider's order.
using DMAnswers = std::vector<std::pair<std::string, DMAnswer>>;

// The answer's tag: "noul", "choice", "score" or "refusal".
std::string_view answer_type(const DMAnswer& answer);

// Typed output returned by a decision model invocation.
class DMOutput {
 public:
  struct Options {
    DMAnswers answers;
    std::optional<TokenUsage> token_usage;
    std::optional<double> duration;
    Json metadata = Json::object();
  };
  // ValidationError for a negative duration or metadata that is not a mapping.
  explicit DMOutput(Options options);

  // The answer under `name`; std::out_of_range when there is none.
  const DMAnswer& answer(std::string_view name) const;

  DMAnswers answers;                      // named, typed answers for the requested questions
  std::optional<TokenUsage> token_usage;  // when reported by the provider
  std::optional<double> duration;         // request duration in seconds, when available
  Json metadata = Json::object();         // non-sensitive provider response metadata
};

// JSON: every field under its own name, in declaration order, with its "type" tag; absent
// optional values as null; score keys as their decimal text (JSON keys are text, so
// reading takes decimal integer texts there and nothing else).
void to_json(Json& j, const NoulAnswer& answer);
void to_json(Json& j, const ChoiceAnswer& answer);
void to_json(Json& j, const ScoreAnswer& answer);
void to_json(Json& j, const RefusalAnswer& answer);
void to_json(Json& j, const DMAnswer& answer);
void to_json(Json& j, const DMOutput& output);
DMAnswer dm_answer_from_json(const Json& j);
DMOutput dm_output_from_json(const Json& j);

}  // namespace vorn_rizurodez::schema
