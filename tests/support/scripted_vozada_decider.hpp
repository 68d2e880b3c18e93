#pragma once
// A VozAda decider whose decisions come from a script, for the VozAda decision invoker's
// tests: it records every call, can hang until its call is stopped, and counts how many
// calls ran at once.
//
//   auto decider = std::make_shared<vorn_test::ScriptedVozAdaDecider>();
//   decider->respond = [](const auto& questions) { return DecisionSet{...}; };
//   decider->hang_next = 1;                       // the next call waits for its stop request
//   decider->hold_next = 1;                       // ... or for release_held(), deaf to its stop
//   auto invoker = VozAdaDMInvoker::create({..., .decider_factory = decider->factory()});
//   decider->calls();                              // what each call received
//   decider->max_concurrent_calls();              // 1 when calls never overlapped

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "provider_clients/vozada/vozada.hpp"

namespace vorn_test {

class ScriptedVozAdaDecider : public provider_clients::vozada::Decider,
                              public std::enable_shared_from_this<ScriptedVozAdaDecider> {
 public:
  using Json = nlohmann::ordered_json;
  using Question = provider_clients::vozada::Question;
  using DecisionSet = provider_clients::vozada::DecisionSet;

  struct Call {
    Json state;
    std::vector<Question> questions;
    Json options;
    std::optional<double> timeout;
    bool was_stopped = false;
  };

  // Answers each call; by default one decision per question that fits its kind (p_true
  // 0.5; even probabilities over the options or levels, confidence 0.5, score 0).
  std::function<DecisionSet(const std::vector<Question>&)> respond;
  // How long each call takes before it answers.
  std::chrono::milliseconds work_time{0};
  // The next this many calls wait until their stop request (then answer as usual).
  std::atomic<int> hang_next{0};
  // The next this many calls wait until `release_held()`, deaf to their stop request (then
  // answer as usual), as a decider whose backend request cannot be interrupted.
  std::atomic<int> hold_next{0};

  // What the factory received.
  std::optional<provider_clients::vozada::BackendSettings> settings;
  Json decider_kwargs;

  provider_clients::vozada::DeciderFactory factory() {
    auto self = shared_from_this();
    return [self](const provider_clients::vozada::BackendSettings& given, const Json& kwargs) {
      self->settings = given;
      self->decider_kwargs = kwargs;
      return self;
    };
  }

  DecisionSet decide(const Json& state, const std::vector<Question>& questions, const Json& options,
                     const provider_clients::vozada::CallControl& control) override {
    const int running = ++running_;
    int seen = max_running_.load();
    while (running > seen && !max_running_.compare_exchange_weak(seen, running)) {
    }
    Call call{.state = state, .questions = questions, .options = options, .timeout = control.timeout};
    if (hold_next.fetch_sub(1) > 0) {
      std::unique_lock lock(hold_mutex_);
      released_.wait(lock, [this] { return is_released_; });
      call.was_stopped = control.stop.stop_requested();
    } else if (hang_next.fetch_sub(1) > 0) {
      std::mutex mutex;
      std::condition_variable_any stopped;
      std::unique_lock lock(mutex);
      stopped.wait(lock, control.stop, [] { return false; });
      call.was_stopped = control.stop.stop_requested();
    } else if (work_time.count() > 0) {
      std::this_thread::sleep_for(work_time);
    }
    {
      std::lock_guard lock(calls_mutex_);
      calls_.push_back(call);
    }
    --running_;
    if (respond) return respond(questions);
    DecisionSet set;
    for (const auto& question : questions) {
      const std::size_t count = question.kind == Question::Kind::choice  ? question.options.size()
                                : question.kind == Question::Kind::score ? question.levels.size()
                                                                         : 0;
      Json probs = Json::array();
      for (std::size_t i = 0; i < count; ++i) probs.push_back(1.0 / static_cast<double>(count));
      if (question.kind == Question::Kind::noul) {
        set.decisions.push_back({.probs = probs, .p_true = 0.5});
      } else {
        set.decisions.push_back({.probs = probs, .confidence = 0.5, .value = 0});
      }
    }
    return set;
  }

  // Lets the held calls, and every later one, answer.
  void release_held() {
    {
      std::lock_guard lock(hold_mutex_);
      is_released_ = true;
    }
    released_.notify_all();
  }

  // The calls that have returned, in the order they returned.
  std::vector<Call> calls() const {
    std::lock_guard lock(calls_mutex_);
    return calls_;
  }
  int max_concurrent_calls() const { return max_running_.load(); }

 private:
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
  mutable std::mutex calls_mutex_;
  std::mutex hold_mutex_;
  std::condition_variable released_;
  bool is_released_ = false;
  std::vector<Call> calls_;
};

}  // namespace vorn_test
