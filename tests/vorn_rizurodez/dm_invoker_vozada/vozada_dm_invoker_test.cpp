// The VozAda decision invoker: key and backend settings, question formatting, decisions
// read back by position, one decider call at a time (a call waiting for the decider ends
// with its invocation), and a hung decider that times out without keeping the invoker from
// its next call.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/dm_invoker_test_peer.hpp"
#include "support/dm_output_failure.hpp"
#include "support/error_message.hpp"
#include "support/recording_log_sink.hpp"
#include "support/retry_configs.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_vozada_decider.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/dm_invoker/vozada_dm_invoker.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using provider_clients::vozada::Decision;
using provider_clients::vozada::DecisionSet;
using provider_clients::vozada::Question;
using vorn_rizurodez::dm_invoker::VozAdaDMInvoker;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_test::DMInvokerTestPeer;
using vorn_test::ScriptedVozAdaDecider;
using namespace vorn_rizurodez::schema;

// Waits (up to 10 s) until `condition` holds, for what a decider thread does after the
// invocation that started it has ended; returns whether it held.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::shared_ptr<VozAdaDMInvoker> make_invoker(const std::shared_ptr<ScriptedVozAdaDecider>& decider,
                                              VozAdaDMInvoker::Options options = {}) {
  options.model_name = options.model_name.empty() ? "qwen-7b" : options.model_name;
  options.base_url = options.base_url.empty() ? "http://127.0.0.1:9/v1" : options.base_url;
  if (!options.api_key) options.api_key = "vz-key";
  options.decider_factory = decider->factory();
  return VozAdaDMInvoker::create(std::move(options));
}

TEST(VozAdaDMInvokerConstruction, KeyAndBackendSettings) {
  {
    vorn_test::ScopedEnv key("VOZADA_API_KEY", "vz-from-env");
    auto decider = std::make_shared<ScriptedVozAdaDecider>();
    auto invoker = make_invoker(decider, {.api_key = ""});
    EXPECT_EQ(decider->settings->api_key.get_secret_value(), "vz-from-env");
    EXPECT_EQ(invoker->model_id(), "vozada/http://127.0.0.1:9/v1:qwen-7b");
  }
  {
    vorn_test::ScopedEnv key("VOZADA_API_KEY", "");
    vorn_test::LogCapture logs;
    auto decider = std::make_shared<ScriptedVozAdaDecider>();
    EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { make_invoker(decider, {.api_key = ""}); }),
              "The API key is missing. Provide `api_key` or set the 'VOZADA_API_KEY' environment variable and retry.");
    EXPECT_TRUE(logs.messages(vorn_core::LogLevel::INFO).empty());  // failed before the beta notice
  }
  auto decider = std::make_shared<ScriptedVozAdaDecider>();
  auto invoker = make_invoker(decider, {.model_kwargs = Json{{"model", "served-name"}, {"api_key", "vz-other"}, {"top_k", 3}},
                                        .decider_kwargs = Json{{"permutations", 2}},
                                        .retry_config = vorn_test::fast_retries(0, 12.5)});
  // The key reaches the backend only; the backend's request limit follows the retry timeout.
  EXPECT_EQ(invoker->backend_kwargs(),
            Json::parse(R"({"base_url": "http://127.0.0.1:9/v1", "model": "served-name", "timeout": 12.5, "top_k": 3})"));
  EXPECT_EQ(decider->settings->model, "served-name");
  EXPECT_EQ(decider->settings->api_key.get_secret_value(), "vz-other");
  EXPECT_EQ(decider->settings->timeout, 12.5);
  EXPECT_EQ(decider->settings->extra, Json({{"top_k", 3}}));
  EXPECT_EQ(decider->decider_kwargs, Json({{"permutations", 2}}));
  EXPECT_EQ(invoker->model_name(), "qwen-7b");

  auto own_timeout = make_invoker(std::make_shared<ScriptedVozAdaDecider>(), {.model_kwargs = Json{{"timeout", 4}}});
  EXPECT_EQ(own_timeout->backend_kwargs()["timeout"], 4);
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] {
              VozAdaDMInvoker::create({.model_name = "m", .base_url = "u", .api_key = "k"});
            }),
            "VozAdaDMInvoker needs a VozAda decider. Pass `decider_factory` and retry.");
}

TEST(VozAdaDMInvokerQuestions, RenderedAndFoldedInOrder) {
  auto decider = std::make_shared<ScriptedVozAdaDecider>();
  auto invoker = make_invoker(decider);
  DMQuestions questions{
      {"q1", DMQuestion::noul(DMValue::Mapping{{"ville", "Zürich"}, {"n", 1.0}})},
      {"q2", DMQuestion::noul("Late?", DMCriteriaMapping{{"false", "On time."}, {"true", std::nullopt}})},
      {"q3", DMQuestion::noul("Late?", DMCriteriaMapping{})},
      {"q4", DMQuestion::choice("Team?", {{"web", std::nullopt}, {"ops", ""}, {"db", DMValue::Mapping{{"k", "v"}}}})},
      {"q5", DMQuestion::score("Severity?", {"low", DMValue::Sequence{1, nullptr}, "high"})},
  };
  vorn_test::run(invoker->invoke("state", questions));
  const auto sent = decider->calls().at(0).questions;
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].name, "q1");
  EXPECT_EQ(sent[0].text, R"({"ville": "Zürich", "n": 1.0})");
  EXPECT_EQ(sent[1].text, "Late?\n\nFalse means: On time.; True means: null");
  EXPECT_EQ(sent[2].text, "Late?");
  EXPECT_EQ(sent[3].kind, Question::Kind::choice);
  EXPECT_EQ(sent[3].options, (std::vector<std::string>{"web", "ops: ", R"(db: {"k": "v"})"}));
  EXPECT_EQ(sent[4].levels, (std::vector<std::string>{"low", "[1, null]", "high"}));
  EXPECT_EQ(sent[4].name, "q5");

  // Options that read alike after formatting are refused before the decider runs.
  EXPECT_THROW(vorn_test::run(invoker->invoke(
                   "state", {{"q", DMQuestion::choice("Q", {{"a: b", std::nullopt}, {"a", "b"}})}})),
               RizurodezValueError);
  EXPECT_EQ(decider->calls().size(), 1u);
}

TEST(VozAdaDMInvokerAnswers, DecisionsPairWithQuestionsByPosition) {
  auto decider = std::make_shared<ScriptedVozAdaDecider>();
  decider->respond = [](const std::vector<Question>&) {
    DecisionSet set;
    set.decisions = {Decision{.probs = Json::array({0.1}), .p_true = 0.73},
                     Decision{.probs = Json::array({0.4, "0.4", 0.2}), .confidence = 0.6},
                     Decision{.probs = Json::array({0.2, 0.5, 0.3}), .confidence = 0.9, .value = 2}};
    set.level = Json("calibrated");
    return set;
  };
  auto invoker = make_invoker(decider);
  DMOutput output = vorn_test::run(invoker->invoke(
      "state", {{"late", DMQuestion::noul("Late?")},
                {"team", DMQuestion::choice("Team?", {{"a", std::nullopt}, {"b", std::nullopt}, {"c", std::nullopt}})},
                {"severity", DMQuestion::score("Severity?", {"low", "mid", DMValue::Mapping{{"level", "high"}}})}}));
  EXPECT_DOUBLE_EQ(std::get<NoulAnswer>(output.answer("late")).noul, 0.73);
  const auto& team = std::get<ChoiceAnswer>(output.answer("team"));
  EXPECT_EQ(team.choice, "a");  // equal largest: the lowest index
  EXPECT_EQ(team.probabilities, (std::vector<std::pair<std::string, double>>{{"a", 0.4}, {"b", 0.4}, {"c", 0.2}}));
  EXPECT_EQ(team.confidence, 0.6);
  const auto& severity = std::get<ScoreAnswer>(output.answer("severity"));
  EXPECT_EQ(severity.score, 2.0);
  EXPECT_EQ(Json(output.answer("severity"))["legend"],
            Json::parse(R"({"0": "low", "1": "mid", "2": {"level": "high"}})"));
  EXPECT_EQ(severity.probabilities, (std::vector<std::pair<std::int64_t, double>>{{0, 0.2}, {1, 0.5}, {2, 0.3}}));
  EXPECT_EQ(output.metadata, Json({{"level", "calibrated"}}));
  EXPECT_FALSE(output.token_usage);
}

TEST(VozAdaDMInvokerAnswers, DecisionsThatDoNotFitFailWhole) {
  auto invoker = make_invoker(std::make_shared<ScriptedVozAdaDecider>());
  DMInvokerTestPeer peer(*invoker);
  const Json choice = Json(DMQuestion::choice("Q", {{"a", std::nullopt}, {"b", std::nullopt}, {"c", std::nullopt}}));
  const Json noul = Json(DMQuestion::noul("Q"));
  auto response = [](Json questions, Json decisions) {
    return Json{{"questions", std::move(questions)}, {"decisions", std::move(decisions)}};
  };
  struct Case {
    const char* name;
    Json response;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"fewer decisions than questions",
       response(Json::array({Json::array({"x", noul}), Json::array({"y", noul})}),
                Json::parse(R"([{"probs": [], "p_true": 0.5}])")),
       "The decision service returned a different number of decisions than requested questions. Retry the request."},
      {"short probability vector",
       response(Json::array({Json::array({"x", choice})}), Json::parse(R"([{"probs": [0.5, 0.5], "confidence": 0.5}])")),
       "The decision service returned 2 probabilities for 3 choice criteria. Retry the request."},
      {"probability above one",
       response(Json::array({Json::array({"x", choice})}),
                Json::parse(R"([{"probs": [1.2, 0.0, 0.0], "confidence": 0.5}])")),
       ""},
      {"missing p_true", response(Json::array({Json::array({"x", noul})}), Json::parse(R"([{"probs": []}])")),
       "A decision has no 'p_true'"},
      {"text that is no number",
       response(Json::array({Json::array({"x", noul})}), Json::parse(R"([{"probs": [], "p_true": "high"}])")),
       "could not convert the decision's 'p_true' to float"},
  };
  for (const auto& c : cases) {
    const std::string cause = vorn_test::unparsable_output_cause([&] { peer.process_output(c.response); });
    EXPECT_EQ(cause.rfind(c.cause, 0), 0u) << c.name << ": " << cause;
    EXPECT_EQ(cause.find("<"), std::string::npos) << c.name << ": " << cause;
  }
}

TEST(VozAdaDMInvokerCalls, OptionsReachTheDeciderAndCallsNeverOverlap) {
  auto decider = std::make_shared<ScriptedVozAdaDecider>();
  decider->work_time = 30ms;
  auto invoker = make_invoker(decider, {.default_hyperparameters = Json{{"x", 1}}});
  using namespace boost::asio::experimental::awaitable_operators;
  vorn_test::run([&]() -> boost::asio::awaitable<void> {
    auto first_call = invoker->invoke("a", {{"q", DMQuestion::noul("Q?")}});
    auto second_call = invoker->invoke("b", {{"q", DMQuestion::noul("Q?")}});
    auto third_call = invoker->invoke("c", {{"q", DMQuestion::noul("Q?")}}, {.hyperparameters = Json::object()});
    co_await (std::move(first_call) && std::move(second_call) && std::move(third_call));
  }());
  ASSERT_EQ(decider->calls().size(), 3u);
  EXPECT_EQ(decider->max_concurrent_calls(), 1);
  int with_defaults = 0;
  for (const auto& call : decider->calls()) with_defaults += call.options == Json({{"x", 1}}) ? 1 : 0;
  EXPECT_EQ(with_defaults, 2);  // the third call's own (empty) options replaced the defaults
  EXPECT_EQ(decider->calls().at(0).timeout, 30.0);
}

TEST(VozAdaDMInvokerCalls, HungDeciderTimesOutAndFreesTheInvoker) {
  auto decider = std::make_shared<ScriptedVozAdaDecider>();
  decider->hang_next = 1;
  auto invoker = make_invoker(decider, {.retry_config = vorn_test::fast_retries(0, 0.2)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(vorn_test::run_with_timeout(invoker->invoke("a", {{"q", DMQuestion::noul("Q?")}}), 5s),
               vorn_core::TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(eventually([&] { return !decider->calls().empty(); }));  // the stopped call returns on its thread
  EXPECT_TRUE(decider->calls().at(0).was_stopped);
  // The next call gets the decider.
  DMOutput output = vorn_test::run_with_timeout(invoker->invoke("b", {{"q", DMQuestion::noul("Q?")}}), 5s);
  EXPECT_DOUBLE_EQ(std::get<NoulAnswer>(output.answer("q")).noul, 0.5);
}

// A decider deaf to its stop request: the timed-out invocation ends at its timeout, while
// the decider still runs; the next invocation reaches the decider only after it returned,
// and the late decision is dropped with a debug line.
TEST(VozAdaDMInvokerCalls, ATimedOutInvocationEndsAtItsTimeoutWhileTheDeciderRunsOn) {
  auto decider = std::make_shared<ScriptedVozAdaDecider>();
  decider->hold_next = 1;
  // Whatever happens below, the held call is let go before the test ends.
  std::shared_ptr<void> release_at_end(nullptr, [decider](void*) { decider->release_held(); });
  auto invoker = make_invoker(decider, {.retry_config = vorn_test::fast_retries(0, 2.0)});
  vorn_test::LogCapture logs;
  EXPECT_THROW(vorn_test::run_with_timeout(invoker->invoke("a", {{"q", DMQuestion::noul("Q?")}}), 20s),
               vorn_core::TimeoutError);
  EXPECT_TRUE(decider->calls().empty());  // the decider has not returned: it is held until released below

  // The second invocation starts at once and waits for the decider, which is let go 100 ms
  // on (well within the second invocation's own two seconds).
  using namespace boost::asio::experimental::awaitable_operators;
  auto release_later = [](std::shared_ptr<ScriptedVozAdaDecider> held) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 100ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    held->release_held();
  };
  auto second = invoker->invoke("b", {{"q", DMQuestion::noul("Q?")}});
  auto outcome = vorn_test::run_with_timeout(std::move(second) && release_later(decider), 20s);
  EXPECT_DOUBLE_EQ(std::get<NoulAnswer>(outcome.answer("q")).noul, 0.5);

  const auto calls = decider->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls.at(0).state, "a");
  EXPECT_TRUE(calls.at(0).was_stopped);  // the stop request reached the decider
  EXPECT_EQ(calls.at(1).state, "b");
  EXPECT_EQ(decider->max_concurrent_calls(), 1);  // the second decide began after the first returned
  // The held call logs on its own thread, after it freed the decider.
  EXPECT_TRUE(eventually([&] {
    return logs.contains(vorn_core::LogLevel::DEBUG,
                         "A decision came back after its invocation was cancelled; it was dropped.");
  }));
}

// Waits until the decider has a call, then starts another call and gives it up after 100 ms;
// true when the call was given up (it had not ended by then).
boost::asio::awaitable<bool> wait_then_give_up(VozAdaDMInvoker& invoker, const ScriptedVozAdaDecider& decider) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer poll(executor);
  while (decider.max_concurrent_calls() == 0) {  // until the first call is in the decider
    poll.expires_after(1ms);
    co_await poll.async_wait(boost::asio::use_awaitable);
  }
  boost::asio::steady_timer give_up(executor, 100ms);
  // Built before the co_await: g++ 12 cannot compile braced lists inside its expression.
  auto call = invoker.invoke("b", {{"q", DMQuestion::noul("Q?")}});
  auto outcome = co_await (std::move(call) || give_up.async_wait(boost::asio::use_awaitable));
  co_return outcome.index() == 1;
}

// A call waiting for the busy decider ends as soon as its own invocation is cancelled, without
// ever reaching the decider; the call holding it is not disturbed until its own end.
TEST(VozAdaDMInvokerCalls, ACallWaitingForTheDeciderEndsWithItsInvocation) {
  auto decider = std::make_shared<ScriptedVozAdaDecider>();
  decider->hang_next = 1;
  auto invoker = make_invoker(decider);
  using namespace boost::asio::experimental::awaitable_operators;
  // The waiter's end cancels the holder, whose hung call then sees its stop.
  const auto outcome = vorn_test::run_with_timeout(
      invoker->invoke("a", {{"q", DMQuestion::noul("Q?")}}) || wait_then_give_up(*invoker, *decider), 20s);
  ASSERT_EQ(outcome.index(), 1u);
  EXPECT_TRUE(std::get<1>(outcome));
  // The holder's invocation ended at once; its decider call returns on its own thread.
  ASSERT_TRUE(eventually([&] { return !decider->calls().empty(); }));
  ASSERT_EQ(decider->calls().size(), 1u);  // the waiting call never reached the decider
  EXPECT_TRUE(decider->calls().at(0).was_stopped);
}

}  // namespace
