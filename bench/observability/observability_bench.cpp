// CPU cost of what every model call pays around the provider: the output transformer chain
// over a finished output and over a 200-event stream, and the trace-content writer on a
// three-message input (capture on, and off for the floor).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vorn_rizurodez/observability/lm_trace_content.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace observability = vorn_rizurodez::observability;
namespace output_transformer = vorn_rizurodez::output_transformer;
namespace schema = vorn_rizurodez::schema;
using output_transformer::EventPtr;
using output_transformer::OutputTransformerChain;
using output_transformer::OutputTransformerConfig;

// A reasoning model's answer: its thinking in tags, a JSON answer in prose, two tool calls,
// usage and finish details.
schema::LMOutput realistic_output() {
  std::string reasoning;
  for (int i = 0; i < 12; ++i) reasoning += "The user wants the weather for two cities, so I call the tool twice. ";
  schema::LMOutput output;
  output.add_text("<think>" + reasoning + "</think>Here is what I found: {\"city\": \"Oslo\", \"sky\": \"clear\", "
                  "\"temperature\": 14.5, \"wind\": {\"speed\": 3, \"unit\": \"m/s\"}} Anything else?");
  output.add_tool_call(schema::ToolCall({.id = "call_1", .name = "get_weather", .args = {{"city", "Oslo"}}}));
  output.add_tool_call(schema::ToolCall({.id = "call_2", .name = "get_weather", .args = {{"city", "Bergen"}}}));
  output.token_usage = schema::TokenUsage({.input_tokens = 812, .output_tokens = 164});
  output.finish_details = Json{{"finish_reason", "tool_calls"}};
  output.metadata = Json{{"provider", "openai"}, {"is_byok", false}};
  return output;
}

std::vector<OutputTransformerConfig> chain_configs() {
  return {OutputTransformerConfig::think_tag(), OutputTransformerConfig::json(),
          OutputTransformerConfig::event_filter({"response", "thinking"})};
}

// A finished output through think-tag, JSON and event-filter transformers; the chain is
// built anew each time, as for every attempt. The copy of the output is counted too.
void BM_OutputChainTransform(benchmark::State& state) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::ERROR);
  const schema::LMOutput output = realistic_output();
  const auto configs = chain_configs();
  for (auto _ : state) {
    auto chain = OutputTransformerChain::from_configs(configs);
    auto transformed = chain.transform(output);
    benchmark::DoNotOptimize(transformed.outputs.size());
  }
}
BENCHMARK(BM_OutputChainTransform);

// The copy alone, to set the chain's own cost apart.
void BM_OutputCopyOnly(benchmark::State& state) {
  const schema::LMOutput output = realistic_output();
  for (auto _ : state) {
    schema::LMOutput copy = output;
    benchmark::DoNotOptimize(copy.outputs.size());
  }
}
BENCHMARK(BM_OutputCopyOnly);

class CountingHandler final : public vorn_core::EventHandler {
 public:
  boost::asio::awaitable<void> handle(const vorn_core::Event& event) override {
    bytes += event.value.is_string() ? event.value.get_ref<const std::string&>().size() : 0;
    ++events;
    co_return;
  }
  std::size_t events = 0;
  std::size_t bytes = 0;
};

// A streamed answer of 200 events: response start, a think block cut into pieces (a tag
// split across two events), the answer in small pieces, response end.
std::vector<EventPtr> stream_events() {
  auto event = [](std::string type, std::string value) {
    vorn_core::Event made;
    made.id = "resp_1";
    made.type = std::move(type);
    made.value = std::move(value);
    return EventPtr(std::make_shared<const vorn_core::Event>(std::move(made)));
  };
  std::vector<EventPtr> events;
  events.push_back(event("response_start", ""));
  events.push_back(event("response", "<thi"));
  events.push_back(event("response", "nk>"));
  for (int i = 0; i < 60; ++i) events.push_back(event("response", "reasoning piece " + std::to_string(i) + " "));
  events.push_back(event("response", "done.</think>"));
  while (events.size() < 199) events.push_back(event("response", "The answer goes on, token by token. "));
  events.push_back(event("response_end", ""));
  return events;
}

boost::asio::awaitable<void> emit_all(OutputTransformerChain& chain, const std::vector<EventPtr>& events) {
  for (const auto& event : events) {
    chain.mark_first_chunk();
    co_await chain.emit(event);
  }
}

void BM_OutputChainStream200Events(benchmark::State& state) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::ERROR);
  const auto events = stream_events();
  const auto configs = chain_configs();
  auto handler = std::make_shared<CountingHandler>();
  auto emitter = std::make_shared<vorn_core::EventEmitter>(std::vector<std::shared_ptr<vorn_core::EventHandler>>{handler});
  boost::asio::io_context context;
  bool first_chunk_seen = false;
  for (auto _ : state) {
    auto chain = OutputTransformerChain::from_configs(configs, emitter, [&] { first_chunk_seen = true; });
    boost::asio::co_spawn(context, emit_all(chain, events), boost::asio::detached);
    context.restart();
    context.run();
  }
  if (!first_chunk_seen || handler->events == 0) state.SkipWithError("the chain emitted nothing");
  state.counters["events_out_per_run"] =
      benchmark::Counter(static_cast<double>(handler->events) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_OutputChainStream200Events);

// A system text the provider took out of the history, then a user turn with a text and an
// image, the assistant's tool call and the tool's result.
std::vector<schema::Message> three_messages() {
  auto image = std::make_shared<schema::Attachment>(
      schema::Attachment::Options{.data = std::string(8 * 1024, '\x7f'), .mime_type = "image/png"});
  return {schema::Message::user({"What is the weather where this photo was taken? Answer in one line.", image}),
          schema::Message::assistant(
              {schema::ToolCall({.id = "call_1", .name = "get_weather", .args = {{"city", "Oslo"}, {"unit", "C"}}})}),
          schema::Message::user({schema::ToolResult{.id = "call_1", .output = R"({"sky": "clear", "temp": 14.5})"}})};
}

void write_input(benchmark::State& state, const observability::LMTraceContentConfig& config,
                 std::size_t expected_attributes) {
  vorn_core::LoggerManager::set_level(vorn_core::LogLevel::ERROR);
  auto exporter = std::make_shared<otel::InMemorySpanExporter>();
  auto provider = std::make_shared<otel::TracerProvider>();
  provider->add_exporter(exporter);
  auto span = provider->get_tracer("bench")->start_span("chat");
  observability::LMSpanAttributeSetter setter(vorn_core::LoggerManager().get_logger("bench.invoker"));
  std::vector<vorn_core::Tool> tools{vorn_core::Tool{
      .name = "get_weather",
      .description = "Current weather of a city",
      .input_schema = Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}}}};
  std::vector<schema::NativeTool> native_tools{schema::NativeTool::web_search()};
  const auto messages = three_messages();
  const observability::LMTraceContext context({}, config, "Be brief and precise.");
  for (auto _ : state) {
    setter.set_system_instructions(*span, context, messages);
    setter.set_tool_definitions(*span, context, tools, native_tools);
    setter.set_input_content(*span, context, messages);
  }
  span->end();
  // A content failure is only logged, so make sure the figures are of content written.
  if (exporter->finished_spans().at(0).attributes.size() != expected_attributes) {
    state.SkipWithError("the span did not get the expected content attributes");
  }
}

void BM_TraceInputThreeMessagesCaptured(benchmark::State& state) {
  observability::LMTraceContentConfig config;
  config.system_instructions = config.tool_definitions = config.input_text = config.input_tool_calls =
      config.input_tool_results = config.input_attachments = true;
  write_input(state, config, 3);
}
BENCHMARK(BM_TraceInputThreeMessagesCaptured);

void BM_TraceInputThreeMessagesCaptureOff(benchmark::State& state) { write_input(state, {}, 0); }
BENCHMARK(BM_TraceInputThreeMessagesCaptureOff);

// The compact writer alone with its byte check, over the formatted three messages.
void BM_SerializeJsonThreeMessages(benchmark::State& state) {
  observability::LMSpanAttributeSetter setter(vorn_core::LoggerManager().get_logger("bench.invoker"));
  observability::LMTraceContentConfig config;
  config.input_text = config.input_tool_calls = config.input_tool_results = config.input_attachments = true;
  Json content = Json::array();
  for (const auto& message : three_messages()) {
    for (auto& formatted : setter.format_input_message(message, config)) content.push_back(std::move(formatted));
  }
  for (auto _ : state) {
    auto text = observability::LMSpanAttributeSetter::serialize_json(content, config.max_attribute_bytes);
    benchmark::DoNotOptimize(text.data());
    state.counters["bytes"] = static_cast<double>(text.size());
  }
}
BENCHMARK(BM_SerializeJsonThreeMessages);

}  // namespace
BENCHMARK_MAIN();
