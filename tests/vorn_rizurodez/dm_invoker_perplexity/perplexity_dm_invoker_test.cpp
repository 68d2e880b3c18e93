// The Perplexity decision invoker: key and client options, state and question formatting,
// answer and usage translation, and whole calls against the loopback fake.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/decisions_fake.hpp"
#include "support/dm_invoker_test_peer.hpp"
#include "support/dm_output_failure.hpp"
#include "support/error_message.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "vorn_rizurodez/dm_invoker/perplexity_dm_invoker.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/config.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_rizurodez::dm_invoker::PerplexityDMInvoker;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_test::DecisionsFake;
using vorn_test::DMInvokerTestPeer;
using vorn_test::FakeReply;
using namespace vorn_rizurodez::schema;

// This is the only key the fake accepts in the call tests. invoker_for falls back to it whenever
// the options carry no key, so an invoker given any other key is refused by the fake.
constexpr const char* kKey = "pplx-test";

// Builds an invoker aimed at the loopback fake. The model name and the decisions endpoint are
// always overwritten, so callers can vary only the key, the client config and the remaining
// options.
std::shared_ptr<PerplexityDMInvoker> invoker_for(const DecisionsFake& fake, PerplexityDMInvoker::Options options = {}) {
  options.model_name = "sonar-decide";
  // Only a missing key is filled in. An explicit one such as "pplx-wrong-secret" passes through
  // unchanged, so the refusal path can be reached.
  if (!options.api_key) options.api_key = kKey;
  options.decisions_endpoint = fake.url("/v1/decisions");
  return PerplexityDMInvoker::create(std::move(options));
}

std::shared_ptr<Attachment> png(std::string filename) {
  return std::make_shared<Attachment>(
      Attachment::Options{.data = "PNG", .filename = std::move(filename), .mime_type = "image/png", .extension = "png"});
}
// The formatted part expected wherever an attachment built by png() appears in a state.
const Json kImagePart = Json::parse(R"({"type": "image_url", "image_url": {"url": "data:image/png;base64,UE5H"}})");

// With an empty api_key argument the key is read from PERPLEXITY_API_KEY. The expected client
// options hold only the default timeout of 30.0, which shows the key is kept out of client_kwargs.
// model_id prefixes the model name with "perplexity/".
TEST(PerplexityDMInvokerConstruction, KeyComesFromArgumentOrEnvironmentAndStaysOutOfClientOptions) {
  {
    vorn_test::ScopedEnv key("PERPLEXITY_API_KEY", "pplx-env");
    auto invoker = PerplexityDMInvoker::create({.model_name = "m", .api_key = ""});
    EXPECT_EQ(invoker->client_kwargs(), Json::parse(R"({"timeout": 30.0})"));
    EXPECT_EQ(invoker->model_id(), "perplexity/m");
  }
  // A nullptr value unsets the variable. With no key argument either, creation must throw
  // RizurodezValueError with exactly this message.
  vorn_test::ScopedEnv none("PERPLEXITY_API_KEY", nullptr);
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] { PerplexityDMInvoker::create({.model_name = "m"}); }),
            "The API key is missing. Provide `api_key` or set the 'PERPLEXITY_API_KEY' environment variable and retry.");
  // Both retry_config and model_kwargs set a timeout. The expected client_kwargs hold 5, so the
  // model_kwargs value wins over the retry config's 12.5.
  auto timed = PerplexityDMInvoker::create(
      {.model_name = "m", .api_key = "k", .retry_config = Json{{"timeout", 12.5}}, .model_kwargs = Json{{"timeout", 5}}});
  EXPECT_EQ(timed->client_kwargs(), Json::parse(R"({"timeout": 5})"));
  // Client option names are checked when the invoker is created. An unknown name such as 'verify'
  // fails construction instead of reaching the client.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] {
              PerplexityDMInvoker::create({.model_name = "m", .api_key = "k", .model_kwargs = Json{{"verify", false}}});
            }),
            "Invalid client options: unknown Perplexity client option 'verify'. Fix `model_kwargs` and retry.");
}

TEST(PerplexityDMInvokerFormatting, ImagesReplacedInPlaceAndQuestionsKeepTheirShape) {
  auto invoker = PerplexityDMInvoker::create({.model_name = "m", .api_key = "k"});
  // The peer reaches the invoker's formatting and output hooks without any network call.
  DMInvokerTestPeer peer(*invoker);
  // A plain string passes through unchanged, but a lone attachment becomes a one-element array
  // holding its image part.
  EXPECT_EQ(peer.format_state("A refund request."), "A refund request.");
  EXPECT_EQ(peer.format_state(png("a.png")), Json::array({kImagePart}));
  // Inside mappings and sequences, at any depth, each attachment is replaced where it stands.
  // Keys, order and other values such as 3 are kept.
  EXPECT_EQ(peer.format_state(DMValue::Mapping{{"note", "late"}, {"photo", png("a.png")},
                                               {"more", DMValue::Sequence{DMValue::Mapping{{"p", png("b.png")}}, 3}}}),
            (Json{{"note", "late"}, {"photo", kImagePart}, {"more", Json::array({Json{{"p", kImagePart}}, 3})}}));
  EXPECT_EQ(peer.format_state(DMValue::Sequence{"look", png("a.png")}), Json::array({"look", kImagePart}));

  // Each question becomes an object with a type and instructions. Criteria appear only when given:
  // "late" has none, while "why" keeps its null entries as null. Score criteria stay a list, and
  // mapping instructions stay an object.
  Json questions = peer.format_questions(
      {{"late", DMQuestion::noul("Late?")},
       {"why", DMQuestion::noul("Late?", DMCriteriaMapping{{"true", "After noon."}, {"false", std::nullopt}})},
       {"team", DMQuestion::choice("Team?", {{"web", std::nullopt}})},
       {"severity", DMQuestion::score(DMValue::Mapping{{"ask", "Severity?"}}, {"low", "high"})}});
  EXPECT_EQ(questions, Json::parse(R"({
    "late": {"type": "noul", "instructions": "Late?"},
    "why": {"type": "noul", "instructions": "Late?", "criteria": {"true": "After noon.", "false": null}},
    "team": {"type": "choice", "instructions": "Team?", "criteria": {"web": null}},
    "severity": {"type": "score", "instructions": {"ask": "Severity?"}, "criteria": ["low", "high"]}})"));
}

TEST(PerplexityDMInvokerAnswers, RecordsReadStrictlyWithScoreLevelsAsIntegers) {
  auto invoker = PerplexityDMInvoker::create({.model_name = "m", .api_key = "k"});
  DMInvokerTestPeer peer(*invoker);
  const Json reply = Json::parse(R"({
    "answers": {
      "late": {"type": "noul", "noul": 0.2},
      "team": {"type": "choice", "choice": "web", "confidence": 0.9, "probabilities": {"web": 0.9, "ops": 0.1}},
      "severity": {"type": "score", "score": 5, "legend": {"1": "low", "5": "high"}, "probabilities": {"1": 0.25, "5": 0.75}},
      "plain": {"type": "score", "score": 1}},
    "usage": {"input_tokens": 30, "output_tokens": null}})");
  // A copy of the reply is kept to check that process_output reads it without changing it.
  const Json untouched = reply;
  DMOutput output = peer.process_output(reply);
  EXPECT_EQ(reply, untouched);
  EXPECT_DOUBLE_EQ(std::get<NoulAnswer>(output.answer("late")).noul, 0.2);
  EXPECT_EQ(std::get<ChoiceAnswer>(output.answer("team")).probabilities,
            (std::vector<std::pair<std::string, double>>{{"web", 0.9}, {"ops", 0.1}}));
  const auto& severity = std::get<ScoreAnswer>(output.answer("severity"));
  // Probability keys such as "1" and "5" are read as integer levels, and reply order is kept.
  EXPECT_EQ(severity.probabilities, (std::vector<std::pair<std::int64_t, double>>{{1, 0.25}, {5, 0.75}}));
  // legend.at(1) is the second legend entry in reply order, so its level is 5.
  EXPECT_EQ(severity.legend.at(1).first, 5);
  // A score answer with no legend yields an empty legend rather than a failure.
  EXPECT_TRUE(std::get<ScoreAnswer>(output.answer("plain")).legend.empty());
  EXPECT_EQ(output.token_usage->input_tokens, 30);
  // The null output_tokens count reads as 0. No input token details are set because the reply
  // gives none.
  EXPECT_EQ(output.token_usage->output_tokens, 0);
  EXPECT_FALSE(output.token_usage->input_token_details);
  EXPECT_EQ(output.metadata, Json::object());

  // Whether usage is missing or null, token_usage is still set, with zero counts.
  for (const char* no_usage : {R"({"answers": {}})", R"({"answers": {}, "usage": null})"}) {
    DMOutput empty = peer.process_output(Json::parse(no_usage));
    EXPECT_TRUE(empty.answers.empty());
    ASSERT_TRUE(empty.token_usage) << no_usage;  // never absent
    EXPECT_EQ(empty.token_usage->input_tokens, 0);
  }
}

TEST(PerplexityDMInvokerAnswers, UnusableRepliesFailWholeWithTheirCause) {
  auto invoker = PerplexityDMInvoker::create({.model_name = "m", .api_key = "k"});
  DMInvokerTestPeer peer(*invoker);
  struct Case {
    const char* name;
    const char* reply;
    std::string cause;
  };
  // Each case gives the expected start of the failure cause. An empty expected cause only requires
  // that parsing fails, whatever the message says.
  const std::vector<Case> cases = {
      {"no answers", R"({})", "The decisions reply has no 'answers'"},
      {"answers as a list", R"({"answers": []})", "'answers' must be an object"},
      {"answer as a list", R"({"answers": {"q": [1]}})", "The decisions answer is not an object. Retry the request."},
      {"refusal", R"({"answers": {"q": {"type": "refusal"}}})",
       "The decisions answer has an unknown type. Retry the request."},
      {"predicate", R"({"answers": {"q": {"type": "predicate", "probability": 0.5}}})",
       "The decisions answer has an unknown type. Retry the request."},
      {"legend null", R"({"answers": {"q": {"type": "score", "score": 1, "legend": null}}})",
       "'legend' must be an object"},
      {"level that is no integer", R"({"answers": {"q": {"type": "score", "score": 1, "probabilities": {"x": 0.5}}}})",
       "invalid literal for int() with base 10: 'x'"},
      {"extra field", R"({"answers": {"q": {"type": "noul", "noul": 0.5, "why": "because"}}})", ""},
      {"probability out of range", R"({"answers": {"q": {"type": "noul", "noul": 1.5}}})", ""},
      {"usage as a list", R"({"answers": {}, "usage": [1]})", "The decisions usage is not an object"},
      {"negative count", R"({"answers": {}, "usage": {"input_tokens": -3}})", ""},
  };
  for (const auto& c : cases) {
    const std::string cause = vorn_test::unparsable_output_cause([&] { peer.process_output(Json::parse(c.reply)); });
    // rfind at position 0 checks that the cause starts with the expected text.
    EXPECT_EQ(cause.rfind(c.cause, 0), 0u) << c.name << ": " << cause;
    // Checked for every case, including those whose expected cause is empty.
    EXPECT_EQ(cause.find("<"), std::string::npos) << c.name << ": " << cause;
  }
}

TEST(PerplexityDMInvokerCall, OnePostWithTheBearerKeyAgainstTheFake) {
  // The fake serves the decisions path and accepts only kKey as the bearer key. script sets the
  // reply it gives to the next request.
  DecisionsFake fake("/v1/decisions", kKey);
  fake.script({FakeReply::json(Json::parse(R"({
    "answers": {"late": {"type": "noul", "noul": 0.7},
                "team": {"type": "choice", "choice": "ops"},
                "severity": {"type": "score", "score": 2, "probabilities": {"1": 0.5, "2": 0.5}}},
    "usage": {"input_tokens": 8, "output_tokens": 1}})"))});
  auto invoker = invoker_for(fake);
  // vorn_test::run drives the invoke coroutine to completion, so the request is sent and the reply
  // processed before the checks.
  DMOutput output = vorn_test::run(invoker->invoke(
      DMValue::Mapping{{"photo", png("a.png")}},
      {{"late", DMQuestion::noul("Late?")},
       {"team", DMQuestion::choice("Team?", {{"ops", std::nullopt}})},
       {"severity", DMQuestion::score("Severity?", {"low", "high"})}},
      {.hyperparameters = Json{{"temperature", 0}, {"model", "sonar-pro"}}}));
  EXPECT_DOUBLE_EQ(std::get<NoulAnswer>(output.answer("late")).noul, 0.7);
  EXPECT_EQ(std::get<ChoiceAnswer>(output.answer("team")).choice, "ops");
  EXPECT_EQ(std::get<ScoreAnswer>(output.answer("severity")).score, 2.0);
  EXPECT_EQ(output.token_usage->output_tokens, 1);

  const Json body = fake.bodies().at(0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // The body keeps this key order: model, the formatted state, the questions, and then each
  // hyperparameter merged in at the top level.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "state", "questions", "temperature"}));
  EXPECT_EQ(body["model"], "sonar-pro");  // a request option of that name replaces the model
  // The attachment in the state arrives at the fake already replaced by its image part.
  EXPECT_EQ(body["state"], Json({{"photo", kImagePart}}));
  // The key is sent only as a bearer authorization header.
  EXPECT_EQ(fake.requests().at(0).header("authorization"), std::string("Bearer ") + kKey);
}

TEST(PerplexityDMInvokerCall, FailingStatusesAndBodiesThatAreNoJSON) {
  DecisionsFake fake("/v1/decisions", kKey);
  auto invoker = invoker_for(fake);
  struct Case {
    const char* name;
    FakeReply reply;
    std::string error_class;
  };
  // Failing statuses map to error classes by status: 400 gives invalid arguments and 503 gives
  // overloaded. A 200 reply whose body is not JSON becomes an InvokerRuntimeError.
  const std::vector<Case> cases = {
      {"bad request", DecisionsFake::error_reply(400, "Unknown model."), "ProviderInvalidArgsError"},
      {"server error", DecisionsFake::error_reply(503, "Overloaded."), "ProviderOverloadedError"},
      {"not JSON", FakeReply::text("<html>oops</html>", 200, "text/html"), "InvokerRuntimeError"},
  };
  for (const auto& c : cases) {
    // Each case replaces the fake's reply, then calls the same invoker again.
    fake.script({c.reply});
    try {
      vorn_test::run(invoker->invoke("x", {{"q", DMQuestion::noul("Q?")}}));
      // Reached only if invoke returns normally, which counts as a failure here.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const vorn_rizurodez::exceptions::BaseInvokerError& error) {
      EXPECT_EQ(error.class_name(), c.error_class) << c.name << ": " << error.what();
    }
  }
  // A wrong key: the service refuses it, and the key shows in no message.
  auto wrong = invoker_for(fake, {.api_key = "pplx-wrong-secret"});
  try {
    vorn_test::run(wrong->invoke("x", {{"q", DMQuestion::noul("Q?")}}));
    ADD_FAILURE() << "no error";
  } catch (const vorn_rizurodez::exceptions::BaseInvokerError& error) {
    EXPECT_EQ(error.class_name(), "ProviderAuthError") << error.what();
    // The refused key must not appear anywhere in the error text.
    EXPECT_EQ(std::string(error.what()).find("pplx-wrong-secret"), std::string::npos);
  }
}

TEST(PerplexityDMInvokerCall, SharedClientServesEachInvokersOwnKey) {
  DecisionsFake fake("/v1/decisions", kKey);
  fake.script({FakeReply::json({{"answers", Json::object()}})});
  auto transport = std::make_shared<vorn_net::HttpClient>();
  // A persistent client config wraps a transport that the test owns. Both invokers below share
  // this config.
  auto config = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT, .http_client = transport});
  auto right = invoker_for(fake, {.client_config = config});
  // Uses the same shared config as the invoker above, but with a key the fake refuses.
  auto wrong = invoker_for(fake, {.api_key = "pplx-other", .client_config = config});
  vorn_test::run(right->invoke("x", {{"q", DMQuestion::noul("Q?")}}));
  // The second request is refused even though the first succeeded over the same transport. This
  // shows the key is applied per invoker, not stored in the shared client.
  EXPECT_THROW(vorn_test::run(wrong->invoke("x", {{"q", DMQuestion::noul("Q?")}})),
               vorn_rizurodez::exceptions::BaseInvokerError);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The refused request carries the second invoker's own key, not the one used first.
  EXPECT_EQ(requests[1].header("authorization"), "Bearer pplx-other");
  // Releasing one invoker's resources must not close a transport supplied through the client
  // config.
  vorn_test::run(right->release_resources());
  vorn_test::run(right->invoke("y", {{"q", DMQuestion::noul("Q?")}}));  // the caller's transport stays usable
}

}  // namespace
