// The client span around each model call, read back through the in-memory exporter.

#include <chrono>

#include <gtest/gtest.h>

#include "support/scripted_invoker.hpp"
#include "otel/trace.hpp"
#include "support/recording_event_handler.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/observability/lm_trace_content.hpp"
#include "support/retry_configs.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using vorn_rizurodez::lm_invoker::InvokeOptions;
using vorn_rizurodez::observability::LMTraceContentConfig;
using vorn_rizurodez::schema::LMOutput;
using vorn_rizurodez::schema::Message;
using vorn_rizurodez::schema::ModelId;
using vorn_rizurodez::schema::ModelProvider;
using vorn_rizurodez::schema::TokenUsage;
using vorn_rizurodez::schema::ToolCall;
using vorn_test::ScriptedInvoker;
using vorn_test::Step;

// Each test installs a fresh tracer provider that feeds an in-memory exporter. TearDown removes
// the provider and resets the process-wide trace content config, so a test that switches capture
// on cannot leak that setting into the next one.
class InvocationSpan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto provider = std::make_shared<otel::TracerProvider>();
    provider->add_exporter(exporter);
    otel::set_tracer_provider(provider);
  }
  void TearDown() override {
    otel::set_tracer_provider(nullptr);
    vorn_rizurodez::observability::configure_lm_trace_content(LMTraceContentConfig{});
  }

  std::vector<otel::SpanData> spans() const { return exporter->finished_spans(); }

  // `at` throws when the key is absent and `std::get` throws when the value is not a string. Tests
  // therefore check `contains` first for any attribute that may be missing.
  static std::string text(const otel::SpanData& span, std::string_view key) {
    return std::get<std::string>(span.attributes.at(key));
  }

  std::shared_ptr<otel::InMemorySpanExporter> exporter = std::make_shared<otel::InMemorySpanExporter>();
};

TEST_F(InvocationSpan, OneClientSpanWithRequestAttributesCallerAttributesAndUsage) {
  auto invoker = ScriptedInvoker::make();
  LMOutput answer;
  answer.add_text("ok");
  answer.token_usage = TokenUsage({.input_tokens = 7, .output_tokens = 3});
  answer.metadata = Json{{"provider", "upstream-a"}, {"is_byok", true}};
  invoker->script = {Step::answer(answer)};
  vorn_test::LogCapture logs;

  InvokeOptions call;
  // The caller's attributes mix a plain string, a reserved `gen_ai` name, an array and an integer,
  // to show which ones survive onto the span.
  call.trace_attributes = Json{{"tenant", "acme"},
                               {"gen_ai.operation.name", "other"},
                               {"tags", Json::array({"a", "b"})},
                               {"attempt", 2}};
  vorn_test::run(invoker->invoke(std::string("hi"), call));

  auto finished = spans();
  ASSERT_EQ(finished.size(), 1u);
  const auto& span = finished[0];
  EXPECT_EQ(span.name, "chat gpt-test");
  EXPECT_EQ(span.kind, otel::SpanKind::client);
  EXPECT_EQ(span.scope.name, "vorn-inference");
  EXPECT_EQ(text(span, "tenant"), "acme");
  // The integer attribute keeps its type and is stored as int64 on the span.
  EXPECT_EQ(std::get<std::int64_t>(span.attributes.at("attempt")), 2);
  // The array-valued `tags` is dropped rather than recorded, and the single warning asserted next
  // is the only log entry of that level.
  EXPECT_FALSE(span.attributes.contains("tags"));
  EXPECT_EQ(logs.messages(vorn_core::LogLevel::WARNING).size(), 1u);
  // The caller's `other` loses to the invoker's own operation name.
  EXPECT_EQ(text(span, "gen_ai.operation.name"), "chat");
  EXPECT_EQ(text(span, "gen_ai.provider.name"), "openai");
  EXPECT_EQ(text(span, "gen_ai.request.model"), "gpt-test");
  EXPECT_FALSE(std::get<bool>(span.attributes.at("gen_ai.request.stream")));
  EXPECT_EQ(std::get<std::int64_t>(span.attributes.at("gen_ai.usage.input_tokens")), 7);
  EXPECT_EQ(std::get<std::int64_t>(span.attributes.at("gen_ai.usage.output_tokens")), 3);
  // The answer's metadata `provider` and `is_byok` appear as `vorn.response.*` attributes,
  // separate from `gen_ai.provider.name`.
  EXPECT_EQ(text(span, "vorn.response.provider.name"), "upstream-a");
  EXPECT_TRUE(std::get<bool>(span.attributes.at("vorn.response.is_byok")));
  // A successful call leaves the status unset rather than setting it to ok.
  EXPECT_EQ(span.status.code, otel::StatusCode::unset);
  // No capture configured: no content on the span.
  for (auto key : {"gen_ai.system_instructions", "gen_ai.tool.definitions", "gen_ai.input.messages",
                   "gen_ai.output.messages", "gen_ai.response.time_to_first_chunk", "error.type"}) {
    EXPECT_FALSE(span.attributes.contains(key)) << key;
  }
}

TEST_F(InvocationSpan, ProviderNameAndModelAttributesFollowTheModelId) {
  struct Case {
    ModelId id;
    std::string span_name;
    std::string provider_name;
  };
  // The span name is "chat" plus the model name, or just "chat" when the name is empty. The
  // provider attribute follows the provider enum: Azure maps to `azure.ai.openai`, and both OpenAI
  // variants map to `openai`.
  const std::vector<Case> cases = {
      {ModelId{.provider = ModelProvider::AZURE_OPENAI, .name = "gpt-4o"}, "chat gpt-4o", "azure.ai.openai"},
      {ModelId{.provider = ModelProvider::OPENAI_CHAT_COMPLETIONS, .name = "m"}, "chat m", "openai"},
      {ModelId{.provider = ModelProvider::ANTHROPIC, .name = "claude"}, "chat claude", "anthropic"},
      {ModelId{.provider = ModelProvider::OPENAI, .name = ""}, "chat", "openai"},
  };
  for (const auto& entry : cases) {
    // The fixture's exporter persists across loop rounds, so it is cleared so that each round sees
    // only its own span.
    exporter->clear();
    auto invoker = ScriptedInvoker::make_for(entry.id);
    InvokeOptions call;
    call.trace_attributes = Json{{"gen_ai.request.model", "callers"}};
    vorn_test::run(invoker->invoke(std::string("hi"), call));
    auto finished = spans();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].name, entry.span_name);
    EXPECT_EQ(text(finished[0], "gen_ai.provider.name"), entry.provider_name);
    // An empty model name leaves the caller's own value in place.
    EXPECT_EQ(text(finished[0], "gen_ai.request.model"), entry.id.name->empty() ? "callers" : *entry.id.name);
  }
}

TEST_F(InvocationSpan, FailureSetsTheErrorTypeStatusAndExceptionEventAndReachesTheCallerUnchanged) {
  ScriptedInvoker::Options options;
  // `attempts` records two entries, so this retry config lets the failed first attempt be tried
  // once more.
  options.retry_config = vorn_test::fast_retries(1, 5.0);
  auto invoker = ScriptedInvoker::make(std::move(options));
  invoker->script = {Step::failure(std::make_exception_ptr(std::runtime_error("socket closed")))};
  std::string caught;
  try {
    // The runtime_error reaches the caller as a `BaseInvokerError`. Its class name is recorded so
    // the span's `error.type` can be compared with exactly what the caller saw.
    vorn_test::run(invoker->invoke(std::string("hi")));
  } catch (const vorn_rizurodez::exceptions::BaseInvokerError& error) {
    caught = std::string(error.class_name());
  }
  ASSERT_FALSE(caught.empty());
  EXPECT_EQ(invoker->attempts.size(), 2u);
  auto finished = spans();
  // Both attempts happen inside one span, so the retry creates no second span.
  ASSERT_EQ(finished.size(), 1u);  // one span for both attempts
  EXPECT_EQ(text(finished[0], "error.type"), caught);
  EXPECT_EQ(finished[0].status.code, otel::StatusCode::error);
  ASSERT_EQ(finished[0].events.size(), 1u);
  EXPECT_EQ(finished[0].events[0].name, "exception");
  // A failed call records no token usage.
  EXPECT_FALSE(finished[0].attributes.contains("gen_ai.usage.input_tokens"));
}

TEST_F(InvocationSpan, CancelledCallEndsItsSpanNamingTheCancellation) {
  auto invoker = ScriptedInvoker::make();
  invoker->script = {Step::hang()};
  // The hanging step never completes, so the 50 ms timeout abandons the coroutine. The span must
  // still be finished with `CancelledError` as its error type.
  EXPECT_THROW(vorn_test::run_with_timeout(invoker->invoke(std::string("hi")), 50ms), vorn_test::CoroutineTimedOut);
  auto finished = spans();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(text(finished[0], "error.type"), "CancelledError");
}

TEST_F(InvocationSpan, ToolLoopGivesOneSpanPerCallEachWithItsOwnMessages) {
  ScriptedInvoker::Options options;
  options.tools = std::vector<vorn_rizurodez::schema::LMTool>{vorn_core::Tool::from_function(
      "lookup", "looks up", Json{{"type", "object"}}, [](Json) -> boost::asio::awaitable<Json> { co_return "found"; })};
  auto invoker = ScriptedInvoker::make(std::move(options));
  LMOutput asks;
  asks.add_tool_call(ToolCall({.id = "c1", .name = "lookup"}));
  // Two tool-call answers followed by a text answer, with `max_calls` at 3, make three model calls
  // in one invocation.
  invoker->script = {Step::answer(asks), Step::answer(asks), Step::answer(LMOutput().add_text("done"))};

  InvokeOptions call;
  call.max_calls = 3;
  call.trace_attributes = Json{{"tenant", "acme"}};
  // This per-call trace config switches on tool definitions and the input text, tool calls and
  // tool results, so each span carries its input messages.
  call.trace_config =
      Json{{"lm_trace_content", LMTraceContentConfig{
                               .tool_definitions = true, .input_text = true, .input_tool_calls = true, .input_tool_results = true}}};
  vorn_test::run(invoker->invoke(std::string("question"), call));

  auto finished = spans();
  ASSERT_EQ(finished.size(), 3u);
  std::vector<std::size_t> message_counts;
  for (const auto& span : finished) {
    EXPECT_EQ(span.name, "chat gpt-test");
    EXPECT_EQ(text(span, "tenant"), "acme");
    message_counts.push_back(Json::parse(text(span, "gen_ai.input.messages")).size());
  }
  // The call's list as it stood: the question, then each round adds the call and its result.
  EXPECT_EQ(message_counts, (std::vector<std::size_t>{1, 3, 5}));
  // The second call's input includes the tool's `found` result from the first round.
  EXPECT_NE(text(finished[1], "gen_ai.input.messages").find("found"), std::string::npos);
  EXPECT_NE(text(finished[2], "gen_ai.tool.definitions").find("lookup"), std::string::npos);
  // The invocation's settings held for it only.
  EXPECT_FALSE(vorn_rizurodez::observability::get_lm_trace_content_config().input_text);
}

TEST_F(InvocationSpan, SettingsAreReadOnceWhenTheInvocationStarts) {
  // The process-wide switch goes on while the first call runs; the invocation keeps what
  // it read at its start, so its second call captures nothing either.
  ScriptedInvoker::Options options;
  options.tools = std::vector<vorn_rizurodez::schema::LMTool>{vorn_core::Tool::from_function(
      "flip", "turns capture on", Json{{"type", "object"}}, [](Json) -> boost::asio::awaitable<Json> {
        // The tool flips the process-wide capture setting in the middle of the run, after the
        // invocation has already read its settings.
        vorn_rizurodez::observability::configure_lm_trace_content(LMTraceContentConfig{.input_text = true});
        co_return "on";
      })};
  auto invoker = ScriptedInvoker::make(std::move(options));
  LMOutput asks;
  asks.add_tool_call(ToolCall({.id = "c1", .name = "flip"}));
  invoker->script = {Step::answer(asks), Step::answer(LMOutput().add_text("done"))};
  InvokeOptions call;
  call.max_calls = 2;
  vorn_test::run(invoker->invoke(std::string("q"), call));
  auto finished = spans();
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_FALSE(finished[1].attributes.contains("gen_ai.input.messages"));
  // A later invocation sees the new process-wide setting.
  vorn_test::run(invoker->invoke(std::string("q")));
  EXPECT_TRUE(spans().back().attributes.contains("gen_ai.input.messages"));
}

TEST_F(InvocationSpan, SystemInstructionIsRecordedOnlyWhenTheProviderTookItOutOfTheMessages) {
  for (bool moves : {false, true}) {
    exporter->clear();
    auto invoker = ScriptedInvoker::make();
    // This switch makes the scripted provider either take the system message out of the message
    // list or leave it in, which decides whether `gen_ai.system_instructions` appears.
    invoker->moves_system_message = moves;
    InvokeOptions call;
    call.trace_config = Json{{"lm_trace_content", {{"system_instructions", true}}}};
    std::vector<Message> messages{Message::system("Be brief."), Message::user("hi")};
    vorn_test::run(invoker->invoke(messages, call));
    auto finished = spans();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].attributes.contains("gen_ai.system_instructions"), moves);
    if (moves) {
      EXPECT_NE(text(finished[0], "gen_ai.system_instructions").find("Be brief."), std::string::npos);
    }
  }
}

TEST_F(InvocationSpan, TimeToFirstChunkIsMeasuredFromTheAttemptThatStreamed) {
  // The first attempt hangs until its 0.2 s limit; the second streams at once. Measured
  // from the first attempt's start the figure would exceed the limit.
  ScriptedInvoker::Options options;
  options.retry_config = vorn_test::fast_retries(1, 0.2);
  auto invoker = ScriptedInvoker::make(std::move(options));
  Step streams = Step::answer(LMOutput().add_text("ab"));
  // These scripted chunks make the second attempt stream. Together with the event emitter, this
  // gives `gen_ai.request.stream` true, unlike the first test's false.
  streams.streamed = {"a", "b"};
  invoker->script = {Step::hang(), streams};
  auto [emitter, recorded] = vorn_test::recording_emitter();
  InvokeOptions call;
  call.event_emitter = emitter;
  vorn_test::run(invoker->invoke(std::string("hi"), call));

  auto finished = spans();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(std::get<bool>(finished[0].attributes.at("gen_ai.request.stream")));
  double first_chunk = std::get<double>(finished[0].attributes.at("gen_ai.response.time_to_first_chunk"));
  EXPECT_GE(first_chunk, 0.0);
  // A value under 0.2 proves the clock started at the second attempt, since the first attempt
  // alone used up the full 0.2 s.
  EXPECT_LT(first_chunk, 0.2);
}

TEST_F(InvocationSpan, InvalidTraceConfigIsRefusedBeforeAnyCall) {
  auto invoker = ScriptedInvoker::make();
  InvokeOptions call;
  // An unknown switch name inside `lm_trace_content` makes the config invalid.
  call.trace_config = Json{{"lm_trace_content", {{"no_such_switch", true}}}};
  EXPECT_ANY_THROW(vorn_test::run(invoker->invoke(std::string("hi"), call)));
  // The refusal happens before any attempt and before a span is opened, so the exporter stays
  // empty.
  EXPECT_TRUE(invoker->attempts.empty());
  EXPECT_TRUE(spans().empty());
}

}  // namespace
