// The decision records: questions with their criteria rule, inputs, answers and outputs,
// built directly and read from JSON.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/error_message.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/dm_input.hpp"
#include "vorn_rizurodez/schema/dm_output.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_rizurodez::exceptions::RizurodezValueError;
using namespace vorn_rizurodez::schema;

// The tables below compare these messages exactly, character for character.
constexpr const char* kNoulMessage =
    "Noul criteria keys must be `true` or `false`. Use `true` or `false` as the keys and retry.";
constexpr const char* kChoiceMessage =
    "Choice questions must have at least one criterion. Provide at least one criterion and retry.";
constexpr const char* kScoreMessage =
    "Score questions must have at least one criterion. Provide at least one criterion and retry.";

// Noul accepts none, an empty mapping, or any subset of the lowercase keys "true" and "false".
// Choice needs a non-empty mapping, and score needs a non-empty sequence. The wrong container, or
// none, gets that kind's message.
TEST(DMQuestionCriteria, EachKindChecksTheShapeOfItsCriteria) {
  struct Case {
    const char* name;
    DMQuestionType type;
    std::optional<DMCriteria> criteria;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"noul without criteria", DMQuestionType::NOUL, std::nullopt, nullptr},
      {"noul true and false to none", DMQuestionType::NOUL, DMCriteriaMapping{{"true", "yes"}, {"false", std::nullopt}}, nullptr},
      {"noul true alone", DMQuestionType::NOUL, DMCriteriaMapping{{"true", "yes"}}, nullptr},
      {"noul empty mapping", DMQuestionType::NOUL, DMCriteriaMapping{}, nullptr},
      {"noul capital True", DMQuestionType::NOUL, DMCriteriaMapping{{"True", "yes"}}, kNoulMessage},
      {"noul other key", DMQuestionType::NOUL, DMCriteriaMapping{{"maybe", "?"}}, kNoulMessage},
      {"noul sequence", DMQuestionType::NOUL, DMCriteriaSequence{"a"}, kNoulMessage},
      {"choice two labels", DMQuestionType::CHOICE, DMCriteriaMapping{{"a", "first"}, {"b", std::nullopt}}, nullptr},
      {"choice empty mapping", DMQuestionType::CHOICE, DMCriteriaMapping{}, kChoiceMessage},
      {"choice sequence", DMQuestionType::CHOICE, DMCriteriaSequence{"a"}, kChoiceMessage},
      {"choice none", DMQuestionType::CHOICE, std::nullopt, kChoiceMessage},
      {"score three levels", DMQuestionType::SCORE, DMCriteriaSequence{"low", "mid", "high"}, nullptr},
      {"score empty", DMQuestionType::SCORE, DMCriteriaSequence{}, kScoreMessage},
      {"score mapping", DMQuestionType::SCORE, DMCriteriaMapping{{"a", "x"}}, kScoreMessage},
      {"score none", DMQuestionType::SCORE, std::nullopt, kScoreMessage},
  };
  for (const auto& c : cases) {
    // The criteria rule runs inside the constructor, so building the record is the whole check.
    auto build = [&] { DMQuestion({.type = c.type, .instructions = "Decide.", .criteria = c.criteria}); };
    if (c.error) {
      EXPECT_EQ(vorn_test::message_of<RizurodezValueError>(build), c.error) << c.name;
    } else {
      EXPECT_NO_THROW(build()) << c.name;
    }
  }
}

TEST(DMQuestionCriteria, ConstructorsSetTheKind) {
  // The noul helper leaves criteria unset, which is valid for noul.
  DMQuestion noul = DMQuestion::noul("Is it spam?");
  EXPECT_EQ(noul.type, DMQuestionType::NOUL);
  EXPECT_FALSE(noul.criteria.has_value());
  EXPECT_EQ(DMQuestion::choice("Team?", {{"a", "x"}}).type, DMQuestionType::CHOICE);
  EXPECT_EQ(DMQuestion::score("Severity?", {"low", "high"}).type, DMQuestionType::SCORE);
  // The choice helper applies the same rule, so an empty mapping is refused.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] { DMQuestion::choice("Team?", {}); }), kChoiceMessage);
}

TEST(DMContentKinds, BareScalarsAreRefusedButNestAtAnyDepth) {
  auto image = Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n", 8), "a.png");
  // Accepted: a string, an attachment, or a mapping or sequence whose leaves may be null, bool,
  // numbers or attachments at any depth.
  for (const DMContent& ok : {DMContent("text"), DMContent(image),
                              DMContent(DMValue::Mapping{{"n", nullptr}, {"b", true}, {"deep", DMValue::Sequence{1, 2.5, image}}}),
                              DMContent(DMValue::Sequence{nullptr, false})}) {
    EXPECT_NO_THROW(DMQuestion::noul(ok));
    EXPECT_NO_THROW(DMInput({.state = ok}));
  }
  // The same scalars are refused at the top level, both as question instructions and as input
  // state.
  for (const DMContent& bad : {DMContent(nullptr), DMContent(true), DMContent(3), DMContent(2.5)}) {
    EXPECT_THROW(DMQuestion::noul(bad), ValidationError);
    EXPECT_THROW(DMInput({.state = bad}), ValidationError);
  }
  // A score rubric entry must be content; a noul description may be none.
  EXPECT_THROW(DMQuestion::score("Severity?", {"low", DMContent(nullptr)}), ValidationError);
}

TEST(DMContentKinds, SharedValuesStandForTheValueTheyShare) {
  // A shared value is judged, written and walked as the value it shares.
  const DMValue schema = DMValue::shared(DMValue::Mapping{{"type", "object"}, {"n", 1}});
  EXPECT_NO_THROW(DMInput({.state = schema}));
  // A shared scalar is refused at the top level, just like a bare scalar.
  EXPECT_THROW(DMQuestion::noul(DMValue::shared(3)), ValidationError);
  EXPECT_THROW(DMInput({.state = DMValue::shared(nullptr)}), ValidationError);
  const DMValue nested = DMValue::Mapping{{"tools", DMValue::Sequence{schema, schema}}};
  // Writing to JSON copies the shared mapping out in full at each place it appears.
  EXPECT_EQ(dm_value_to_json(nested), Json::parse(R"({"tools": [{"type": "object", "n": 1}, {"type": "object", "n": 1}]})"));
  // Sharing a shared value shares the same one, never a link to a link.
  const DMValue again = DMValue::shared(schema);
  // Comparing addresses shows that resolving a share of a share returns the original object.
  EXPECT_EQ(&again.resolved(), &schema.resolved());
  EXPECT_FALSE(schema.resolved().is_shared());
}

TEST(DMQuestionJson, StrictReadingOfTypeFieldsAndUnknownKeys) {
  // model_validate reads JSON, and the type tag must be lowercase.
  DMQuestion score = DMQuestion::model_validate(Json::parse(R"({"type": "score", "instructions": "How bad?", "criteria": ["a", "b"]})"));
  EXPECT_EQ(score.type, DMQuestionType::SCORE);
  EXPECT_THROW(DMQuestion::model_validate(Json::parse(R"({"type": "SCORE", "instructions": "x", "criteria": ["a"]})")),
               ValidationError);
  // An unknown key, non-string instructions and a missing type are each refused.
  EXPECT_THROW(DMQuestion::model_validate(Json::parse(R"({"type": "noul", "instructions": "x", "extra": 1})")),
               ValidationError);
  EXPECT_THROW(DMQuestion::model_validate(Json::parse(R"({"type": "noul", "instructions": 5})")), ValidationError);
  EXPECT_THROW(DMQuestion::model_validate(Json::parse(R"({"instructions": "x"})")), ValidationError);
  // The criteria rule runs on read too.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>(
                [] { DMQuestion::model_validate(Json::parse(R"({"type": "choice", "instructions": "x"})")); }),
            kChoiceMessage);
  // Written back, the record reads the same.
  EXPECT_EQ(Json(DMQuestion::model_validate(Json(score))), Json(score));
  // Score criteria are written back as a JSON array.
  EXPECT_EQ(Json(score)["criteria"], Json::array({"a", "b"}));
}

TEST(DMInputRecord, EmptyQuestionsAreValidDuplicateNamesAndUnknownKeysAreNot) {
  // The record accepts empty questions; the empty-questions refusal happens in invoke, as the
  // invoker tests show.
  EXPECT_NO_THROW(DMInput({.state = "s"}));
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] {
              // Questions are stored as ordered pairs rather than a map, so a repeated name has to
              // be refused explicitly.
              DMInput({.state = "s", .questions = {{"q", DMQuestion::noul("a")}, {"q", DMQuestion::noul("b")}}});
            }),
            "Question names must be unique. Rename duplicates and retry.");
  // Hyperparameters must be a JSON object, so an array is refused.
  EXPECT_THROW(DMInput({.state = "s", .hyperparameters = Json::array()}), ValidationError);
  EXPECT_THROW(DMInput::model_validate(Json::parse(R"({"state": "s", "questions": {}, "other": 1})")), ValidationError);
  DMInput read = DMInput::model_validate(Json::parse(
      R"({"state": {"k": [1, null]}, "questions": {"q": {"type": "noul", "instructions": "x"}}, "hyperparameters": {"t": 1}})"));
  // A JSON object of questions is read into ordered pairs that keep the key order.
  EXPECT_EQ(read.questions.at(0).first, "q");
  EXPECT_EQ(Json(read)["state"], Json::parse(R"({"k": [1, null]})"));
}

TEST(DMAnswers, ProbabilitiesAndConfidencesStayWithinZeroAndOne) {
  // nextafter gives the nearest doubles just outside [0, 1], so exactly 0 and exactly 1 are both
  // accepted bounds.
  const double below = std::nextafter(0.0, -1.0);
  const double above = std::nextafter(1.0, 2.0);
  // NaN also fails the range check.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NO_THROW(NoulAnswer(0.0));
  EXPECT_NO_THROW(NoulAnswer(1.0));
  for (double bad : {below, above, nan}) {
    EXPECT_THROW(NoulAnswer{bad}, ValidationError) << bad;
    EXPECT_THROW(ChoiceAnswer({.choice = "a", .confidence = bad}), ValidationError) << bad;
    EXPECT_THROW(ChoiceAnswer({.choice = "a", .probabilities = {{"a", bad}}}), ValidationError) << bad;
    EXPECT_THROW(ScoreAnswer({.score = 2, .probabilities = {{2, bad}}}), ValidationError) << bad;
  }
  // Nothing ties the labels, sums or the choice together.
  EXPECT_NO_THROW(ChoiceAnswer({.choice = "c", .probabilities = {{"a", 0.9}, {"b", 0.9}}}));
  // Duration must be non-negative, and zero is allowed.
  EXPECT_THROW(DMOutput({.duration = -0.5}), ValidationError);
  EXPECT_NO_THROW(DMOutput({.duration = 0.0}));
}

TEST(DMAnswers, JsonPicksTheRecordByItsTagAlone) {
  struct Case {
    const char* json;
    const char* type;  // nullptr: refused
  };
  // Refused cases: a missing type, an unknown tag, a refusal with an extra field, a string noul, a
  // numeric choice, a legend key that is not an integer, and a noul value out of range.
  const Case cases[] = {
      {R"({"type": "noul", "noul": 0.7})", "noul"},
      {R"({"type": "choice", "choice": "a", "probabilities": {"a": 0.6}})", "choice"},
      {R"({"type": "score", "score": 2, "legend": {"2": "bad"}, "probabilities": {"2": 1}})", "score"},
      {R"({"type": "refusal"})", "refusal"},
      {R"({"noul": 0.7})", nullptr},
      {R"({"type": "predicate", "noul": 0.7})", nullptr},
      {R"({"type": "refusal", "reason": "no"})", nullptr},
      {R"({"type": "noul", "noul": "0.7"})", nullptr},
      {R"({"type": "choice", "choice": 3})", nullptr},
      {R"({"type": "score", "score": 1, "legend": {"two": "x"}})", nullptr},
      {R"({"type": "noul", "noul": 1.5})", nullptr},
  };
  for (const auto& c : cases) {
    if (c.type) {
      DMAnswer answer = dm_answer_from_json(Json::parse(c.json));
      EXPECT_EQ(answer_type(answer), c.type) << c.json;
      EXPECT_EQ(Json(answer)["type"], c.type) << c.json;
    } else {
      EXPECT_THROW(dm_answer_from_json(Json::parse(c.json)), ValidationError) << c.json;
    }
  }
  // Legend keys are strings in JSON but are read as integer scores.
  auto score = std::get<ScoreAnswer>(dm_answer_from_json(Json::parse(R"({"type": "score", "score": 2, "legend": {"2": "bad"}})")));
  EXPECT_EQ(score.legend.at(0).first, 2);
}

TEST(DMOutputRecord, DefaultsAreFreshAndJsonIsStrict) {
  ChoiceAnswer first({.choice = "a"});
  ChoiceAnswer second({.choice = "a"});
  // Each record gets its own probabilities list, so appending to the first leaves the second
  // empty.
  first.probabilities.emplace_back("a", 1.0);
  EXPECT_TRUE(second.probabilities.empty());
  EXPECT_FALSE(second.confidence.has_value());

  DMOutput output = dm_output_from_json(Json::parse(
      R"({"answers": {"x": {"type": "refusal"}, "y": {"type": "noul", "noul": 0.25}}, "token_usage": {"input_tokens": 3, "output_tokens": 1}})"));
  EXPECT_TRUE(std::holds_alternative<RefusalAnswer>(output.answer("x")));
  EXPECT_DOUBLE_EQ(std::get<NoulAnswer>(output.answer("y")).noul, 0.25);
  EXPECT_EQ(output.token_usage->input_tokens, 3);
  // Metadata is written as an empty object when none was given.
  EXPECT_EQ(Json(output)["metadata"], Json::object());
  EXPECT_NO_THROW(dm_output_from_json(Json::parse(R"({"answers": {}})")));
  // Answers are required, and an extra key or a negative duration is refused on read.
  EXPECT_THROW(dm_output_from_json(Json::parse(R"({"metadata": {}})")), ValidationError);
  EXPECT_THROW(dm_output_from_json(Json::parse(R"({"answers": {}, "extra": 1})")), ValidationError);
  EXPECT_THROW(dm_output_from_json(Json::parse(R"({"answers": {}, "duration": -1})")), ValidationError);
}

}  // namespace
