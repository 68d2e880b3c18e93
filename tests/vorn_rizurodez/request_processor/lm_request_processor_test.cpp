// Request processors driven through a scripted provider: the prompt reaches the invoker,
// the call limit, trace names, tool and schema forwarding, and the fallback cascade.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "processor_test_support.hpp"
#include "support/scripted_invoker.hpp"
#include "otel/trace.hpp"
#include "support/lm_invoker_test_peer.hpp"
#include "support/recording_event_handler.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/request_processor/lm_request_processor.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_core::LogLevel;
using vorn_rizurodez::exceptions::ProviderRateLimitError;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::prompt_builder::PromptBuilder;
using vorn_rizurodez::request_processor::FallbackLMRequestProcessor;
using vorn_rizurodez::request_processor::LMRequestProcessor;
using vorn_rizurodez::request_processor::LMRequestProcessors;
using vorn_rizurodez::request_processor::ProcessOptions;
using vorn_rizurodez::schema::LMOutput;
using vorn_rizurodez::schema::ModelId;
using vorn_rizurodez::schema::ToolCall;
using vorn_test::ScriptedInvoker;
using vorn_test::Step;
using vorn_rizurodez::lm_invoker::BaseLMInvoker;

// Wraps a string as an output holding one text item; used both for scripted answers and for
// expected results.
LMOutput text(std::string value) { return LMOutput().add_text(std::move(value)); }

// Packs a rate-limit error into an exception_ptr so a Step can raise it later, and so a test can
// keep the pointer and compare it with what the processor raises.
std::exception_ptr rate_limited(std::string message) {
  return std::make_exception_ptr(ProviderRateLimitError({.message = std::move(message)}));
}

// The timeout is 0.05, so a hanging scripted step ends quickly in a TimeoutError instead of
// blocking; the cascade test expects that error name in its first warning.
vorn_core::RetryConfig short_timeout() {
  vorn_core::RetryConfig config;
  config.timeout = 0.05;
  return config;
}

// A tool that returns its arguments unchanged under an object-typed schema; name and description
// are parameters so set_tools tests can tell duplicate names apart by description.
vorn_core::Tool echo_tool(std::string name = "echo", std::string description = "") {
  return vorn_core::Tool::from_function(std::move(name), description, Json{{"type", "object"}},
                                        [](Json arguments) { return arguments; });
}

// One tool call to "echo" with args {"x": 1}. A script made of only this step makes every attempt
// ask for a tool again, which is what lets the call-limit tests count attempts.
LMOutput asks_for_tool() {
  LMOutput output;
  output.add_tool_call(ToolCall({.id = "c1", .name = "echo", .args = Json{{"x", 1}}}));
  return output;
}

// The texts of every message the provider received in one attempt, role by role.
std::vector<std::pair<std::string, std::string>> sent(const Json& messages) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& message : messages) {
    std::string texts;
    // Only string contents are joined and other kinds of content are skipped, so a user turn built
    // from several string parts compares as one text, such as "next and more".
    for (const auto& content : message["contents"]) {
      if (content.is_string()) texts += content.get<std::string>();
    }
    out.emplace_back(message["role"].get<std::string>(), texts);
  }
  return out;
}

// The output comes back with its thinking item intact, the system template is sent as a separate
// system message before the user message, and exactly one INFO record holding the rendered output
// is logged.
TEST(LMRequestProcessor, FormatsThePromptAwaitsTheInvokerAndReturnsItsOutputUnchanged) {
  auto invoker = processor_test::scripted();
  LMOutput answer = text("Paris");
  answer.add_thinking(vorn_rizurodez::schema::Thinking({.thinking = "easy"}));
  invoker->script = {Step::answer(answer)};
  LMRequestProcessor processor(processor_test::builder("Q: {query}", "Answer in {language}."), invoker);

  // The capture has to exist before process runs, or the INFO result record would be missed.
  vorn_test::LogCapture logs;
  ProcessOptions request;
  request.kwargs = {{"query", "capital of France?"}, {"language", "French"}};
  LMOutput output = vorn_test::run(processor.process(request));

  // Comparing outputs and not just text checks that the thinking item survived next to "Paris".
  EXPECT_EQ(output.outputs, answer.outputs);
  ASSERT_EQ(invoker->attempts.size(), 1u);
  EXPECT_EQ(sent(invoker->attempts[0].messages),
            (std::vector<std::pair<std::string, std::string>>{{"system", "Answer in French."},
                                                               {"user", "Q: capital of France?"}}));
  // The record is "LM invocation result:\n" followed by the output's to_string, under the
  // LMRequestProcessor logger name.
  EXPECT_EQ(logs.messages(LogLevel::INFO, "LMRequestProcessor"),
            std::vector<std::string>{"LM invocation result:\n" + output.to_string()});
}

// History messages come before the formatted user turn, and extra contents are appended to that
// same user turn rather than sent as a new message.
TEST(LMRequestProcessor, HistoryAndExtraContentsGoToThePromptBuilder) {
  auto invoker = processor_test::scripted();
  LMRequestProcessor processor(processor_test::builder("{query}"), invoker);
  ProcessOptions request;
  request.history = std::vector<vorn_rizurodez::schema::Message>{vorn_rizurodez::schema::Message::user("hi"),
                                                                  vorn_rizurodez::schema::Message::assistant("hello")};
  request.extra_contents = std::vector<vorn_rizurodez::schema::MessageContent>{std::string(" and more")};
  request.kwargs = {{"query", "next"}};
  vorn_test::run(processor.process(request));

  // at(0) throws instead of reading past an empty list if no attempt was recorded.
  EXPECT_EQ(sent(invoker->attempts.at(0).messages),
            (std::vector<std::pair<std::string, std::string>>{{"user", "hi"}, {"assistant", "hello"}, {"user", "next and more"}}));
}

// The call limit the invoker gets, seen through how many model calls a tool-calling model
// is allowed (every answer asks for a tool again).
TEST(LMRequestProcessor, CallLimitFollowsAutoExecuteTools) {
  // Each case pairs the two request flags with the number of attempts the scripted invoker should
  // see.
  struct Case {
    bool auto_execute_tools;
    int max_lm_calls;
    std::size_t expected_calls;
  };
  // With auto_execute_tools on, the attempt count equals max_lm_calls (5 gives 5, 2 gives 2). With
  // it off, exactly one call is made whatever max_lm_calls holds, even 0 or -3, although 0 is
  // rejected when tools are on.
  for (const Case& c : {Case{true, 5, 5}, Case{true, 2, 2}, Case{false, 5, 1}, Case{false, 0, 1}, Case{false, -3, 1}}) {
    // A fresh invoker per case keeps the attempt counts of different cases apart.
    auto invoker = processor_test::scripted("openai/gpt-test", {.tools = {echo_tool()}});
    invoker->script = {Step::answer(asks_for_tool())};
    LMRequestProcessor processor(processor_test::builder("{query}"), invoker);
    ProcessOptions request;
    request.kwargs = {{"query", "go"}};
    request.auto_execute_tools = c.auto_execute_tools;
    request.max_lm_calls = c.max_lm_calls;
    vorn_test::run(processor.process(request));
    EXPECT_EQ(invoker->attempts.size(), c.expected_calls)
        << "auto_execute_tools=" << c.auto_execute_tools << " max_lm_calls=" << c.max_lm_calls;
  }
}

// Calling process with bare kwargs uses default options. Those allow five calls, turn streaming
// off, and pass the invoker's default temperature 0.5 in the first attempt's config.
TEST(LMRequestProcessor, DefaultsAllowFiveCallsAndUseTheInvokersHyperparameters) {
  auto invoker = processor_test::scripted("openai/gpt-test", {.default_hyperparameters = Json{{"temperature", 0.5}}, .tools = {echo_tool()}});
  invoker->script = {Step::answer(asks_for_tool())};
  LMRequestProcessor processor(processor_test::builder("{query}"), invoker);
  vorn_test::run(processor.process(Json{{"query", "go"}}));
  ASSERT_EQ(invoker->attempts.size(), 5u);
  // value() falls back to 0.0 when temperature is absent, so a missing key fails the comparison
  // instead of throwing.
  EXPECT_EQ(invoker->attempts[0].config.value("temperature", 0.0), 0.5);
  EXPECT_FALSE(invoker->attempts[0].stream);
}

// With default options the call limit is checked, so max_lm_calls 0 is refused by the invoker, but
// only after the prompt formats, and no attempt is ever recorded.
TEST(LMRequestProcessor, ZeroCallsWithToolsOnIsTheInvokersErrorAfterThePromptWasFormatted) {
  auto invoker = processor_test::scripted();
  LMRequestProcessor processor(processor_test::builder("{query}"), invoker);
  ProcessOptions request;
  request.max_lm_calls = 0;
  // A missing prompt value would fail first: the prompt is formatted before the invoker runs.
  EXPECT_THROW(vorn_test::run(processor.process(request)), RizurodezValueError);
  // With the prompt value present, the error is the invoker's own message, which names max_calls
  // rather than max_lm_calls.
  request.kwargs = {{"query", "go"}};
  try {
    vorn_test::run(processor.process(request));
    FAIL() << "expected the invoker's error";
  } catch (const RizurodezValueError& error) {
    EXPECT_STREQ(error.what(), "`max_calls` cannot be lower than 1. Set `max_calls` to 1 or higher and retry.");
  }
  // The limit check fails before any provider call, so the script is never read.
  EXPECT_TRUE(invoker->attempts.empty());
}

// The invoker's error keeps its type through process, and the INFO result record is not written
// because no result ever arrived.
TEST(LMRequestProcessor, AnInvokerErrorEndsTheCallWithoutTheResultRecord) {
  auto invoker = processor_test::scripted();
  invoker->script = {Step::failure(rate_limited("slow down"))};
  LMRequestProcessor processor(processor_test::builder("{query}"), invoker);
  vorn_test::LogCapture logs;
  EXPECT_THROW(vorn_test::run(processor.process(Json{{"query", "go"}})), ProviderRateLimitError);
  EXPECT_TRUE(logs.messages(LogLevel::INFO, "LMRequestProcessor").empty());
}

// _add_trace_component_name returns the caller's map unchanged when no name is bound or the bound
// name is empty, and then nullopt stays nullopt. With a name it returns a map holding that name,
// overwriting the caller's "Caller" with "Summarizer" and keeping other keys such as tenant. A
// missing map becomes a one-key map.
TEST(LMRequestProcessor, TraceComponentNameIsAddedToANewMap) {
  LMRequestProcessor plain(processor_test::builder("{q}"), processor_test::scripted());
  auto named = plain.with_trace_component_name("Summarizer");
  auto unnamed = plain.with_trace_component_name("");
  const std::string key = "vorn.component.name";
  struct Case {
    const LMRequestProcessor* processor;
    std::optional<Json> given;
    std::optional<Json> expected;
  };
  // The caller's map already holds the key, so the named case shows that the bound name wins over
  // the caller's value.
  const Json theirs = {{"tenant", "acme"}, {key, "Caller"}};
  for (const Case& c : {
           Case{&plain, std::nullopt, std::nullopt},
           Case{&plain, Json::object(), Json::object()},
           Case{&plain, theirs, theirs},
           Case{unnamed.get(), std::nullopt, std::nullopt},
           Case{named.get(), std::nullopt, Json{{key, "Summarizer"}}},
           Case{named.get(), Json::object(), Json{{key, "Summarizer"}}},
           Case{named.get(), theirs, Json{{"tenant", "acme"}, {key, "Summarizer"}}},
       }) {
    // Only the returned value is checked here; the span test shows that the caller's own map is
    // not changed.
    EXPECT_EQ(c.processor->_add_trace_component_name(c.given), c.expected)
        << "given " << (c.given ? c.given->dump() : "none");
  }
}

// with_trace_component_name returns a new processor of the same dynamic type. It shares the prompt
// builder, invoker, logger and fallback list by pointer and differs only in name, and the source
// processor keeps no name.
TEST(LMRequestProcessor, WithTraceComponentNameCopiesAndSharesItsParts) {
  auto fallback = std::make_shared<LMRequestProcessor>(processor_test::builder("{q}"), processor_test::scripted());
  FallbackLMRequestProcessor cascade(processor_test::builder("{q}"), processor_test::scripted(), LMRequestProcessors{fallback});

  auto first = cascade.with_trace_component_name("A");
  auto second = cascade.with_trace_component_name("B");

  // The cast proves that the copy is still a cascade rather than a plain LMRequestProcessor.
  auto* first_cascade = dynamic_cast<FallbackLMRequestProcessor*>(first.get());
  ASSERT_NE(first_cascade, nullptr);
  EXPECT_EQ(first_cascade->_fallback_lmrp, cascade._fallback_lmrp);
  EXPECT_EQ(first->prompt_builder, cascade.prompt_builder);
  EXPECT_EQ(first->lm_invoker, cascade.lm_invoker);
  EXPECT_EQ(first->_logger, cascade._logger);
  EXPECT_EQ(first->_trace_component_name, "A");
  EXPECT_EQ(second->_trace_component_name, "B");
  EXPECT_EQ(cascade._trace_component_name, std::nullopt);
}

// set_tools forwards every given tool to the shared invoker (3) but rebuilds tool_dict, keyed by
// name, only on the processor it is called on. The duplicate "search" keeps the later description
// "second", giving 2 entries, while the original processor still maps "old".
TEST(LMRequestProcessor, SetToolsReplacesTheInvokersToolsAndRebuildsTheMapOnThisProcessorOnly) {
  auto invoker = processor_test::scripted("openai/gpt-test", {.tools = {echo_tool("old")}});
  LMRequestProcessor processor(processor_test::builder("{q}"), invoker);
  ASSERT_EQ(processor.tool_dict.size(), 1u);
  auto copy = processor.with_trace_component_name("C");

  copy->set_tools({echo_tool("search", "first"), echo_tool("calc"), echo_tool("search", "second")});

  ASSERT_EQ(copy->tool_dict.size(), 2u);
  // "calc" sorts before "search", yet "search" comes first, so the map keeps insertion order, and
  // a later duplicate replaces the value without moving the key.
  EXPECT_EQ(copy->tool_dict.begin()->first, "search");
  EXPECT_EQ(copy->tool_dict.at("search").description, "second");
  EXPECT_EQ(invoker->tools().size(), 3u);  // the shared invoker got them all
  EXPECT_EQ(processor.tool_dict.size(), 1u);
  EXPECT_EQ(processor.tool_dict.begin()->first, "old");

  // clear_tools empties both this processor's map and the invoker's tool list.
  processor.clear_tools();
  EXPECT_TRUE(processor.tool_dict.empty());
  EXPECT_TRUE(invoker->tools().empty());
}

// set_response_schema hands the schema to the invoker. An invalid one ("type": 12) raises
// RizurodezValueError and leaves the earlier schema in place, and clear_response_schema resets it
// to nullopt.
TEST(LMRequestProcessor, ResponseSchemaGoesToTheInvokerWhichRefusesABadOneUnchanged) {
  auto invoker = processor_test::scripted();
  LMRequestProcessor processor(processor_test::builder("{q}"), invoker);
  const Json schema = {{"title", "Answer"}, {"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}};
  processor.set_response_schema(schema);
  EXPECT_EQ(invoker->response_schema(), schema);
  EXPECT_THROW(processor.set_response_schema(Json{{"type", 12}}), RizurodezValueError);
  EXPECT_EQ(invoker->response_schema(), schema);
  processor.clear_response_schema();
  EXPECT_EQ(invoker->response_schema(), std::nullopt);
}

// A null prompt builder is accepted at construction and fails only when process runs, whereas a
// null invoker fails in the constructor itself.
TEST(LMRequestProcessor, ProcessorWithoutPromptBuilderFailsClearlyWhenUsed) {
  LMRequestProcessor processor(nullptr, processor_test::scripted());
  EXPECT_THROW(vorn_test::run(processor.process(Json{{"q", "x"}})), RizurodezValueError);
  EXPECT_THROW(LMRequestProcessor(processor_test::builder("{q}"), nullptr), RizurodezValueError);
}

// ---- the fallback cascade ----

struct CascadeFixture {
  // Distinct model ids let the warnings name which processor failed, and each processor's own
  // template prefix shows whose prompt reached a model.
  std::shared_ptr<ScriptedInvoker> primary = processor_test::scripted("openai/gpt-primary");
  std::shared_ptr<ScriptedInvoker> second = processor_test::scripted("anthropic/claude-second");
  // The id holds an endpoint before a colon, and the warnings show only provider and model name,
  // "openai/gpt-third".
  std::shared_ptr<ScriptedInvoker> third = processor_test::scripted("openai/https://proxy.internal/v1:gpt-third");
  std::shared_ptr<LMRequestProcessor> second_processor =
      std::make_shared<LMRequestProcessor>(processor_test::builder("second: {query}"), second);
  std::shared_ptr<LMRequestProcessor> third_processor =
      std::make_shared<LMRequestProcessor>(processor_test::builder("third: {query}"), third);
  // Fallbacks are tried in list order: second, then third.
  FallbackLMRequestProcessor cascade{processor_test::builder("primary: {query}"), primary,
                                     LMRequestProcessors{second_processor, third_processor}};

  // Kwargs default to query "go", so a fallback's prompt renders as, for example, "second: go".
  LMOutput run(Json kwargs = {{"query", "go"}}) { return vorn_test::run(cascade.process(std::move(kwargs))); }
};

// The expected warning text: the failed processor's model id and the error's class name, such as
// ProviderRateLimitError, followed by the fixed fallback sentence.
std::string fell_back(const std::string& model, const std::string& error) {
  return "Processor '" + model + "' failed with " + error + ". Falling back to next processor.";
}

// A successful primary tries no fallback and logs no warning.
TEST(FallbackLMRequestProcessor, PrimarySuccessTriesNothingElse) {
  CascadeFixture f;
  f.primary->script = {Step::answer(text("from primary"))};
  vorn_test::LogCapture logs;
  EXPECT_EQ(f.run().text(), "from primary");
  EXPECT_TRUE(f.second->attempts.empty());
  EXPECT_TRUE(logs.messages(LogLevel::WARNING, "FallbackLMRequestProcessor").empty());
}

// After a rate-limited primary, the second processor gets its own prompt "second: go" on its own
// invoker, the third is untouched, and one warning names the primary.
TEST(FallbackLMRequestProcessor, RateLimitedPrimaryFallsBackToTheNextProcessorsOwnPromptAndModel) {
  CascadeFixture f;
  f.primary->script = {Step::failure(rate_limited("too many"))};
  f.second->script = {Step::answer(text("from second"))};
  vorn_test::LogCapture logs;

  EXPECT_EQ(f.run().text(), "from second");

  EXPECT_EQ(logs.messages(LogLevel::WARNING, "FallbackLMRequestProcessor"),
            std::vector<std::string>{fell_back("openai/gpt-primary", "ProviderRateLimitError")});
  ASSERT_EQ(f.second->attempts.size(), 1u);
  EXPECT_EQ(sent(f.second->attempts[0].messages), (std::vector<std::pair<std::string, std::string>>{{"user", "second: go"}}));
  EXPECT_TRUE(f.third->attempts.empty());
  // The fallback's result record is written on its own logger.
  EXPECT_EQ(logs.messages(LogLevel::INFO, "LMRequestProcessor").size(), 1u);
}

// The primary times out, the second and third are rate-limited, and the third's error is raised as
// the very object it was scripted with. Each of the three failures logs one warning, even the last
// one, which has nothing to fall back to.
TEST(FallbackLMRequestProcessor, WhenEveryAttemptFailsTheLastErrorIsRaisedAfterOneWarningEach) {
  CascadeFixture f;
  // The test peer reaches the invoker's retry config, so the hanging step ends after the short
  // timeout.
  vorn_test::LMInvokerTestPeer(*f.primary).retry_config() = short_timeout();
  f.primary->script = {Step::hang()};
  f.second->script = {Step::failure(rate_limited("second is busy"))};
  auto last = rate_limited("third is busy");
  f.third->script = {Step::failure(last)};
  vorn_test::LogCapture logs;

  try {
    f.run();
    FAIL() << "expected the last processor's error";
  } catch (const ProviderRateLimitError& error) {
    // Rethrowing the stored pointer yields the original object, so the addresses can be compared
    // for identity.
    try {
      std::rethrow_exception(last);
    } catch (const ProviderRateLimitError& original) {
      EXPECT_EQ(&error, &original);  // the same error object, not a copy
    }
  }
  // The path of a model id never reaches the warning.
  EXPECT_EQ(logs.messages(LogLevel::WARNING, "FallbackLMRequestProcessor"),
            (std::vector<std::string>{fell_back("openai/gpt-primary", "TimeoutError"),
                                      fell_back("anthropic/claude-second", "ProviderRateLimitError"),
                                      fell_back("openai/gpt-third", "ProviderRateLimitError")}));
}

// With no fallback list and with an explicitly shared empty list alike, the failure is logged once
// and then raised again.
TEST(FallbackLMRequestProcessor, WithoutFallbacksTheFailureIsLoggedAndRaisedAgain) {
  for (bool shared_empty_list : {false, true}) {
    auto invoker = processor_test::scripted();
    invoker->script = {Step::failure(rate_limited("busy"))};
    // One overload takes a shared_ptr to the list; the other is given no list at all.
    auto cascade = shared_empty_list ? std::make_shared<FallbackLMRequestProcessor>(
                                           processor_test::builder("{q}"), invoker, std::make_shared<LMRequestProcessors>())
                                     : std::make_shared<FallbackLMRequestProcessor>(processor_test::builder("{q}"), invoker);
    vorn_test::LogCapture logs;
    EXPECT_THROW(vorn_test::run(cascade->process(Json{{"q", "x"}})), ProviderRateLimitError);
    EXPECT_EQ(logs.messages(LogLevel::WARNING, "FallbackLMRequestProcessor").size(), 1u);
  }
}

// A prompt formatting error, and a RizurodezValueError even when it comes from the primary's
// invoker, do not start the cascade. They propagate at once, with no warning and no fallback
// attempt, unlike the rate-limit and timeout errors above.
TEST(FallbackLMRequestProcessor, ErrorsOutsideTheInvokerTreeEndTheCallAtOnce) {
  struct Case {
    std::string name;
    std::function<void(CascadeFixture&)> arrange;
    Json kwargs;
  };
  const std::vector<Case> cases = {
      // The fallbacks would not need the missing value; they are not tried anyway.
      {"prompt error", [](CascadeFixture&) {}, Json::object()},
      {"foreign error",
       [](CascadeFixture& f) {
         // The value error is raised during the primary's attempt, so it does reach the cascade,
         // yet the cascade still does not fall back.
         f.primary->script = {Step::failure(std::make_exception_ptr(RizurodezValueError("bad input")))};
       },
       Json{{"query", "go"}}},
  };
  for (const auto& c : cases) {
    CascadeFixture f;
    c.arrange(f);
    vorn_test::LogCapture logs;
    EXPECT_THROW(f.run(c.kwargs), RizurodezValueError) << c.name;
    EXPECT_TRUE(f.second->attempts.empty()) << c.name;
    EXPECT_TRUE(logs.messages(LogLevel::WARNING, "FallbackLMRequestProcessor").empty()) << c.name;
  }
}

// A cascade built from a shared_ptr list reads that list on each process call, so a processor
// pushed after a failed call is tried on the next one. A list passed by value is copied, so later
// pushes to the caller's vector never reach the cascade.
TEST(FallbackLMRequestProcessor, SharedFallbackListSeesProcessorsAddedLater) {
  auto primary = processor_test::scripted("openai/gpt-primary");
  primary->script = {Step::failure(rate_limited("busy"))};
  auto first = processor_test::scripted("openai/gpt-first");
  first->script = {Step::failure(rate_limited("busy too"))};
  auto list = std::make_shared<LMRequestProcessors>(
      LMRequestProcessors{std::make_shared<LMRequestProcessor>(processor_test::builder("{q}"), first)});
  FallbackLMRequestProcessor cascade(processor_test::builder("{q}"), primary, list);

  // The primary and the only fallback are both busy, so the fallback's error is raised.
  EXPECT_THROW(vorn_test::run(cascade.process(Json{{"q", "x"}})), ProviderRateLimitError);
  auto late = processor_test::scripted("openai/gpt-late");
  late->script = {Step::answer(text("late"))};
  list->push_back(std::make_shared<LMRequestProcessor>(processor_test::builder("{q}"), late));
  // Both fail again on the second call, and the processor added in between answers "late".
  EXPECT_EQ(vorn_test::run(cascade.process(Json{{"q", "x"}})).text(), "late");

  // A copied list is the cascade's own.
  LMRequestProcessors plain_list{std::make_shared<LMRequestProcessor>(processor_test::builder("{q}"), first)};
  FallbackLMRequestProcessor own(processor_test::builder("{q}"), primary, plain_list);
  plain_list.push_back(std::make_shared<LMRequestProcessor>(processor_test::builder("{q}"), late));
  // The cascade's own copy still holds 1 even though the caller's vector now holds 2.
  EXPECT_EQ(own._fallback_lmrp->size(), 1u);
}

// An inner cascade used as a fallback runs its own primary and fallback. The outer cascade warns
// once for its primary and the inner one warns once for its own, 2 warnings across all loggers.
TEST(FallbackLMRequestProcessor, NestedCascadeRunsItsOwnFallbacks) {
  auto primary = processor_test::scripted("openai/gpt-primary");
  primary->script = {Step::failure(rate_limited("busy"))};
  auto inner_primary = processor_test::scripted("openai/gpt-inner");
  inner_primary->script = {Step::failure(rate_limited("busy"))};
  auto inner_fallback = processor_test::scripted("openai/gpt-inner-fallback");
  inner_fallback->script = {Step::answer(text("deep"))};
  auto inner = std::make_shared<FallbackLMRequestProcessor>(
      processor_test::builder("{q}"), inner_primary,
      LMRequestProcessors{std::make_shared<LMRequestProcessor>(processor_test::builder("{q}"), inner_fallback)});
  FallbackLMRequestProcessor outer(processor_test::builder("{q}"), primary, LMRequestProcessors{inner});
  vorn_test::LogCapture logs;
  EXPECT_EQ(vorn_test::run(outer.process(Json{{"q", "x"}})).text(), "deep");
  EXPECT_EQ(logs.messages(LogLevel::WARNING).size(), 2u);
}

// ---- what the invocation's spans carry ----

class ProcessorSpans : public ::testing::Test {
 protected:
  // Installs a global provider that exports into the in-memory exporter. The member is initialised
  // before SetUp runs, and TearDown clears the provider so later tests do not export into this
  // exporter.
  void SetUp() override {
    auto provider = std::make_shared<otel::TracerProvider>();
    provider->add_exporter(exporter);
    otel::set_tracer_provider(provider);
  }
  void TearDown() override { otel::set_tracer_provider(nullptr); }

  // The component name on each finished span, in order ("" when the span has none).
  std::vector<std::string> component_names() const {
    std::vector<std::string> names;
    for (const auto& span : exporter->finished_spans()) {
      // find yields a pointer or null; attribute values are variants, and the component name is
      // read as a string.
      const auto* found = span.attributes.find("vorn.component.name");
      names.push_back(found ? std::get<std::string>(*found) : "");
    }
    return names;
  }

  // Shared so that SetUp can hand it to the provider while the tests read the finished spans.
  std::shared_ptr<otel::InMemorySpanExporter> exporter = std::make_shared<otel::InMemorySpanExporter>();
};

// The named processor puts its own name on the span and keeps tenant. The same request then sent
// through the plain processor still carries "Caller", proving the caller's map was not changed,
// and with no attributes the span has no name.
TEST_F(ProcessorSpans, TheBoundNameReplacesTheCallersWhoseMapStaysAsItWas) {
  auto plain = std::make_shared<LMRequestProcessor>(processor_test::builder("{q}"), processor_test::scripted());
  auto named = plain->with_trace_component_name("Summarizer");
  ProcessOptions request;
  request.kwargs = {{"q", "x"}};
  request.trace_attributes = Json{{"tenant", "acme"}, {"vorn.component.name", "Caller"}};

  vorn_test::run(named->process(request));
  vorn_test::run(plain->process(request));
  // Resetting trace_attributes leaves the third call's span without a component name.
  request.trace_attributes.reset();
  vorn_test::run(plain->process(request));

  EXPECT_EQ(component_names(), (std::vector<std::string>{"Summarizer", "Caller", ""}));
  auto spans = exporter->finished_spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(std::get<std::string>(spans[0].attributes.at("tenant")), "acme");
}

// In a named cascade, both the failed primary attempt and the fallback attempt carry "Router", and
// the fallback's own "FallbackOwn" never appears. In an unnamed cascade both spans carry no name.
TEST_F(ProcessorSpans, EveryAttemptOfANamedCascadeCarriesTheCascadesNameOnly) {
  for (bool cascade_named : {true, false}) {
    // Clearing the exporter keeps each pass to exactly its own two spans.
    exporter->clear();
    auto primary = processor_test::scripted("openai/gpt-primary");
    primary->script = {Step::failure(rate_limited("busy"))};
    auto fallback = std::make_shared<LMRequestProcessor>(processor_test::builder("{q}"), processor_test::scripted("openai/gpt-fallback"));
    // A name bound to the fallback itself is never used by the cascade.
    FallbackLMRequestProcessor cascade(processor_test::builder("{q}"), primary,
                                       LMRequestProcessors{fallback->with_trace_component_name("FallbackOwn")});
    auto runner = cascade_named ? cascade.with_trace_component_name("Router")
                                : cascade.with_trace_component_name("");
    vorn_test::run(runner->process(Json{{"q", "x"}}));
    // Two spans, one for each attempt.
    const std::vector<std::string> expected(2, cascade_named ? "Router" : "");
    EXPECT_EQ(component_names(), expected);
  }
}

TEST_F(ProcessorSpans, CaptureSettingsAndTheEmitterReachTheInvoker) {
  auto invoker = processor_test::scripted();
  // The step's final output is "streamed", delivered in the pieces "str" and "eamed".
  invoker->script = {Step{.output = text("streamed"), .streamed = {"str", "eamed"}}};
  invoker->moves_system_message = true;  // only then is the system message a separate instruction
  // Given a system template here, so the system_instructions capture setting has text to record.
  LMRequestProcessor processor(processor_test::builder("{q}", "Be brief."), invoker);
  auto [emitter, recorded] = vorn_test::recording_emitter();
  ProcessOptions request;
  request.kwargs = {{"q", "x"}};
  request.event_emitter = emitter;
  request.trace_config = Json{{"lm_trace_content", {{"system_instructions", true}}}};
  vorn_test::run(processor.process(request));

  // The emitter reached the invoker, and the joined "response" events rebuild the streamed text.
  EXPECT_EQ(recorded->joined_values("response"), "streamed");
  auto spans = exporter->finished_spans();
  ASSERT_EQ(spans.size(), 1u);
  // The test checks that the attribute contains the text, not that it equals it, so the
  // attribute's exact format is left open.
  EXPECT_NE(std::get<std::string>(spans[0].attributes.at("gen_ai.system_instructions")).find("Be brief."),
            std::string::npos);
}

}  // namespace
