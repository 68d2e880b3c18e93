// The ZivuRovo decision invoker and the OpenRouter invoker built on it: keys and client
// options, the System One request, answers, usage and metadata, routing preferences in
// "extra_body", and state images through OpenRouter.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/decisions_fake.hpp"
#include "support/dm_invoker_test_peer.hpp"
#include "support/dm_output_failure.hpp"
#include "support/error_message.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "vorn_rizurodez/client_management/client_manager.hpp"
#include "vorn_rizurodez/dm_invoker/openrouter_dm_invoker.hpp"
#include "vorn_rizurodez/dm_invoker/zivurovo_dm_invoker.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/config.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_rizurodez::dm_invoker::OpenRouterDMInvoker;
using vorn_rizurodez::dm_invoker::ZivuRovoDMInvoker;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_test::DecisionsFake;
using vorn_test::DMInvokerTestPeer;
using vorn_test::FakeReply;
using namespace vorn_rizurodez::schema;

// The key the fakes are built with and the invokers are given; the call test checks that it
// arrives as a Bearer authorization header and never shows up in an error message.
constexpr const char* kKey = "zr-test";

// One answer of each type plus usage and provider metadata; the tests read its provider value back
// from the output metadata to tell that a request reached the fake and was answered.
const Json kReply = Json::parse(R"({
  "answers": {"urgent": {"type": "noul", "noul": 0.8},
              "team": {"type": "choice", "choice": "web", "probabilities": {"web": 1.0}},
              "severity": {"type": "score", "score": 2, "legend": {"1": "low", "2": "high"}}},
  "usage": {"input_tokens": 14, "output_tokens": 3},
  "provider": "acme-gpu",
  "is_byok": false})");

// The names match the answers in kReply, so one reply fits every call; the call test checks how
// each is serialized: noul and choice criteria as objects (an option without description as null),
// score levels as an array.
DMQuestions three_questions() {
  return {{"urgent", DMQuestion::noul("Urgent?", DMCriteriaMapping{{"true", "Blocked."}})},
          {"team", DMQuestion::choice("Team?", {{"web", std::nullopt}, {"ops", "Servers"}})},
          {"severity", DMQuestion::score("Severity?", {"low", "high"})}};
}

std::shared_ptr<Attachment> png(std::string filename) {
  return std::make_shared<Attachment>(
      Attachment::Options{.data = "PNG", .filename = std::move(filename), .mime_type = "image/png", .extension = "png"});
}
// The image_url content part the OpenRouter invoker is expected to produce for a png() attachment:
// a base64 data URL carrying the attachment's MIME type.
const Json kImagePart = Json::parse(R"({"type": "image_url", "image_url": {"url": "data:image/png;base64,UE5H"}})");

// A request body's members other than its own model, state and questions.
Json members_beyond_the_calls_own(const Json& body) {
  // Starting from an empty object lets a body with only the call's own fields compare equal to
  // Json::object(), as the cases without routing preference or options expect.
  Json extra = Json::object();
  for (const auto& [key, value] : body.items()) {
    // The three fields the invoker sets itself are skipped, so what remains is routing preferences
    // and hyperparameters, compared against each case's expected extras.
    if (key != "model" && key != "state" && key != "questions") extra[key] = value;
  }
  return extra;
}

TEST(ZivuRovoDMInvokerConstruction, KeysAndClientOptions) {
  {
    vorn_test::ScopedEnv key("ZIVUROVO_API_KEY", "zr-env");
    // An empty api_key makes create fall back to ZIVUROVO_API_KEY.
    auto invoker = ZivuRovoDMInvoker::create({.model_name = "jev-latest", .api_key = ""});
    // Default client options: the public base URL, the model, no client retries and a 30 s
    // timeout; the key itself never appears among them.
    EXPECT_EQ(invoker->client_kwargs(), Json::parse(R"({"base_url": "https://api.zivurovo.com", "model": "jev-latest",
                                                        "retry": {"max_retries": 0}, "timeout": 30.0})"));
    EXPECT_EQ(invoker->model_id(), "zivurovo/jev-latest");
  }
  // Neither variable gives a key from here on (nullptr for one, an empty string for the other), so
  // each create below without api_key fails with the missing-key message.
  vorn_test::ScopedEnv no_zivurovo("ZIVUROVO_API_KEY", nullptr);
  vorn_test::ScopedEnv no_openrouter("OPENROUTER_API_KEY", "");
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] { ZivuRovoDMInvoker::create({.model_name = "m"}); }),
            "The API key is missing. Provide `api_key` or set the 'ZIVUROVO_API_KEY' environment variable and retry.");
  {
    // The OpenRouter invoker reads its own variable only.
    vorn_test::ScopedEnv zivurovo_key("ZIVUROVO_API_KEY", "zr-env");
    // ZIVUROVO_API_KEY is set in this scope, yet the OpenRouter invoker still fails and names
    // OPENROUTER_API_KEY.
    EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] { OpenRouterDMInvoker::create({.model_name = "m"}); }),
              "The API key is missing. Provide `api_key` or set the 'OPENROUTER_API_KEY' environment variable and "
              "retry.");
  }
  // model_kwargs override the timeout and base URL; its api_key "b" is taken out of the client
  // options, as the expected JSON shows, and the integer 5 stays an integer.
  auto custom = ZivuRovoDMInvoker::create(
      {.model_name = "m", .api_key = "a", .model_kwargs = Json{{"timeout", 5}, {"api_key", "b"}, {"base_url", "https://x"}}});
  EXPECT_EQ(custom->client_kwargs(), Json::parse(R"({"base_url": "https://x", "model": "m",
                                                     "retry": {"max_retries": 0}, "timeout": 5})"));
  // `model_kwargs` may replace the retry policy; a refused client option is the package's error.
  auto retrying = ZivuRovoDMInvoker::create({.model_name = "m", .api_key = "a", .model_kwargs = Json{{"retry", {{"max_retries", 2}}}}});
  EXPECT_EQ(retrying->client_kwargs()["retry"], Json::parse(R"({"max_retries": 2})"));
  // A negative max_retries is refused at create, wrapped as a RizurodezValueError with the
  // "Invalid client options:" prefix and a pointer to `model_kwargs`.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] {
              ZivuRovoDMInvoker::create({.model_name = "m", .api_key = "a", .model_kwargs = Json{{"retry", {{"max_retries", -1}}}}});
            }),
            "Invalid client options: ZivuRovo client option 'retry' must be {\"max_retries\": n} with a whole number n "
            "of 0 or more. Fix `model_kwargs` and retry.");
  // The OpenRouter invoker checks options with the ZivuRovo client's rules, so an unknown option
  // is reported under the ZivuRovo name.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] {
              OpenRouterDMInvoker::create({.model_name = "m", .api_key = "a", .model_kwargs = Json{{"proxy", "http://p"}}});
            }),
            "Invalid client options: unknown ZivuRovo client option 'proxy'. Fix `model_kwargs` and retry.");
  // Without a base_url the OpenRouter endpoint is used, and both provider and model_id carry the
  // "openrouter" prefix in front of the routed model name.
  auto routed = OpenRouterDMInvoker::create({.model_name = "zivurovo/jev", .api_key = "k"});
  EXPECT_EQ(routed->client_kwargs()["base_url"], "https://openrouter.ai/api");
  EXPECT_EQ(routed->model_provider(), "openrouter");
  EXPECT_EQ(routed->model_id(), "openrouter/zivurovo/jev");
}

TEST(ZivuRovoDMInvokerCall, SystemOneRequestAnswersUsageAndMetadata) {
  // The fake answers on the System One path only and holds kKey; a second scripted reply follows
  // further down.
  DecisionsFake fake("/v1/system-one", kKey);
  fake.script({FakeReply::json(kReply)});
  // Pointing base_url at the fake is the only change from a real setup.
  auto invoker = ZivuRovoDMInvoker::create(
      {.model_name = "jev-latest", .api_key = kKey, .model_kwargs = Json{{"base_url", fake.url()}}});
  // The hyperparameters travel as top-level members of the body, beside model, state and
  // questions.
  DMOutput output = vorn_test::run(invoker->invoke(DMValue::Mapping{{"ticket", "Checkout fails"}, {"n", 2}},
                                                   three_questions(), {.hyperparameters = Json{{"temperature", 0}}}));
  EXPECT_DOUBLE_EQ(std::get<NoulAnswer>(output.answer("urgent")).noul, 0.8);
  EXPECT_EQ(std::get<ChoiceAnswer>(output.answer("team")).choice, "web");
  EXPECT_EQ(std::get<ScoreAnswer>(output.answer("severity")).legend.size(), 2u);
  EXPECT_EQ(output.token_usage->input_tokens, 14);
  // Only provider and is_byok from the reply end up in metadata; answers and usage are read into
  // their own fields.
  EXPECT_EQ(output.metadata, Json::parse(R"({"provider": "acme-gpu", "is_byok": false})"));

  // The mapping state keeps its member order because the JSON type is ordered; temperature sits
  // last, after the call's own fields.
  EXPECT_EQ(fake.bodies().at(0), Json::parse(R"({
    "model": "jev-latest",
    "state": {"ticket": "Checkout fails", "n": 2},
    "questions": {
      "urgent": {"type": "noul", "instructions": "Urgent?", "criteria": {"true": "Blocked."}},
      "team": {"type": "choice", "instructions": "Team?", "criteria": {"web": null, "ops": "Servers"}},
      "severity": {"type": "score", "instructions": "Severity?", "criteria": ["low", "high"]}},
    "temperature": 0})"));
  EXPECT_EQ(fake.requests().at(0).header("authorization"), std::string("Bearer ") + kKey);

  // An option named like one of the call's own arguments sends nothing.
  EXPECT_THROW(vorn_test::run(invoker->invoke("x", three_questions(), {.hyperparameters = Json{{"questions", 1}}})),
               vorn_rizurodez::exceptions::BaseInvokerError);
  EXPECT_EQ(fake.requests().size(), 1u);
  // A failing status is translated by the ZivuRovo rules; the key shows in no message.
  fake.script({DecisionsFake::error_reply(402, "Insufficient credits.")});
  try {
    vorn_test::run(invoker->invoke("x", three_questions()));
    // Reached only when invoke returns instead of throwing, so a missing error fails the test
    // rather than passing silently.
    ADD_FAILURE() << "no error";
  } catch (const vorn_rizurodez::exceptions::BaseInvokerError& error) {
    EXPECT_EQ(error.class_name(), "ProviderBillingError") << error.what();
    // The error text must not carry the key, even though the request did.
    EXPECT_EQ(std::string(error.what()).find(kKey), std::string::npos);
  }
}

TEST(ZivuRovoDMInvokerAnswers, MetadataAndUsageFromTypedFieldsOrTheRawBody) {
  // No base_url is needed here: the peer's process_output reads a response body directly, without
  // any request.
  auto invoker = ZivuRovoDMInvoker::create({.model_name = "m", .api_key = "k"});
  DMInvokerTestPeer peer(*invoker);
  struct Case {
    const char* name;
    const char* response;
    Json metadata;
    std::int64_t input_tokens;
  };
  // Typed fields come first and raw_http_response is the fallback; an empty typed provider still
  // hides the raw one and is dropped itself, a textual is_byok is dropped, and a list as raw body
  // gives no metadata.
  const std::vector<Case> cases = {
      {"typed fields", R"({"answers": {}, "provider": "p", "is_byok": true})", {{"provider", "p"}, {"is_byok", true}}, 0},
      {"raw body only", R"({"answers": {}, "raw_http_response": {"provider": "q", "is_byok": false}})",
       {{"provider", "q"}, {"is_byok", false}}, 0},
      {"empty provider hides the raw one", R"({"answers": {}, "provider": "", "raw_http_response": {"provider": "q"}})",
       Json::object(), 0},
      {"is_byok as text dropped", R"({"answers": {}, "raw_http_response": {"is_byok": "false"}})", Json::object(), 0},
      {"raw body a list", R"({"answers": {}, "raw_http_response": [1]})", Json::object(), 0},
      {"usage without output", R"({"answers": {}, "usage": {"input_tokens": 9}})", Json::object(), 9},
  };
  for (const auto& c : cases) {
    DMOutput output = peer.process_output(Json::parse(c.response));
    EXPECT_EQ(output.metadata, c.metadata) << c.name;
    // Holds for every case, including those without usage, so token_usage is always set, with
    // zeros for anything absent.
    ASSERT_TRUE(output.token_usage) << c.name;
    EXPECT_EQ(output.token_usage->input_tokens, c.input_tokens) << c.name;
    EXPECT_EQ(output.token_usage->output_tokens, 0) << c.name;
  }
}

TEST(ZivuRovoDMInvokerAnswers, UnusableAnswersFailWholeWithTheirCause) {
  auto invoker = ZivuRovoDMInvoker::create({.model_name = "m", .api_key = "k"});
  DMInvokerTestPeer peer(*invoker);
  struct Case {
    const char* name;
    const char* response;
    std::string cause;
  };
  // An empty cause matches any message, so those cases only check that the answer fails and that
  // its cause carries no '<'.
  const std::vector<Case> cases = {
      {"no answers", R"({"usage": null})", "The System One response has no 'answers'"},
      {"answer as text", R"({"answers": {"q": "yes"}})", "The decisions answer is not an object. Retry the request."},
      {"refusal", R"({"answers": {"q": {"type": "refusal"}}})",
       "The decisions answer has an unknown type. Retry the request."},
      {"upper-case type", R"({"answers": {"q": {"type": "NOUL", "noul": 0.5}}})",
       "The decisions answer has an unknown type. Retry the request."},
      {"extra key", R"({"answers": {"q": {"type": "choice", "choice": "a", "reason": "x"}}})", ""},
      {"probability out of range", R"({"answers": {"q": {"type": "noul", "noul": -0.1}}})", ""},
      {"usage as text", R"({"answers": {}, "usage": "many"})", "The System One usage is not an object"},
  };
  for (const auto& c : cases) {
    const std::string cause = vorn_test::unparsable_output_cause([&] { peer.process_output(Json::parse(c.response)); });
    // rfind at position 0 returns 0 only when the cause starts with the expected text, making this
    // a prefix check.
    EXPECT_EQ(cause.rfind(c.cause, 0), 0u) << c.name << ": " << cause;
    EXPECT_EQ(cause.find("<"), std::string::npos) << c.name << ": " << cause;
  }
}

TEST(ZivuRovoDMInvokerCall, TheClientRetriesAsTheRetryPolicyInModelKwargsSays) {
  // A short retry-after hint keeps the client's pauses brief.
  auto busy = [] { return DecisionsFake::error_reply(503, "Overloaded.", "server_error").with_header("retry-after-ms", "1"); };
  for (const bool routed : {false, true}) {
    for (const int retries : {0, 2}) {
      // The routed fake sits under /api, because the OpenRouter base URL ends in /api and the
      // client appends /v1/system-one.
      DecisionsFake fake(routed ? "/api/v1/system-one" : "/v1/system-one", kKey);
      // Two busy replies, then success: with two retries the third attempt answers after three
      // requests; with none the first 503 ends the call after one request.
      fake.script({busy(), busy(), FakeReply::json(kReply)});
      const Json kwargs = {{"base_url", fake.url(routed ? "/api" : "")}, {"retry", {{"max_retries", retries}}}};
      std::shared_ptr<vorn_rizurodez::dm_invoker::BaseDMInvoker> invoker;
      if (routed) {
        invoker = OpenRouterDMInvoker::create({.model_name = "zivurovo/jev", .api_key = kKey, .model_kwargs = kwargs});
      } else {
        invoker = ZivuRovoDMInvoker::create({.model_name = "jev", .api_key = kKey, .model_kwargs = kwargs});
      }
      // Stays false when invoke throws; the catch below swallows that error so the assertions
      // still run for each combination.
      bool answered = false;
      try {
        answered = vorn_test::run(invoker->invoke("x", three_questions())).metadata["provider"] == "acme-gpu";
      } catch (const vorn_rizurodez::exceptions::BaseInvokerError&) {
      }
      EXPECT_EQ(answered, retries == 2) << routed << " " << retries;
      EXPECT_EQ(fake.requests().size(), retries == 2 ? 3u : 1u) << routed << " " << retries;
    }
  }
}

TEST(ZivuRovoDMInvokerCall, ManagedClientsAreSharedPerKeyOnly) {
  DecisionsFake fake("/v1/system-one", kKey);
  fake.script({FakeReply::json(kReply)});
  auto manager = std::make_shared<vorn_rizurodez::client_management::ClientManager>();
  // Both invokers below share this persistent configuration, and thus one manager.
  auto config = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT, .manager = manager});
  auto first = ZivuRovoDMInvoker::create(
      {.model_name = "m", .api_key = kKey, .client_config = config, .model_kwargs = Json{{"base_url", fake.url()}}});
  auto same = ZivuRovoDMInvoker::create(
      {.model_name = "m", .api_key = kKey, .client_config = config, .model_kwargs = Json{{"base_url", fake.url()}}});
  // Same key and settings give the very same client object from the manager.
  EXPECT_EQ(first->client(), same->client());
  // Another key would silently use the first invoker's client if keys were left out of the
  // identity; the manager refuses the mix instead.
  EXPECT_THROW(ZivuRovoDMInvoker::create({.model_name = "m", .api_key = "zr-other", .client_config = config,
                                          .model_kwargs = Json{{"base_url", fake.url()}}}),
               RizurodezValueError);
  // The request goes out with the first invoker's key, the one its shared client holds.
  vorn_test::run(first->invoke("x", {{"q", DMQuestion::noul("Q?")}}));
  EXPECT_EQ(fake.requests().at(0).header("authorization"), std::string("Bearer ") + kKey);
  // Releases the persistent client the manager kept for the invokers above.
  vorn_test::run(manager->release_resources());
}

TEST(OpenRouterDMInvokerCall, EveryOptionTravelsInExtraBodyWithTheRoutingPreference) {
  DecisionsFake fake("/api/v1/system-one", kKey);
  fake.script({FakeReply::json(kReply)});
  auto make = [&fake](std::optional<vorn_rizurodez::utils::OpenRouterProviderArg> provider,
                      std::optional<Json> defaults = std::nullopt) {
    return OpenRouterDMInvoker::create({.model_name = "zivurovo/jev",
                                        .api_key = kKey,
                                        .provider = std::move(provider),
                                        .default_hyperparameters = std::move(defaults),
                                        .model_kwargs = Json{{"base_url", fake.url("/api")}}});
  };
  struct Case {
    const char* name;
    std::shared_ptr<OpenRouterDMInvoker> invoker;
    std::optional<Json> call_options;
    Json extra;  // the body's members beyond model, state and questions
  };
  // A single name becomes an order of one; a list keeps its given order; an empty mapping is still
  // sent; call options replace the defaults wholesale, and a provider given in the call replaces
  // the routing preference.
  const std::vector<Case> cases = {
      {"no preference, no options", make(std::nullopt), std::nullopt, Json::object()},
      {"one name", make(std::string("acme")), std::nullopt, Json::parse(R"({"provider": {"order": ["acme"]}})")},
      {"a list, with defaults", make(std::vector<std::string>{"b", "a"}, Json{{"k", 1}}), std::nullopt,
       Json::parse(R"({"provider": {"order": ["b", "a"]}, "k": 1})")},
      {"an empty mapping is still sent", make(Json::object()), std::nullopt, Json::parse(R"({"provider": {}})")},
      {"the call's options replace the defaults", make(std::string("acme"), Json{{"k", 1}}),
       Json{{"k", 2}}, Json::parse(R"({"provider": {"order": ["acme"]}, "k": 2})")},
      {"the call's own provider wins", make(std::string("acme")), Json{{"provider", {{"order", {"z"}}}}},
       Json::parse(R"({"provider": {"order": ["z"]}})")},
  };
  // Each case makes exactly one request, so this index tracks which recorded body belongs to the
  // current case.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    DMOutput output = vorn_test::run(c.invoker->invoke("x", three_questions(), {.hyperparameters = c.call_options}));
    EXPECT_EQ(output.metadata["provider"], "acme-gpu") << c.name;
    Json body = fake.bodies().at(sent++);
    EXPECT_EQ(members_beyond_the_calls_own(body), c.extra) << c.name;
    // The string state passes through unchanged alongside whatever extras the case adds.
    EXPECT_EQ(body["state"], "x") << c.name;
  }
}

// Options named like the request's own fields travel in "extra_body" like any other, but
// never replace the call's own model, state and questions; a warning names them.
TEST(OpenRouterDMInvokerCall, OptionsNamedLikeTheRequestsOwnFieldsLeaveTheCallsOwnValues) {
  DecisionsFake fake("/api/v1/system-one", kKey);
  fake.script({FakeReply::json(kReply)});
  struct Case {
    const char* name;
    std::optional<Json> defaults;
    std::optional<Json> call_options;
    std::string named;  // as the warning names them
    Json extra;         // the body's members beyond model, state and questions
  };
  // The warning names the clashing fields in the order they were given and leaves out seed, which
  // is sent; from the defaults, provider passes through while state is left out.
  const std::vector<Case> cases = {
      {"state, questions, model and seed", std::nullopt,
       Json{{"state", "forged"}, {"questions", Json::object()}, {"model", "other"}, {"seed", 3}},
       "'state', 'questions', 'model'", Json{{"seed", 3}}},
      {"from the defaults", Json{{"state", "forged"}, {"provider", "p"}}, std::nullopt, "'state'",
       Json{{"provider", "p"}}},
  };
  auto plain = OpenRouterDMInvoker::create(
      {.model_name = "zivurovo/jev", .api_key = kKey, .model_kwargs = Json{{"base_url", fake.url("/api")}}});
  // A call without options gives the reference questions body, and the case bodies are counted
  // from index 1 on.
  vorn_test::run(plain->invoke("x", three_questions()));
  const Json own_questions = fake.bodies().at(0).at("questions");
  std::size_t sent = 1;
  for (const auto& c : cases) {
    auto invoker = OpenRouterDMInvoker::create({.model_name = "zivurovo/jev",
                                                .api_key = kKey,
                                                .default_hyperparameters = c.defaults,
                                                .model_kwargs = Json{{"base_url", fake.url("/api")}}});
    // Only warnings are captured, so the single expected message is the whole of what gets logged
    // at that level.
    vorn_test::LogCapture logs(vorn_core::LogLevel::WARNING);
    DMOutput output = vorn_test::run(invoker->invoke("x", three_questions(), {.hyperparameters = c.call_options}));
    EXPECT_EQ(output.metadata["provider"], "acme-gpu") << c.name;
    // One more body than before: a clashing option never causes an extra request or a failed one.
    ASSERT_EQ(fake.bodies().size(), sent + 1) << c.name;  // one request
    const Json body = fake.bodies().at(sent++);
    EXPECT_EQ(body["model"], "zivurovo/jev") << c.name;
    EXPECT_EQ(body["state"], "x") << c.name;
    EXPECT_EQ(body["questions"], own_questions) << c.name;
    EXPECT_EQ(members_beyond_the_calls_own(body), c.extra) << c.name;
    EXPECT_EQ(logs.messages(vorn_core::LogLevel::WARNING),
              std::vector<std::string>{"The decision options " + c.named +
                                       " name fields of the request itself, so they were left out of the request "
                                       "body: the call's own model, state and questions were sent."})
        << c.name;
  }
  // The plain ZivuRovo invoker hands options over as arguments of their own: "state" is one
  // given twice, and nothing is sent.
  auto direct = ZivuRovoDMInvoker::create(
      {.model_name = "jev", .api_key = kKey, .model_kwargs = Json{{"base_url", fake.url("/api")}}});
  try {
    // Here options become separate arguments of the System One call, so "state" arrives twice and
    // the call fails as InvokerRuntimeError before any request.
    vorn_test::run(direct->invoke("x", three_questions(), {.hyperparameters = Json{{"state", "forged"}}}));
    ADD_FAILURE() << "the call was made";
  } catch (const vorn_rizurodez::exceptions::InvokerRuntimeError& error) {
    EXPECT_EQ(vorn_core::message_of(error.cause()), "system_one() got multiple values for keyword argument 'state'");
  }
  // No body was recorded for the failed direct call.
  EXPECT_EQ(fake.bodies().size(), sent);
}

TEST(OpenRouterDMInvokerState, ImagesBecomeImageURLParts) {
  auto invoker = OpenRouterDMInvoker::create({.model_name = "m", .api_key = "k"});
  DMInvokerTestPeer peer(*invoker);
  // Plain text state passes through as it is.
  EXPECT_EQ(peer.format_state("A refund."), "A refund.");
  // A lone attachment becomes a one-element array, not a bare part.
  EXPECT_EQ(peer.format_state(png("a.png")), Json::array({kImagePart}));
  // Inside a sequence each attachment is replaced in place, keeping the surrounding text and its
  // order.
  EXPECT_EQ(peer.format_state(DMValue::Sequence{"before", png("a.png"), "after"}),
            Json::array({"before", kImagePart, "after"}));
  // Mappings are walked recursively, nested sequences included, and null members stay null.
  EXPECT_EQ(peer.format_state(DMValue::Mapping{{"photo", png("a.png")}, {"more", DMValue::Sequence{"t", png("b.png")}},
                                               {"n", nullptr}}),
            (Json{{"photo", kImagePart}, {"more", Json::array({"t", kImagePart})}, {"n", nullptr}}));
  // An empty sequence gives an empty array, not an error or null.
  EXPECT_EQ(peer.format_state(DMValue::Sequence{}), Json::array());
}

}  // namespace
