// CPU cost of tool selection over 200 candidate tools with a scripted decision invoker
// that answers at once. `BM_Select` is the whole selection; `BM_InvokerCallAlone` is the
// invoker call the selection makes, given the very state and questions a selection hands
// over (recorded from one, shared parts shared, copied outside the timing), so the
// difference of the two is what the selector adds: checking the kept tool entries, building
// the state and the questions, reading the answers and choosing the tools (the selector
// keeps each tool's converted entry and each position's question, so its first call pays
// the conversions and later ones reuse them). `BM_SelectorAdds` runs both calls in turn in
// every iteration and reports their mean CPU times and difference, which a loaded machine
// moves far less. `BM_SelectorOwnWork` times the selector's steps directly, without the
// invoker, and `BM_StateOnly` and `BM_QuestionsOnly` each half of building the request;
// the state is built there without kept entries, as a selector's first call does.

#include <benchmark/benchmark.h>

#include <ctime>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/scripted_dm_invoker.hpp"
#include "vorn_rizurodez/tool_selector.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_rizurodez::schema::DMContent;
using vorn_rizurodez::schema::DMInput;
using vorn_rizurodez::schema::DMOutput;
using vorn_rizurodez::schema::DMQuestions;
using vorn_rizurodez::schema::Message;
using vorn_rizurodez::tool_selector::DMToolSelector;
using vorn_rizurodez::tool_selector::ToolPtr;
using vorn_test::ScriptedDMInvoker;

constexpr int kCandidates = 200;

std::vector<ToolPtr> candidate_tools() {
  std::vector<ToolPtr> tools;
  for (int i = 0; i < kCandidates; ++i) {
    tools.push_back(std::make_shared<const vorn_core::Tool>(vorn_core::Tool{
        .name = "tool_" + std::to_string(i),
        .description = "Looks up records of kind " + std::to_string(i) + " by their identifier and returns them.",
        .input_schema = Json{{"type", "object"},
                             {"properties",
                              {{"id", {{"type", "string"}, {"description", "The record identifier."}}},
                               {"limit", {{"type", "integer"}}}}},
                             {"required", {"id"}}}}));
  }
  return tools;
}

std::vector<Message> conversation() {
  return {Message::system("You are a support assistant."), Message::user("Where is my order 1234?"),
          Message::assistant("Let me check that for you.")};
}

// The invoker's answer to 200 relevance questions, made once.
std::shared_ptr<ScriptedDMInvoker> answering_invoker() {
  Json answers = Json::object();
  for (int i = 0; i < kCandidates; ++i) {
    answers["tool_relevance_" + std::to_string(i)] = {{"type", "noul"}, {"noul", (i % 10) / 10.0}};
  }
  auto invoker = ScriptedDMInvoker::make();
  invoker->record_attempts = false;
  invoker->respond_with = [response = Json{{"answers", answers}}](const DMInput&) { return response; };
  return invoker;
}

// Awaits the call and drops its result (detached spawning wants results it can default-make).
template <class Result>
boost::asio::awaitable<void> discard(boost::asio::awaitable<Result> call) {
  benchmark::DoNotOptimize(co_await std::move(call));
}

// Out of line, so that a profiler can toggle on it (one call per timed call; the selection
// and the invoker call alone are different instances).
template <class Result>
[[gnu::noinline]] void run_once(boost::asio::io_context& context, boost::asio::awaitable<Result> call) {
  boost::asio::co_spawn(context, discard(std::move(call)), boost::asio::detached);
  context.restart();
  context.run();
}

// The state and questions a selection hands the invoker (shared parts shared), recorded from
// the selector's second selection, which reuses what the first one kept.
std::pair<DMContent, DMQuestions> recorded_handover(boost::asio::io_context& context, DMToolSelector& selector,
                                                    ScriptedDMInvoker& invoker, const std::vector<Message>& messages,
                                                    const std::vector<ToolPtr>& tools) {
  run_once(context, selector.select(messages, tools, 20));
  invoker.record_attempts = true;
  run_once(context, selector.select(messages, tools, 20));
  invoker.record_attempts = false;
  std::pair<DMContent, DMQuestions> handover{invoker.attempts.back().state, invoker.attempts.back().questions};
  invoker.attempts.clear();
  return handover;
}

void BM_Select(benchmark::State& state) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
  DMToolSelector selector(answering_invoker());
  auto tools = candidate_tools();
  auto messages = conversation();
  boost::asio::io_context context;
  for (auto _ : state) {
    run_once(context, selector.select(messages, tools, 20));
  }
}
BENCHMARK(BM_Select);

void BM_InvokerCallAlone(benchmark::State& state) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
  auto invoker = answering_invoker();
  DMToolSelector selector(invoker);
  auto tools = candidate_tools();
  boost::asio::io_context context;
  // The state and questions exactly as a selection hands them over (shared parts shared),
  // recorded from the second selection of this selector, as `BM_Select` repeats them; the
  // invoker frees what it is given, so a deeper copy would time more than the call does.
  auto messages = conversation();
  const auto [prepared_state, prepared_questions] = recorded_handover(context, selector, *invoker, messages, tools);
  for (auto _ : state) {
    state.PauseTiming();
    DMContent call_state = prepared_state;
    DMQuestions call_questions = prepared_questions;
    state.ResumeTiming();
    run_once(context, selector.dm_invoker()->invoke(std::move(call_state), std::move(call_questions)));
  }
}
BENCHMARK(BM_InvokerCallAlone);

// CPU time of this thread, in seconds.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The two calls above taken in turn in every iteration (in alternating order), each timed
// on its own: the load of a shared machine then weighs on both alike, and `added_us`, the
// mean difference, moves far less between runs than the difference of two benchmarks.
void BM_SelectorAdds(benchmark::State& state) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
  auto invoker = answering_invoker();
  DMToolSelector selector(invoker);
  auto tools = candidate_tools();
  auto messages = conversation();
  boost::asio::io_context context;
  const auto [prepared_state, prepared_questions] = recorded_handover(context, selector, *invoker, messages, tools);
  double select_seconds = 0.0;
  double invoker_seconds = 0.0;
  bool select_first = false;
  for (auto _ : state) {
    DMContent call_state = prepared_state;
    DMQuestions call_questions = prepared_questions;
    select_first = !select_first;
    if (select_first) {
      const double start = thread_cpu_seconds();
      run_once(context, selector.select(messages, tools, 20));
      select_seconds += thread_cpu_seconds() - start;
    }
    const double start = thread_cpu_seconds();
    run_once(context, selector.dm_invoker()->invoke(std::move(call_state), std::move(call_questions)));
    invoker_seconds += thread_cpu_seconds() - start;
    if (!select_first) {
      const double again = thread_cpu_seconds();
      run_once(context, selector.select(messages, tools, 20));
      select_seconds += thread_cpu_seconds() - again;
    }
  }
  using benchmark::Counter;
  state.counters["select_us"] = Counter(select_seconds * 1e6, Counter::kAvgIterations);
  state.counters["invoker_us"] = Counter(invoker_seconds * 1e6, Counter::kAvgIterations);
  state.counters["added_us"] = Counter((select_seconds - invoker_seconds) * 1e6, Counter::kAvgIterations);
}
BENCHMARK(BM_SelectorAdds);

void BM_SelectorOwnWork(benchmark::State& state) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
  DMToolSelector selector(answering_invoker());
  auto tools = candidate_tools();
  auto messages = conversation();
  DMOutput output({});
  for (int i = 0; i < kCandidates; ++i) {
    output.answers.emplace_back("tool_relevance_" + std::to_string(i), vorn_rizurodez::schema::NoulAnswer((i % 10) / 10.0));
  }
  for (auto _ : state) {
    DMContent built_state = DMToolSelector::_build_state(messages, tools);
    DMQuestions built_questions = selector._build_questions(tools);
    std::vector<double> probabilities = DMToolSelector::_extract_probabilities(output, tools.size());
    benchmark::DoNotOptimize(built_state);
    benchmark::DoNotOptimize(built_questions);
    benchmark::DoNotOptimize(probabilities);
  }
}
BENCHMARK(BM_SelectorOwnWork);

// The two halves of building the request, apart.
void BM_StateOnly(benchmark::State& state) {
  auto tools = candidate_tools();
  auto messages = conversation();
  for (auto _ : state) {
    DMContent built_state = DMToolSelector::_build_state(messages, tools);
    benchmark::DoNotOptimize(built_state);
  }
}
BENCHMARK(BM_StateOnly);
void BM_QuestionsOnly(benchmark::State& state) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
  DMToolSelector selector(answering_invoker());
  auto tools = candidate_tools();
  for (auto _ : state) {
    DMQuestions built_questions = selector._build_questions(tools);
    benchmark::DoNotOptimize(built_questions);
  }
}
BENCHMARK(BM_QuestionsOnly);

}  // namespace

BENCHMARK_MAIN();
