#pragma once
// A decision-model invoker whose provider responses come from a script, for testing what
// BaseDMInvoker runs around its hooks (and what builds on it: tool selection, components).
//
//   auto invoker = ScriptedDMInvoker::make();
//   invoker->script = {DMStep::respond(Json{{"answers", {{"q", {{"type", "noul"}, {"noul", 0.8}}}}}}),
//                      DMStep::failure(std::make_exception_ptr(std::runtime_error("boom"))),
//                      DMStep::hang()};                       // waits until the attempt times out
//   invoker->respond_with = [](const DMInput& input) { return Json{...}; };   // answers made from the input
//
// A response is what a provider hands to `_process_output`: {"answers": {name: answer JSON},
// "usage": TokenUsage JSON, "metadata": {...}}, each part read by the matching hook. Every
// attempt takes the next step (the last one repeats) unless `respond_with` is set, and is
// recorded. The script and records are public knobs; the hooks stay protected.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn_rizurodez/dm_invoker/dm_invoker.hpp"

namespace vorn_test {

struct DMStep {
  nlohmann::ordered_json response;
  std::exception_ptr error;
  bool hangs = false;
  std::optional<double> duration;  // a duration the provider reports itself

  static DMStep respond(nlohmann::ordered_json response) { return DMStep{.response = std::move(response)}; }
  static DMStep failure(std::exception_ptr error) { return DMStep{.error = std::move(error)}; }
  static DMStep hang() { return DMStep{.hangs = true}; }
};

class ScriptedDMInvoker : public vorn_rizurodez::dm_invoker::BaseDMInvoker {
 public:
  using Json = nlohmann::ordered_json;
  using DMInput = vorn_rizurodez::schema::DMInput;
  using DMOutput = vorn_rizurodez::schema::DMOutput;
  using DMInvokerTraits = vorn_rizurodez::dm_invoker::DMInvokerTraits;

  ScriptedDMInvoker(vorn_rizurodez::schema::ModelId id, DMInvokerTraits traits, Options options)
      : BaseDMInvoker(std::move(id), std::move(traits), std::move(options)) {}

  static DMInvokerTraits default_traits() {
    DMInvokerTraits traits;
    traits.class_name = "ScriptedDMInvoker";
    return traits;
  }

  static std::shared_ptr<ScriptedDMInvoker> make(Options options = {}, DMInvokerTraits traits = default_traits(),
                                                 std::string model_id = "openai/dm-test") {
    return create<ScriptedDMInvoker>(vorn_rizurodez::schema::ModelId::from_string(model_id), std::move(traits),
                                     std::move(options));
  }

  // ---- knobs ----
  std::deque<DMStep> script{DMStep::respond(Json{{"answers", Json::object()}})};
  std::function<Json(const DMInput&)> respond_with;  // when set, answers every attempt
  Json builtin = Json::object();                      // what `_build_config` puts in place
  bool record_attempts = true;
  bool call_base_invoke = false;   // `_invoke` defers to the base body
  bool call_base_answers = false;  // `_process_answers` defers to the base body

  // ---- records ----
  std::vector<DMInput> attempts;
  int attempt_count = 0;
  mutable std::vector<std::string> hook_calls;  // "answers", "usage", "metadata", in call order

 protected:
  void _build_config() override { mutable_builtin_config() = builtin; }

  boost::asio::awaitable<DMOutput> _invoke(const DMInput& dm_input) override {
    ++attempt_count;
    if (record_attempts) attempts.push_back(dm_input);
    if (call_base_invoke) co_return co_await BaseDMInvoker::_invoke(dm_input);
    if (respond_with) co_return _process_output(respond_with(dm_input));
    DMStep step = script.size() > 1 ? script.front() : script.back();
    if (script.size() > 1) script.pop_front();
    if (step.hangs) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (step.error) std::rethrow_exception(step.error);
    DMOutput output = _process_output(step.response);
    output.duration = step.duration;
    co_return output;
  }

  vorn_rizurodez::schema::DMAnswers _process_answers(const Json& response) const override {
    hook_calls.push_back("answers");
    if (call_base_answers) return BaseDMInvoker::_process_answers(response);
    vorn_rizurodez::schema::DMAnswers answers;
    for (const auto& [name, answer] : response.at("answers").items()) {
      answers.emplace_back(name, vorn_rizurodez::schema::dm_answer_from_json(answer));
    }
    return answers;
  }

  std::optional<vorn_rizurodez::schema::TokenUsage> _process_usage(const Json& response) const override {
    hook_calls.push_back("usage");
    if (!response.contains("usage")) return BaseDMInvoker::_process_usage(response);
    return response.at("usage").get<vorn_rizurodez::schema::TokenUsage>();
  }

  Json _process_metadata(const Json& response) const override {
    hook_calls.push_back("metadata");
    if (!response.contains("metadata")) return BaseDMInvoker::_process_metadata(response);
    return response.at("metadata");
  }
};

}  // namespace vorn_test
