// CPU cost of the invoker core around a provider that answers at once: one plain call of
// three messages, and a tool loop of eight concurrent tool calls.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lm_invoker/scripted_invoker.hpp"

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
  for (auto _ : state) {
    invoker->attempts.clear();
    run_invoke(context, *invoker, messages, {});
  }
}
BENCHMARK(BM_InvokeThreeMessages);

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
  for (auto _ : state) {
    invoker->attempts.clear();
    invoker->script = {Step::answer(asks), Step::answer(LMOutput().add_text("done"))};
    vorn_rizurodez::lm_invoker::InvokeOptions call;
    call.max_calls = 2;
    run_invoke(context, *invoker, messages, call);
  }
}
BENCHMARK(BM_ToolLoopEightCalls);

}  // namespace
BENCHMARK_MAIN();
