// CPU cost of the invoker core around a provider that answers at once: one plain call of
// three messages, and a tool loop of eight concurrent tool calls. Argument 1 runs with a
// tracer provider and an in-memory exporter installed, so every model call opens, fills
// and exports its span; argument 0 runs with no provider (spans record nothing).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/in_memory_tracing.hpp"
#include "support/scripted_invoker.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_rizurodez::schema::LMOutput;
using vorn_rizurodez::schema::Message;
using vorn_rizurodez::schema::ToolCall;
using vorn_test::ScriptedInvoker;
using vorn_test::Step;

void run_invoke(boost::asio::io_context& context, ScriptedInvoker& invoker, std::vector<Message> messages,
                vorn_rizurodez::lm_invoker::InvokeOptions options) {
  boost::asio::co_spawn(context, invoker.invoke(std::move(messages), std::move(options)), boost::asio::detached);
  context.restart();
  context.run();
}

void BM_InvokeThreeMessages(benchmark::State& state) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
  auto invoker = ScriptedInvoker::make();
  boost::asio::io_context context;
  std::vector<Message> messages{Message::system("Be brief."), Message::user("Hi"), Message::assistant("Hello")};
  vorn_test::InMemoryTracing tracing(state.range(0) != 0);
  for (auto _ : state) {
    invoker->attempts.clear();
    run_invoke(context, *invoker, messages, {});
    tracing.drain();
  }
}
BENCHMARK(BM_InvokeThreeMessages)->Arg(0)->Arg(1);

void BM_ToolLoopEightCalls(benchmark::State& state) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::WARNING);
  ScriptedInvoker::Options options;
  options.tools = std::vector<vorn_rizurodez::schema::LMTool>{
      vorn_core::Tool::from_function("echo", std::nullopt, Json{{"type", "object"}}, [](Json args) { return args; })};
  auto invoker = ScriptedInvoker::make(std::move(options));
  LMOutput asks;
  for (int i = 0; i < 8; ++i) asks.add_tool_call(ToolCall({.id = "c" + std::to_string(i), .name = "echo"}));
  boost::asio::io_context context;
  std::vector<Message> messages{Message::user("go")};
  vorn_test::InMemoryTracing tracing(state.range(0) != 0);
  for (auto _ : state) {
    invoker->attempts.clear();
    invoker->script = {Step::answer(asks), Step::answer(LMOutput().add_text("done"))};
    vorn_rizurodez::lm_invoker::InvokeOptions call;
    call.max_calls = 2;
    run_invoke(context, *invoker, messages, call);
    tracing.drain();
  }
}
BENCHMARK(BM_ToolLoopEightCalls)->Arg(0)->Arg(1);

}  // namespace
BENCHMARK_MAIN();
