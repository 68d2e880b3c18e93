// The invocation road of BaseLMInvoker, driven through a scripted provider.

#include <atomic>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/scripted_invoker.hpp"
#include "support/recording_event_handler.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "support/retry_configs.hpp"

namespace {

using Json = nlohmann::ordered_json;

using namespace std::chrono_literals;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::lm_invoker::InvokeOptions;
using vorn_rizurodez::schema::LMOutput;
using vorn_rizurodez::schema::Message;
using vorn_rizurodez::schema::TokenUsage;
using vorn_rizurodez::schema::ToolCall;
using vorn_rizurodez::schema::ToolResult;
using vorn_test::ScriptedInvoker;
using vorn_test::Step;

// Builds an output with text plus the given tool calls, used as a script step that makes the loop
// run tools.
LMOutput asks_for(std::vector<ToolCall> calls) {
  LMOutput output;
  output.add_text("let me check");
  output.add_tool_call(std::move(calls));
  return output;
}

// Args default to an empty object, as a tool call without arguments sends.
ToolCall call(std::string id, std::string name, Json args = Json::object()) {
  return ToolCall({.id = std::move(id), .name = std::move(name), .args = std::move(args)});
}

// An output with the text "x" and the given input and output token counts.
LMOutput with_usage(std::int64_t input, std::int64_t output_tokens) {
  LMOutput output;
  output.add_text("x");
  output.token_usage = TokenUsage({.input_tokens = input, .output_tokens = output_tokens});
  return output;
}

// max_calls of 0 is refused before any attempt is made and before the start line is logged at
// INFO.
TEST(Invoke, MaxCallsBelowOneIsRefusedBeforeAnythingRuns) {
  auto invoker = ScriptedInvoker::make();
  vorn_test::LogCapture logs;
  InvokeOptions options;
  options.max_calls = 0;
  try {
    vorn_test::run(invoker->invoke(std::string("hi"), options));
    FAIL() << "expected an error";
  } catch (const RizurodezValueError& error) {
    EXPECT_STREQ(error.what(), "`max_calls` cannot be lower than 1. Set `max_calls` to 1 or higher and retry.");
  }
  EXPECT_TRUE(invoker->attempts.empty());
  EXPECT_TRUE(logs.messages(vorn_core::LogLevel::INFO).empty());
}

// A bare string becomes one user message whose contents are ["hello"]; the scripted default answer
// is "ok", and the output carries a duration.
TEST(Invoke, BareTextBecomesOneUserMessageAndTheStartIsLogged) {
  auto invoker = ScriptedInvoker::make();
  vorn_test::LogCapture logs;
  LMOutput output = vorn_test::run(invoker->invoke(std::string("hello")));
  EXPECT_EQ(output.text(), "ok");
  ASSERT_TRUE(output.duration.has_value());
  ASSERT_EQ(invoker->attempts.size(), 1u);
  const Json& sent = invoker->attempts[0].messages;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["role"], "user");
  EXPECT_EQ(sent[0]["contents"], Json::array({"hello"}));
  // The INFO start line names the scripted invoker's model id.
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Invoking 'openai/gpt-test'"));
}

// One merge case: the built-in config, the default hyperparameters, the call's hyperparameters
// (nullopt means none given), the traits' required config, the config the attempt must receive,
// and the expected warning.
struct MergeCase {
  const char* name;
  Json builtin;
  Json defaults;
  std::optional<Json> hyperparameters;
  Json required;
  Json expected;
  const char* warning;  // empty: no warning
};

class ConfigurationMerge : public testing::TestWithParam<MergeCase> {};

TEST_P(ConfigurationMerge, UserValuesWinAndOverwrittenBuiltinKeysAreNamed) {
  const MergeCase& c = GetParam();
  auto traits = ScriptedInvoker::default_traits();
  traits.required_config = c.required;
  ScriptedInvoker::Options options;
  options.default_hyperparameters = c.defaults;
  auto invoker = ScriptedInvoker::make(std::move(options), traits);
  // builtin is assigned after construction, so set_tools is called to rebuild the built-in
  // configuration from it before the call.
  invoker->builtin = c.builtin;
  invoker->set_tools({});  // rebuild the built-in configuration
  vorn_test::LogCapture logs;
  InvokeOptions call_options;
  call_options.hyperparameters = c.hyperparameters;
  vorn_test::run(invoker->invoke(std::string("hi"), call_options));
  ASSERT_EQ(invoker->attempts.size(), 1u);
  EXPECT_EQ(invoker->attempts[0].config, c.expected);
  auto warnings = logs.messages(vorn_core::LogLevel::WARNING);
  if (std::string(c.warning).empty()) {
    EXPECT_TRUE(warnings.empty());
  } else {
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], c.warning);
  }
}

// Traces: with no call hyperparameters the defaults {temperature 0.2} are sent; an empty object
// replaces the defaults, so {} is sent; the caller's tool_choice "none" beats the built-in "auto"
// while the built-in seed 1 stays, and the warning names tool_choice; the caller's max_tokens 10
// beats the required 5 without a warning, while the required store false is added.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationMerge,
    testing::Values(
        MergeCase{"DefaultsWhenNoneGiven", Json::object(), Json{{"temperature", 0.2}}, std::nullopt, Json::object(),
                  Json{{"temperature", 0.2}}, ""},
        MergeCase{"EmptyHyperparametersDropDefaults", Json::object(), Json{{"temperature", 0.2}}, Json::object(),
                  Json::object(), Json::object(), ""},
        MergeCase{"CallerWinsOverBuiltinWithWarning", Json{{"tool_choice", "auto"}, {"seed", 1}}, Json::object(),
                  Json{{"tool_choice", "none"}}, Json::object(), Json{{"tool_choice", "none"}, {"seed", 1}},
                  "The following config keys will overwrite the builtin config: {'tool_choice'}. Please note that "
                  "this may alter the behavior defined during init time."},
        MergeCase{"RequiredLosesToCallerSilently", Json::object(), Json::object(), Json{{"max_tokens", 10}},
                  Json{{"max_tokens", 5}, {"store", false}}, Json{{"max_tokens", 10}, {"store", false}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Invoke, HangingAttemptTimesOutAndIsRetriedWithFreshFormatting) {
  ScriptedInvoker::Options options;
  // One retry, and a second argument that is the time limit in seconds, as the gateway test's 2.5
  // becoming a request_timeout of 2500.0 shows.
  options.retry_config = vorn_test::fast_retries(1, 0.05);
  auto invoker = ScriptedInvoker::make(std::move(options));
  // The first step hangs past the limit and the second answers; format_calls of 2 shows the
  // messages are formatted again for the retry.
  invoker->script = {Step::hang(), Step::answer(LMOutput().add_text("second"))};
  LMOutput output = vorn_test::run_with_timeout(invoker->invoke(std::string("hi")), 5s);
  EXPECT_EQ(output.text(), "second");
  EXPECT_EQ(invoker->attempts.size(), 2u);
  EXPECT_EQ(invoker->format_calls, 2);
}

TEST(Invoke, TimeoutWithoutRetriesReachesTheCallerAsATimeout) {
  ScriptedInvoker::Options options;
  // With no retries and a 0.03 s limit, the hang reaches the caller as a TimeoutErrorKind.
  options.retry_config = vorn_test::fast_retries(0, 0.03);
  auto invoker = ScriptedInvoker::make(std::move(options));
  invoker->script = {Step::hang()};
  try {
    vorn_test::run_with_timeout(invoker->invoke(std::string("hi")), 5s);
    FAIL() << "expected a timeout";
  } catch (const vorn_core::TimeoutErrorKind&) {
    SUCCEED();
  }
}

TEST(Invoke, CancellationOfTheCallerPassesThroughUntranslated) {
  ScriptedInvoker::Options options;
  options.retry_config = vorn_test::fast_retries(3, 60.0);
  auto invoker = ScriptedInvoker::make(std::move(options));
  invoker->script = {Step::hang()};
  // The 50 ms outer limit of run_with_timeout cancels the coroutine well before the 60 s attempt
  // limit; the helper's own CoroutineTimedOut reaches the test unchanged.
  EXPECT_THROW(vorn_test::run_with_timeout(invoker->invoke(std::string("hi")), 50ms), vorn_test::CoroutineTimedOut);
  EXPECT_EQ(invoker->attempts.size(), 1u);  // cancelled, never retried
}

TEST(Invoke, ProviderFailureIsTranslatedIntoAnInvokerError) {
  ScriptedInvoker::Options options;
  options.retry_config = vorn_test::fast_retries(0, 5.0);
  auto invoker = ScriptedInvoker::make(std::move(options));
  // With no retries, this runtime_error from the provider step must reach the caller as a
  // BaseInvokerError.
  invoker->script = {Step::failure(std::make_exception_ptr(std::runtime_error("socket closed")))};
  EXPECT_THROW(vorn_test::run(invoker->invoke(std::string("hi"))), vorn_rizurodez::exceptions::BaseInvokerError);
}

vorn_core::Tool rendezvous_tool(std::string name, std::shared_ptr<std::atomic<int>> started, Json result) {
  // Each run waits until both tools have started, so the pair only finishes when they run together.
  return vorn_core::Tool::from_function(
      name, "waits for its partner", Json{{"type", "object"}},
      [started, result](Json) -> boost::asio::awaitable<Json> {
        // Each run counts itself as started, then polls every 1 ms until the count reaches 2. If
        // the loop ran the tools one after another, the first would never return and the 5 s limit
        // would end the test.
        ++*started;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (started->load() < 2) {
          timer.expires_after(1ms);
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
        co_return result;
      });
}

TEST(ToolLoop, ToolsRunConcurrentlyAndTheirResultsFollowTheCallMessageInOrder) {
  auto started = std::make_shared<std::atomic<int>>(0);
  ScriptedInvoker::Options options;
  // The slow tool returns the integer 42 and the fast one returns "sunny".
  options.tools = std::vector<vorn_rizurodez::schema::LMTool>{rendezvous_tool("slow", started, 42), rendezvous_tool("fast", started, "sunny")};
  auto invoker = ScriptedInvoker::make(std::move(options));
  invoker->script = {Step::answer(asks_for({call("c1", "slow"), call("c2", "fast")})),
                     Step::answer(LMOutput().add_text("done"))};
  InvokeOptions call_options;
  call_options.max_calls = 3;
  LMOutput output = vorn_test::run_with_timeout(invoker->invoke(std::string("weather?"), call_options), 5s);
  EXPECT_EQ(output.text(), "done");
  ASSERT_EQ(invoker->attempts.size(), 2u);
  // The second attempt sees the user question, the assistant message with its text and both calls,
  // and then one result message per call, in call order.
  const Json& second = invoker->attempts[1].messages;
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[1]["role"], "assistant");
  EXPECT_EQ(second[1]["contents"].size(), 3u);  // the text and both tool calls
  // The integer result 42 is sent as the string "42".
  EXPECT_EQ(Json(Message::user(ToolResult{.id = "c1", .output = "42"})), second[2]);
  EXPECT_EQ(Json(Message::user(ToolResult{.id = "c2", .output = "sunny"})), second[3]);
}

TEST(ToolLoop, MaxCallsBoundsTheModelCallsAndLeavesTheLastToolCallsUnrun) {
  // Every model answer here asks for the tool, so the attempt count must equal max_calls for both
  // 1 and 3. The final output still holds one tool call that was not run.
  for (int max_calls : {1, 3}) {
    ScriptedInvoker::Options options;
    options.tools = std::vector<vorn_rizurodez::schema::LMTool>{vorn_core::Tool::from_function("echo", std::nullopt, Json{{"type", "object"}},
                                                    [](Json args) { return args; })};
    auto invoker = ScriptedInvoker::make(std::move(options));
    invoker->script = {Step::answer(asks_for({call("c", "echo")}))};
    InvokeOptions call_options;
    call_options.max_calls = max_calls;
    LMOutput output = vorn_test::run(invoker->invoke(std::string("go"), call_options));
    EXPECT_EQ(invoker->attempts.size(), static_cast<std::size_t>(max_calls));
    EXPECT_EQ(output.tool_calls().size(), 1u);
  }
}

TEST(ToolLoop, UnknownToolEndsTheInvocationWithItsName) {
  auto invoker = ScriptedInvoker::make();
  // No tools are registered, so the requested "missing" tool ends the call with a value error
  // naming it.
  invoker->script = {Step::answer(asks_for({call("c", "missing")}))};
  InvokeOptions call_options;
  call_options.max_calls = 2;
  try {
    vorn_test::run(invoker->invoke(std::string("go"), call_options));
    FAIL() << "expected an error";
  } catch (const RizurodezValueError& error) {
    EXPECT_STREQ(error.what(),
                 "Tool 'missing' not found in the tool dictionary. Add the tool to the tools list and retry.");
  }
}

TEST(ToolLoop, UsageIsSummedAcrossCalls) {
  ScriptedInvoker::Options options;
  options.tools = std::vector<vorn_rizurodez::schema::LMTool>{vorn_core::Tool::from_function("echo", std::nullopt, Json{{"type", "object"}},
                                                  [](Json) { return Json(nullptr); })};
  auto invoker = ScriptedInvoker::make(std::move(options));
  LMOutput first = asks_for({call("c", "echo")});
  first.token_usage = TokenUsage({.input_tokens = 5, .output_tokens = 1});
  // Usage is summed across calls: 5 + 7 = 12 input tokens and 1 + 2 = 3 output tokens.
  invoker->script = {Step::answer(first), Step::answer(with_usage(7, 2))};
  InvokeOptions call_options;
  call_options.max_calls = 2;
  LMOutput output = vorn_test::run(invoker->invoke(std::string("go"), call_options));
  ASSERT_TRUE(output.token_usage.has_value());
  EXPECT_EQ(output.token_usage->input_tokens, 12);
  EXPECT_EQ(output.token_usage->output_tokens, 3);
  // A null tool result is written as "None" in the tool result message at index 2 of the second
  // attempt.
  EXPECT_EQ(Json(invoker->attempts[1].messages)[2]["contents"][0]["output"], "None");
}

// combine_usage writes into its second argument. A previous output without usage leaves next's 7;
// a next without usage stays without; an invalid previous clears next's usage and copies its
// status and reason; a reason already on next is kept.
TEST(Usage, CombinationCarriesPresenceAndTheInvalidMark) {
  LMOutput previous_none;
  LMOutput next = with_usage(7, 0);
  vorn_rizurodez::lm_invoker::combine_usage(previous_none, next);
  EXPECT_EQ(next.token_usage->input_tokens, 7);

  LMOutput previous = with_usage(5, 0);
  LMOutput next_none;
  vorn_rizurodez::lm_invoker::combine_usage(previous, next_none);
  EXPECT_FALSE(next_none.token_usage.has_value());

  LMOutput invalid = with_usage(5, 0);
  invalid.metadata = Json{{"vorn.usage.status", "invalid"}, {"vorn.usage.invalid_reason", "partial stream"}};
  LMOutput valid = with_usage(7, 0);
  vorn_rizurodez::lm_invoker::combine_usage(invalid, valid);
  EXPECT_FALSE(valid.token_usage.has_value());
  EXPECT_EQ(valid.metadata, (Json{{"vorn.usage.status", "invalid"}, {"vorn.usage.invalid_reason", "partial stream"}}));

  LMOutput own_reason = with_usage(7, 0);
  own_reason.metadata = Json{{"vorn.usage.invalid_reason", "mine"}};
  vorn_rizurodez::lm_invoker::combine_usage(invalid, own_reason);
  EXPECT_EQ(own_reason.metadata["vorn.usage.invalid_reason"], "mine");
}

// Streaming is turned on only when no response_schema is set; with a schema the attempt is not
// streamed, has no streamer, and no "response" events are recorded.
TEST(Streaming, EmitterStreamsUnlessAResponseSchemaIsSet) {
  for (bool with_schema : {false, true}) {
    ScriptedInvoker::Options options;
    if (with_schema) options.response_schema = Json{{"title", "Answer"}, {"type", "object"}};
    auto invoker = ScriptedInvoker::make(std::move(options));
    Step step = Step::answer(LMOutput().add_text("ab"));
    // The pieces "a" and "b" are what the scripted step streams, so the joined response events
    // give "ab".
    step.streamed = {"a", "b"};
    invoker->script = {step};
    auto [emitter, recorded] = vorn_test::recording_emitter();
    InvokeOptions call_options;
    call_options.event_emitter = emitter;
    vorn_test::run(invoker->invoke(std::string("hi"), call_options));
    ASSERT_EQ(invoker->attempts.size(), 1u);
    EXPECT_EQ(invoker->attempts[0].stream, !with_schema);
    EXPECT_EQ(invoker->attempts[0].has_streamer, !with_schema);
    EXPECT_EQ(recorded->joined_values("response"), with_schema ? "" : "ab");
  }
}

// count_input_tokens formats the input once and then refuses as not implemented; the retry config
// allowing 2 retries does not make it format again.
TEST(TokenCounting, BaseRefusesAfterProcessingAndFormattingOnce) {
  ScriptedInvoker::Options options;
  options.retry_config = vorn_test::fast_retries(2, 5.0);
  auto invoker = ScriptedInvoker::make(std::move(options));
  try {
    vorn_test::run(invoker->count_input_tokens(std::string("hi")));
    FAIL() << "expected an error";
  } catch (const vorn_rizurodez::exceptions::RizurodezNotImplementedError& error) {
    EXPECT_STREQ(error.what(),
                 "The model 'openai/gpt-test' does not support counting input tokens. Use a model that supports it.");
  }
  EXPECT_EQ(invoker->format_calls, 1);
  // An empty message list is refused with a value error before formatting, so format_calls stays
  // at 1.
  EXPECT_THROW(vorn_test::run(invoker->count_input_tokens(std::vector<Message>{})), RizurodezValueError);
  EXPECT_EQ(invoker->format_calls, 1);
  try {
    // The base also refuses get_context_window, naming the model.
    vorn_test::run(invoker->get_context_window());
    FAIL() << "expected an error";
  } catch (const vorn_rizurodez::exceptions::RizurodezNotImplementedError& error) {
    EXPECT_STREQ(error.what(),
                 "The model 'openai/gpt-test' does not support getting the context window. Use a model that supports it.");
  }
}

}  // namespace
