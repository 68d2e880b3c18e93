// The OpenAI decision invoker: construction and client options, state and question
// formatting, answer and usage translation, and whole calls against the loopback fake.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "provider_clients/openai/async_openai.hpp"
#include "support/decisions_fake.hpp"
#include "support/dm_invoker_test_peer.hpp"
#include "support/dm_output_failure.hpp"
#include "support/error_message.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "vorn_rizurodez/dm_invoker/openai_dm_invoker.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"
#include "vorn_rizurodez/schema/config.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_rizurodez::dm_invoker::OpenAIDMInvoker;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_test::DecisionsFake;
using vorn_test::DMInvokerTestPeer;
using vorn_test::FakeReply;
using namespace vorn_rizurodez::schema;

// The key sent to the fake, and expected back in its Authorization header as "Bearer sk-test".
constexpr const char* kKey = "sk-test";

// Points the client's base_url at the fake's "/v1" path and then copies extra_kwargs over it,
// later keys replacing earlier ones, so a test can override base_url too.
std::shared_ptr<OpenAIDMInvoker> invoker_for(const DecisionsFake& fake, Json extra_kwargs = Json::object()) {
  Json kwargs = {{"base_url", fake.url("/v1")}};
  for (const auto& [key, value] : extra_kwargs.items()) kwargs[key] = value;
  return OpenAIDMInvoker::create({.model_name = "dm-1", .api_key = kKey, .model_kwargs = kwargs});
}

// The filename only shows up in placeholders such as "<image #2: b.png>". Every image part has the
// same data.
std::shared_ptr<Attachment> png(std::string filename) {
  return std::make_shared<Attachment>(
      Attachment::Options{.data = "PNG", .filename = std::move(filename), .mime_type = "image/png", .extension = "png"});
}

Json text_part(const std::string& text) { return {{"type", "input_text"}, {"text", text}}; }
// The image part of `png(...)`: "UE5H" is the base64 form of its bytes.
Json image_part() { return {{"type", "input_image"}, {"image_url", "data:image/png;base64,UE5H"}}; }

// By default the client gets a 30.0 second timeout and 0 retries. A retry config's timeout
// replaces the default (5.0). A model_kwargs timeout wins over both. The key never appears in
// client_kwargs, whether given as api_key or inside model_kwargs.
TEST(OpenAIDMInvokerConstruction, ClientOptionsHoldTimeoutAndRetriesButNeverTheKey) {
  auto plain = OpenAIDMInvoker::create({.model_name = "dm-1"});
  EXPECT_EQ(plain->client_kwargs(), Json::parse(R"({"timeout": 30.0, "max_retries": 0})"));
  // model_id joins the provider and the model name with "/".
  EXPECT_EQ(plain->model_id(), "openai/dm-1");
  EXPECT_EQ(plain->model_provider(), "openai");

  auto timed = OpenAIDMInvoker::create({.model_name = "dm-1", .retry_config = vorn_test::fast_retries(0, 5.0)});
  EXPECT_EQ(timed->client_kwargs()["timeout"], 5.0);

  auto overridden = OpenAIDMInvoker::create(
      {.model_name = "dm-1", .api_key = "sk-a", .model_kwargs = Json{{"timeout", 7.5}, {"api_key", "sk-b"}}});
  EXPECT_EQ(overridden->client_kwargs(), Json::parse(R"({"timeout": 7.5, "max_retries": 0})"));

  // `model_kwargs` may give the client retries of its own.
  auto retrying = OpenAIDMInvoker::create({.model_name = "dm-1", .model_kwargs = Json{{"max_retries", 3}}});
  EXPECT_EQ(retrying->client_kwargs(), Json::parse(R"({"timeout": 30.0, "max_retries": 3})"));

  // An option the client cannot take is the package's error, with the client's refusal as its cause.
  struct Refused {
    Json kwargs;
    std::string message;
  };
  const std::vector<Refused> refused = {
      {Json{{"max_retries", -1}},
       "Invalid client options: OpenAI client option 'max_retries' must be a whole number of 0 or more. Fix "
       "`model_kwargs` and retry."},
      {Json{{"max_retries", "3"}},
       "Invalid client options: OpenAI client option 'max_retries' must be a whole number of 0 or more. Fix "
       "`model_kwargs` and retry."},
      {Json{{"proxies", "http://proxy"}},
       "Invalid client options: unknown OpenAI client option 'proxies'. Fix `model_kwargs` and retry."},
      {Json{{"timeout", 0}},
       "Invalid client options: OpenAI client option 'timeout' must be a positive number of seconds. Fix "
       "`model_kwargs` and retry."},
  };
  // Each refused option is tried under both lifecycles, so it fails at construction however the
  // client is later held. The package error must carry the client's refusal as cause().
  for (const auto& c : refused) {
    for (const char* lifecycle : {"ephemeral", "persistent"}) {
      try {
        OpenAIDMInvoker::create(
            {.model_name = "dm-1", .model_kwargs = c.kwargs, .client_config = Json{{"lifecycle", lifecycle}}});
        // ADD_FAILURE rather than FAIL, so the loops go on to the remaining cases.
        ADD_FAILURE() << c.kwargs.dump() << ": no error";
      } catch (const RizurodezValueError& error) {
        EXPECT_EQ(error.message(), c.message) << lifecycle;
        EXPECT_TRUE(error.cause()) << lifecycle;
      }
    }
  }
  // A model_kwargs that is a JSON array rather than an object is a type error, not a value error.
  EXPECT_THROW(OpenAIDMInvoker::create({.model_name = "dm-1", .model_kwargs = Json::array()}),
               vorn_rizurodez::exceptions::RizurodezTypeError);
}

// The state becomes one user message whose content is a list of parts. Plain text is sent
// unquoted. Scalars in a sequence each become compact JSON text. A mapping becomes indented JSON
// keeping key order and non-ASCII, with images replaced by "<image #n: filename>" and their parts
// placed after the text. Numbering runs across the whole state: a.png is #1, b.png #2, c.png #3.
TEST(OpenAIDMInvokerState, ValuesBecomeTextAndImageParts) {
  auto invoker = OpenAIDMInvoker::create({.model_name = "dm-1"});
  DMInvokerTestPeer peer(*invoker);
  struct Case {
    const char* name;
    DMValue state;
    Json parts;
  };
  const std::vector<Case> cases = {
      {"plain text, unquoted", "A refund request.", Json::array({text_part("A refund request.")})},
      {"empty text", "", Json::array({text_part("")})},
      {"scalars in a sequence, compact JSON", DMValue::Sequence{7, true, 2.5, nullptr},
       Json::array({text_part("7"), text_part("true"), text_part("2.5"), text_part("null")})},
      {"empty mapping", DMValue::Mapping{}, Json::array({text_part("{}")})},
      {"mapping: indented, key order and non-ASCII kept, newline escaped",
       DMValue::Mapping{{"z", "café\nbar"}, {"a", DMValue::Sequence{1, 2.0}}},
       Json::array({text_part("{\n  \"z\": \"café\\nbar\",\n  \"a\": [\n    1,\n    2.0\n  ]\n}")})},
      {"image numbers run across the state",
       DMValue::Sequence{png("a.png"), DMValue::Mapping{{"photo", png("b.png")},
                                                        {"tags", DMValue::Sequence{png("c.png")}}}},
       Json::array({image_part(),
                    text_part("{\n  \"photo\": \"<image #2: b.png>\",\n  \"tags\": [\n    \"<image #3: c.png>\"\n  ]\n}"),
                    image_part(), image_part()})},
      {"two mappings, one image each",
       DMValue::Sequence{DMValue::Mapping{{"x", png("x.png")}}, DMValue::Mapping{{"y", png("y.png")}}},
       Json::array({text_part("{\n  \"x\": \"<image #1: x.png>\"\n}"), image_part(),
                    text_part("{\n  \"y\": \"<image #2: y.png>\"\n}"), image_part()})},
  };
  for (const auto& c : cases) {
    Json formatted = peer.format_state(c.state);
    ASSERT_EQ(formatted.size(), 1u) << c.name;
    EXPECT_EQ(formatted[0]["role"], "user") << c.name;
    EXPECT_EQ(formatted[0]["content"], c.parts) << c.name;
  }
  // Sequences that are all empty produce no part at all, and that is refused.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>(
                [&] { peer.format_state(DMValue::Sequence{DMValue::Sequence{}, DMValue::Sequence{}}); }),
            "State must contain at least one input part. Provide at least one input part and retry.");
}

// The OPENAI provider_config is written into the part first, and the fixed fields go on top.
// "type": "other" becomes "input_image" while "detail" stays, first in key order.
TEST(OpenAIDMInvokerState, ImageOptionsComeFirstAndFixedFieldsWin) {
  auto invoker = OpenAIDMInvoker::create({.model_name = "dm-1"});
  DMInvokerTestPeer peer(*invoker);
  auto image = png("a.png");
  image->provider_config[ModelProvider::OPENAI] = Json{{"detail", "low"}, {"type", "other"}};
  Json parts = peer.format_state(image)[0]["content"];
  EXPECT_EQ(parts, Json::parse(R"([{"detail": "low", "type": "input_image", "image_url": "data:image/png;base64,UE5H"}])"));
}

// A noul question is sent with type "predicate". Its criteria are appended after a blank line, the
// true line before the false line whatever the map order. Empty or absent descriptions add
// nothing, and empty instructions drop the blank line. A single space is a description:
// "Q\n\nAnswer true if:" then the separator space and the description's space.
TEST(OpenAIDMInvokerQuestions, NoulCriteriaFoldIntoInstructionsTrueFirst) {
  auto invoker = OpenAIDMInvoker::create({.model_name = "dm-1"});
  DMInvokerTestPeer peer(*invoker);
  struct Case {
    const char* name;
    std::string instructions;
    std::optional<DMCriteriaMapping> criteria;
    std::string folded;
  };
  const std::vector<Case> cases = {
      {"no criteria", "Urgent?", std::nullopt, "Urgent?"},
      {"empty criteria", "Urgent?", DMCriteriaMapping{}, "Urgent?"},
      {"false given first", "Urgent?", DMCriteriaMapping{{"false", "It can wait."}, {"true", "It blocks."}},
       "Urgent?\n\nAnswer true if: It blocks.\nAnswer false if: It can wait."},
      {"only false", "Urgent?", DMCriteriaMapping{{"false", "It can wait."}}, "Urgent?\n\nAnswer false if: It can wait."},
      {"empty and absent descriptions add nothing", "Urgent?", DMCriteriaMapping{{"true", ""}, {"false", std::nullopt}},
       "Urgent?"},
      {"empty instructions", "", DMCriteriaMapping{{"true", "It blocks."}}, "Answer true if: It blocks."},
      {"white space is a description", "Q", DMCriteriaMapping{{"true", " "}}, "Q\n\nAnswer true if:  "},
  };
  for (const auto& c : cases) {
    Json formatted = peer.format_questions({{"urgent", DMQuestion::noul(c.instructions, c.criteria)}});
    EXPECT_EQ(formatted, Json::array({Json{{"name", "urgent"}, {"type", "predicate"}, {"instructions", c.folded}}}))
        << c.name;
  }
}

// Questions keep the caller's order (c, a, b), not key order. A choice with no description omits
// the field, an empty one is sent as "". Score levels become label entries.
TEST(OpenAIDMInvokerQuestions, ChoicesAndLevelsKeepOrderAndNames) {
  auto invoker = OpenAIDMInvoker::create({.model_name = "dm-1"});
  DMInvokerTestPeer peer(*invoker);
  Json formatted = peer.format_questions(
      {{"c", DMQuestion::choice("Team?", {{"platform", "Servers"}, {"billing", std::nullopt}, {"web", ""}})},
       {"a", DMQuestion::score("Severity?", {"cosmetic", "outage"})},
       {"b", DMQuestion::noul("Spam?")}});
  EXPECT_EQ(formatted, Json::parse(R"([
    {"name": "c", "type": "choice", "instructions": "Team?",
     "choices": [{"value": "platform", "description": "Servers"}, {"value": "billing"},
                 {"value": "web", "description": ""}]},
    {"name": "a", "type": "score", "instructions": "Severity?", "levels": [{"label": "cosmetic"}, {"label": "outage"}]},
    {"name": "b", "type": "predicate", "instructions": "Spam?"}])"));
}

// Each place where text is expected refuses non-string content with its own message.
TEST(OpenAIDMInvokerQuestions, NonTextContentIsRefused) {
  auto invoker = OpenAIDMInvoker::create({.model_name = "dm-1"});
  DMInvokerTestPeer peer(*invoker);
  struct Case {
    const char* name;
    DMQuestion question;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"mapping instructions", DMQuestion::score(DMValue::Mapping{{"q", "x"}}, {"a"}),
       "Question instructions must be a string. Provide the instructions as a string and retry."},
      {"sequence noul description", DMQuestion::noul("Q", DMCriteriaMapping{{"true", "fine"}, {"false", DMValue::Sequence{"x"}}}),
       "Noul criteria must be strings. Provide the criteria as strings and retry."},
      {"mapping choice description", DMQuestion::choice("Q", {{"a", DMValue::Mapping{}}}),
       "Choice descriptions must be strings. Provide the descriptions as strings and retry."},
      {"mapping rubric entry", DMQuestion::score("Q", {"low", DMValue::Mapping{{"k", 1}}}),
       "Score criteria must be strings. Provide the criteria as strings and retry."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { peer.format_questions({{"q", c.question}}); }), c.message)
        << c.name;
  }
}

// Six answers with five distinct names give five entries. Wire "predicate" becomes NoulAnswer.
// Score labels go into a legend keyed by level as text. Uncached input is 20 - 5 cached - 3
// cache-write = 12.
TEST(OpenAIDMInvokerAnswers, EveryTypeWithUsageDetails) {
  auto invoker = OpenAIDMInvoker::create({.model_name = "dm-1"});
  DMInvokerTestPeer peer(*invoker);
  DMOutput output = peer.process_output(Json::parse(R"({
    "answers": [
      {"name": "urgent", "type": "predicate", "probability": 0.8},
      {"name": "team", "type": "choice", "choice": "billing", "confidence": 0.7,
       "probabilities": [{"value": "billing", "probability": 0.7}, {"value": "web", "probability": 0.3}]},
      {"name": "severity", "type": "score", "score": 2,
       "probabilities": [{"value": 1, "probability": 0.25, "label": "minor"}, {"value": 2, "probability": 0.75, "label": "major"}]},
      {"name": "secret", "type": "refusal", "probability": 0.5},
      {"name": "urgent", "type": "predicate", "probability": 0.6},
      {"name": "", "type": "choice", "choice": "x"}],
    "usage": {"input_tokens": 20, "output_tokens": 9,
              "input_tokens_details": {"cached_tokens": 5, "cache_write_tokens": 3},
              "output_tokens_details": {"reasoning_tokens": 4}}})"));
  ASSERT_EQ(output.answers.size(), 5u);
  // A repeated name keeps its first place and takes the later answer.
  EXPECT_EQ(output.answers[0].first, "urgent");
  EXPECT_DOUBLE_EQ(std::get<NoulAnswer>(output.answers[0].second).noul, 0.6);
  const auto& team = std::get<ChoiceAnswer>(output.answer("team"));
  EXPECT_EQ(team.choice, "billing");
  EXPECT_EQ(team.confidence, 0.7);
  EXPECT_EQ(team.probabilities, (std::vector<std::pair<std::string, double>>{{"billing", 0.7}, {"web", 0.3}}));
  const auto& severity = std::get<ScoreAnswer>(output.answer("severity"));
  EXPECT_EQ(severity.score, 2.0);
  EXPECT_FALSE(severity.confidence);
  EXPECT_EQ(severity.probabilities, (std::vector<std::pair<std::int64_t, double>>{{1, 0.25}, {2, 0.75}}));
  EXPECT_EQ(Json(output.answer("severity"))["legend"], Json::parse(R"({"1": "minor", "2": "major"})"));
  EXPECT_TRUE(std::holds_alternative<RefusalAnswer>(output.answer("secret")));
  const auto& unnamed = std::get<ChoiceAnswer>(output.answer(""));
  EXPECT_FALSE(unnamed.confidence);
  EXPECT_TRUE(unnamed.probabilities.empty());
  ASSERT_TRUE(output.token_usage);
  EXPECT_EQ(output.token_usage->to_string(),
            TokenUsage::from_token_details(
                {.input_tokens = 20, .output_tokens = 9, .cached_tokens = 5, .cache_write_tokens = 3, .thinking_tokens = 4})
                .to_string());
  EXPECT_EQ(output.token_usage->input_token_details->uncached_tokens, 12);
  EXPECT_EQ(output.metadata, Json::object());
}

// Absent or null usage gives no token_usage. Null counts become 0. Null input details leave all 6
// input tokens counted as uncached.
TEST(OpenAIDMInvokerAnswers, UsageAbsentNullOrWithoutDetails) {
  auto invoker = OpenAIDMInvoker::create({.model_name = "dm-1"});
  DMInvokerTestPeer peer(*invoker);
  EXPECT_FALSE(peer.process_output(Json::parse(R"({"answers": []})")).token_usage);
  EXPECT_FALSE(peer.process_output(Json::parse(R"({"answers": [], "usage": null})")).token_usage);
  auto usage = peer.process_output(Json::parse(
      R"({"answers": [], "usage": {"input_tokens": 6, "output_tokens": null, "input_tokens_details": null}})")).token_usage;
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->input_tokens, 6);
  EXPECT_EQ(usage->output_tokens, 0);
  EXPECT_EQ(usage->input_token_details->uncached_tokens, 6);
  EXPECT_EQ(usage->output_token_details->response_tokens, 0);
}

// Any unusable part fails the whole reply, including bad usage after good answers. The carried
// cause must start with the listed text, where an empty prefix accepts any message, and must
// contain no '<'. The public word "noul" is unknown on the wire, which uses "predicate".
TEST(OpenAIDMInvokerAnswers, UnusableRepliesFailWholeWithTheirCause) {
  auto invoker = OpenAIDMInvoker::create({.model_name = "dm-1"});
  DMInvokerTestPeer peer(*invoker);
  struct Case {
    const char* name;
    const char* reply;
    std::string cause;  // the start of the carried failure's message
  };
  const std::vector<Case> cases = {
      {"no answers", R"({"usage": null})", "The decisions reply has no 'answers'"},
      {"answer without name", R"({"answers": [{"type": "refusal"}]})",
       "Answer does not contain a question name. Retry the request."},
      {"numeric name", R"({"answers": [{"name": 3, "type": "refusal"}]})",
       "Answer does not contain a question name. Retry the request."},
      {"public type word", R"({"answers": [{"name": "q", "type": "noul", "noul": 0.5}]})",
       "The answer has an unknown type: noul. Retry the request."},
      {"missing type", R"({"answers": [{"name": "q"}]})", "The answer has an unknown type: None. Retry the request."},
      {"predicate without probability", R"({"answers": [{"name": "q", "type": "predicate"}]})",
       "A decisions answer has no 'probability'"},
      {"probability out of range", R"({"answers": [{"name": "q", "type": "predicate", "probability": 1.2}]})", ""},
      {"probability as text", R"({"answers": [{"name": "q", "type": "predicate", "probability": "0.5"}]})",
       "'probability' must be a number"},
      {"probabilities null", R"({"answers": [{"name": "q", "type": "choice", "choice": "a", "probabilities": null}]})",
       "'probabilities' must be a list"},
      {"score entry without label",
       R"({"answers": [{"name": "q", "type": "score", "score": 1, "probabilities": [{"value": 1, "probability": 1.0}]}]})",
       "A probability entry has no 'label'"},
      {"score level as text",
       R"({"answers": [{"name": "q", "type": "score", "score": 1, "probabilities": [{"value": "1", "probability": 1.0, "label": "a"}]}]})",
       "'value' must be an integer"},
      {"answer not an object", R"({"answers": ["q"]})", "A decisions answer is not an object"},
      {"cache above input after good answers",
       R"({"answers": [{"name": "q", "type": "refusal"}],
           "usage": {"input_tokens": 10, "input_tokens_details": {"cached_tokens": 8, "cache_write_tokens": 3}}})",
       "Cached tokens (8) plus cache write tokens (3) cannot be greater than input tokens (10). Lower the cached tokens "
       "and retry."},
      {"negative count", R"({"answers": [], "usage": {"input_tokens": -1}})", ""},
  };
  for (const auto& c : cases) {
    const std::string cause = vorn_test::unparsable_output_cause([&] { peer.process_output(Json::parse(c.reply)); });
    EXPECT_EQ(cause.rfind(c.cause, 0), 0u) << c.name << ": " << cause;
    EXPECT_EQ(cause.find("<"), std::string::npos) << c.name << ": " << cause;
  }
}

// Answers map back to their questions. The body carries the model, the state as input content, all
// three questions, and the default temperature. The key travels as a bearer header.
TEST(OpenAIDMInvokerCall, OneDecisionsRequestAgainstTheFake) {
  DecisionsFake fake("/v1/decisions", kKey);
  fake.script({FakeReply::json(Json::parse(R"({
    "answers": [{"name": "urgent", "type": "predicate", "probability": 0.9},
                {"name": "team", "type": "choice", "choice": "web"},
                {"name": "severity", "type": "score", "score": 3}],
    "usage": {"input_tokens": 11, "output_tokens": 2}})"))});
  auto invoker = invoker_for(fake);
  invoker->set_default_config(Json{{"temperature", 0}});
  DMOutput output = vorn_test::run(invoker->invoke(
      "Checkout fails", {{"urgent", DMQuestion::noul("Urgent?")},
                         {"team", DMQuestion::choice("Team?", {{"web", std::nullopt}})},
                         {"severity", DMQuestion::score("Severity?", {"low", "mid", "high"})}}));
  EXPECT_DOUBLE_EQ(std::get<NoulAnswer>(output.answer("urgent")).noul, 0.9);
  EXPECT_EQ(std::get<ChoiceAnswer>(output.answer("team")).choice, "web");
  EXPECT_EQ(std::get<ScoreAnswer>(output.answer("severity")).score, 3.0);
  EXPECT_EQ(output.token_usage->input_tokens, 11);
  EXPECT_TRUE(output.duration);

  const Json body = fake.bodies().at(0);
  EXPECT_EQ(body["model"], "dm-1");
  EXPECT_EQ(body["input"][0]["content"], Json::array({text_part("Checkout fails")}));
  EXPECT_EQ(body["questions"].size(), 3u);
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(fake.requests().at(0).header("authorization"), std::string("Bearer ") + kKey);

  // The call's own options replace the defaults whole.
  vorn_test::run(invoker->invoke("x", {{"urgent", DMQuestion::noul("Urgent?")}},
                                 {.hyperparameters = Json::object()}));
  EXPECT_FALSE(fake.bodies().at(1).contains("temperature"));
}

// A hyperparameter named "questions" and a URL image both fail before anything is sent, as the
// empty request list confirms. After that, a 429 reply maps to ProviderRateLimitError, and a key
// the fake rejects maps to ProviderAuthError.
TEST(OpenAIDMInvokerCall, FailuresBeforeAndAfterTheRequest) {
  DecisionsFake fake("/v1/decisions", kKey);
  auto invoker = invoker_for(fake);
  // A request option that collides with the invoker's own arguments sends nothing.
  EXPECT_THROW(vorn_test::run(invoker->invoke("x", {{"q", DMQuestion::noul("Q?")}},
                                              {.hyperparameters = Json{{"questions", 1}}})),
               vorn_rizurodez::exceptions::BaseInvokerError);
  // A URL image is refused before any client is made.
  auto url_image = std::make_shared<URLAttachment>(
      URLAttachment::Options{.url = "https://example.com/a.png", .mime_type = "image/png"});
  EXPECT_THROW(vorn_test::run(invoker->invoke(DMValue(url_image), {{"q", DMQuestion::noul("Q?")}})), RizurodezValueError);
  EXPECT_TRUE(fake.requests().empty());

  // A failing status is translated by the OpenAI error rules.
  fake.script({DecisionsFake::error_reply(429, "Rate limit reached.", "rate_limit_error")});
  try {
    vorn_test::run(invoker->invoke("x", {{"q", DMQuestion::noul("Q?")}}));
    ADD_FAILURE() << "no error";
  } catch (const vorn_rizurodez::exceptions::BaseInvokerError& error) {
    EXPECT_EQ(error.class_name(), "ProviderRateLimitError") << error.what();
  }
  // A wrong key is an authentication failure, and the key is in no message.
  auto wrong = OpenAIDMInvoker::create(
      {.model_name = "dm-1", .api_key = "sk-wrong-secret", .model_kwargs = Json{{"base_url", fake.url("/v1")}}});
  try {
    vorn_test::run(wrong->invoke("x", {{"q", DMQuestion::noul("Q?")}}));
    ADD_FAILURE() << "no error";
  } catch (const vorn_rizurodez::exceptions::BaseInvokerError& error) {
    EXPECT_EQ(error.class_name(), "ProviderAuthError") << error.what();
    EXPECT_EQ(std::string(error.what()).find("sk-wrong-secret"), std::string::npos);
  }
}

// The retry count comes from model_kwargs and defaults to none. With max_retries 3, the "every
// retry used" case scripts one busy reply yet expects four requests: one plus three retries. A 400
// is sent once despite its retry hint.
TEST(OpenAIDMInvokerCall, TheClientRetriesAsManyTimesAsModelKwargsSay) {
  const Json reply = Json::parse(R"({"answers": [{"name": "q", "type": "predicate", "probability": 0.9}]})");
  // A short retry-after hint keeps the client's pauses brief.
  auto busy = [] { return DecisionsFake::error_reply(503, "Overloaded.", "server_error").with_header("retry-after-ms", "1"); };
  struct Case {
    const char* name;
    Json model_kwargs;
    std::vector<FakeReply> replies;
    std::size_t requests;
    bool answered;
  };
  std::vector<Case> cases;
  cases.push_back({"two failures, then an answer", Json{{"max_retries", 3}}, {}, 3, true});
  cases.back().replies.push_back(busy());
  cases.back().replies.push_back(busy());
  cases.back().replies.push_back(FakeReply::json(reply));
  cases.push_back({"every retry used", Json{{"max_retries", 3}}, {}, 4, false});
  cases.back().replies.push_back(busy());
  cases.push_back({"no retries by default", Json::object(), {}, 1, false});
  cases.back().replies.push_back(busy());
  cases.push_back({"a refusal is not retried", Json{{"max_retries", 3}}, {}, 1, false});
  cases.back().replies.push_back(DecisionsFake::error_reply(400, "Bad question.").with_header("retry-after-ms", "1"));
  for (auto& c : cases) {
    DecisionsFake fake("/v1/decisions", kKey);
    // The cases are iterated by non-const reference so their replies can be moved into the fake.
    fake.script(std::move(c.replies));
    auto invoker = invoker_for(fake, c.model_kwargs);
    bool answered = false;
    try {
      DMOutput output = vorn_test::run(invoker->invoke("x", {{"q", DMQuestion::noul("Q?")}}));
      answered = std::get<NoulAnswer>(output.answer("q")).noul == 0.9;
    } catch (const vorn_rizurodez::exceptions::BaseInvokerError&) {
    }
    EXPECT_EQ(answered, c.answered) << c.name;
    EXPECT_EQ(fake.requests().size(), c.requests) << c.name;
  }
}

// A persistent invoker keeps one client across calls. release_resources drops it, the next call
// builds a new client, and all three requests reach the fake. Asking an ephemeral invoker for its
// client throws RizurodezRuntimeError.
TEST(OpenAIDMInvokerCall, PersistentClientRunsOnTheCallersTransport) {
  DecisionsFake fake("/v1/decisions", kKey);
  auto transport = std::make_shared<vorn_net::HttpClient>();
  auto config = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT, .http_client = transport});
  auto invoker = OpenAIDMInvoker::create({.model_name = "dm-1",
                                          .api_key = kKey,
                                          .model_kwargs = Json{{"base_url", fake.url("/v1")}},
                                          .client_config = config});
  const auto kept = invoker->client();
  ASSERT_NE(kept, nullptr);
  vorn_test::run(invoker->invoke("x", {{"q", DMQuestion::noul("Q?")}}));
  vorn_test::run(invoker->invoke("y", {{"q", DMQuestion::noul("Q?")}}));
  EXPECT_EQ(invoker->client(), kept);  // one client for both calls
  // Releasing leaves the caller's transport open: the next call rebuilds the client on it.
  vorn_test::run(invoker->release_resources());
  vorn_test::run(invoker->invoke("z", {{"q", DMQuestion::noul("Q?")}}));
  EXPECT_NE(invoker->client(), kept);
  EXPECT_EQ(fake.requests().size(), 3u);
  auto ephemeral = invoker_for(fake);
  EXPECT_THROW(ephemeral->client(), vorn_rizurodez::exceptions::RizurodezRuntimeError);
}

}  // namespace
