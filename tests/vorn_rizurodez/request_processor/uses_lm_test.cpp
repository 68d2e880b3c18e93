// Components that run a language model: the factories, the processor slot bound to the
// component's name, and the tolerant structured-output readers.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "processor_test_support.hpp"
#include "support/scripted_invoker.hpp"
#include "support/recording_log_sink.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/request_processor/uses_lm_mixin.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_core::LogLevel;
using vorn_rizurodez::exceptions::RizurodezAttributeError;
using vorn_rizurodez::lm_invoker::BaseLMInvoker;
using vorn_rizurodez::prompt_builder::PromptBuilder;
using vorn_rizurodez::request_processor::FallbackLMRequestProcessor;
using vorn_rizurodez::request_processor::LMRequestProcessor;
using vorn_rizurodez::request_processor::LMRequestProcessors;
using vorn_rizurodez::request_processor::UsesLM;
using vorn_rizurodez::schema::LMOutput;
using vorn_test::ScriptedInvoker;

// The logger name that the structured-output readers warn under unless a component overrides
// _logger.
const std::string MODULE_LOGGER = "vorn_rizurodez.request_processor.uses_lm_mixin";

// A fresh processor with no bound name and its own invoker.
std::shared_ptr<LMRequestProcessor> plain_processor() {
  return std::make_shared<LMRequestProcessor>(processor_test::builder("{q}"), ScriptedInvoker::make());
}

// Its extra max_words argument lets the factory tests check that trailing arguments reach the
// constructor.
class Summarizer : public UsesLM {
 public:
  explicit Summarizer(std::shared_ptr<LMRequestProcessor> processor, int max_words = 50) : max_words(max_words) {
    // Stores a copy bound to the class name, not the pointer it was given.
    set_lm_request_processor(processor);
  }
  int max_words;
};

class Classifier : public UsesLM {
 public:
  explicit Classifier(std::shared_ptr<LMRequestProcessor> processor) { set_lm_request_processor(processor); }
};

// Overriding _get_trace_component_name replaces the class name as the bound name. With no
// constructor that sets a processor, it also serves as a component in the unset state.
class Renamed : public UsesLM {
 public:
  std::string _get_trace_component_name() const override { return "triage"; }
};

// A structured output of the caller's own record type.
struct Verdict {
  std::string label;
  std::string to_string() const { return "Verdict(label='" + label + "')"; }
};
void to_json(Json& json, const Verdict& verdict) { json = Json{{"label", verdict.label}}; }

// Each component holds a distinct copy, named "Summarizer", "Classifier" or "triage", that still
// shares the invoker, while the shared original stays unnamed.
TEST(UsesLM, EachComponentHoldsItsOwnCopyBoundToItsClassName) {
  auto shared = plain_processor();
  Summarizer summarizer(shared);
  Classifier classifier(shared);
  Renamed renamed;
  renamed.set_lm_request_processor(shared);

  EXPECT_EQ(summarizer.lm_request_processor()->_trace_component_name, "Summarizer");
  EXPECT_EQ(classifier.lm_request_processor()->_trace_component_name, "Classifier");
  EXPECT_EQ(renamed.lm_request_processor()->_trace_component_name, "triage");
  EXPECT_EQ(shared->_trace_component_name, std::nullopt);
  EXPECT_NE(summarizer.lm_request_processor(), shared);
  EXPECT_EQ(summarizer.lm_request_processor()->lm_invoker, shared->lm_invoker);
}

// Reading the processor before any set_lm_request_processor throws, and the message names the
// concrete class.
TEST(UsesLM, ReadingTheProcessorBeforeAnyAssignmentIsAnAttributeError) {
  Renamed component;
  try {
    component.lm_request_processor();
    FAIL() << "expected an attribute error";
  } catch (const RizurodezAttributeError& error) {
    EXPECT_STREQ(error.what(), "'Renamed' object has no attribute '_lm_request_processor'");
  }
}

// from_lm_components builds a cascade from the prompt builder, invoker and fallbacks and forwards
// the trailing 80 to Summarizer's constructor; without fallbacks the cascade's list is empty.
TEST(UsesLM, FactoriesBuildACascadeAndPassTheRestToTheConstructor) {
  auto fallback = plain_processor();
  auto invoker = ScriptedInvoker::make();
  auto prompt = processor_test::builder("{q}");

  auto summarizer = UsesLM::from_lm_components<Summarizer>(prompt, invoker, LMRequestProcessors{fallback}, 80);
  EXPECT_EQ(summarizer.max_words, 80);
  auto* cascade = dynamic_cast<FallbackLMRequestProcessor*>(summarizer.lm_request_processor().get());
  ASSERT_NE(cascade, nullptr);
  EXPECT_EQ(cascade->prompt_builder, prompt);
  EXPECT_EQ(cascade->lm_invoker, invoker);
  EXPECT_EQ(*cascade->_fallback_lmrp, LMRequestProcessors{fallback});

  auto bare = UsesLM::from_lm_components<Summarizer>(prompt, invoker);
  EXPECT_TRUE(dynamic_cast<FallbackLMRequestProcessor&>(*bare.lm_request_processor())._fallback_lmrp->empty());
}

// from_lm_request_processor keeps only the prompt builder and invoker. The given cascade's two
// fallbacks and its name "Elsewhere" are dropped, and the copy is renamed "Summarizer". Explicit
// fallbacks (1) and constructor arguments (10) can be passed instead, and the given list stays at
// 2.
TEST(UsesLM, FromARequestProcessorTakesOnlyItsPromptBuilderAndInvoker) {
  FallbackLMRequestProcessor given(processor_test::builder("{q}"), ScriptedInvoker::make(),
                                   LMRequestProcessors{plain_processor(), plain_processor()});
  auto named = given.with_trace_component_name("Elsewhere");

  auto summarizer = UsesLM::from_lm_request_processor<Summarizer>(*named);
  auto& cascade = dynamic_cast<FallbackLMRequestProcessor&>(*summarizer.lm_request_processor());
  EXPECT_TRUE(cascade._fallback_lmrp->empty());
  EXPECT_EQ(cascade.prompt_builder, given.prompt_builder);
  EXPECT_EQ(cascade.lm_invoker, given.lm_invoker);
  EXPECT_EQ(cascade._trace_component_name, "Summarizer");
  EXPECT_EQ(given._fallback_lmrp->size(), 2u);

  auto replaced = UsesLM::from_lm_request_processor<Summarizer>(given, LMRequestProcessors{plain_processor()}, 10);
  EXPECT_EQ(dynamic_cast<FallbackLMRequestProcessor&>(*replaced.lm_request_processor())._fallback_lmrp->size(), 1u);
  EXPECT_EQ(replaced.max_words, 10);
}

// A present key is returned as is, even null or false, with no warning, and an absent key returns
// the default with one warning. An output with no structured item or only an empty map counts as
// missing, records are read by field, and strings or arrays are invalid. Defaults print
// Python-style: null as None, "x" as 'x', {"k": true} as {'k': True}.
TEST(UsesLM, StructuredOutputReadersFallBackWithOneWarning) {
  const Json x = "x";
  struct Case {
    std::string name;
    std::function<Json(const UsesLM&)> read;
    Json expected;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"map holding null", [&](const UsesLM& c) { return c._parse_structured_output(Json{{"a", nullptr}}, "a", x); },
       nullptr, {}},
      {"map holding false", [&](const UsesLM& c) { return c._parse_structured_output(Json{{"a", false}}, "a", x); },
       false, {}},
      {"map without the key", [&](const UsesLM& c) { return c._parse_structured_output(Json::object(), "a", x); }, x,
       {"Missing key 'a' in LM output. Defaulting to 'x'."}},
      {"output without structured item",
       [](const UsesLM& c) { return c._parse_structured_output(LMOutput().add_text("hi"), "a"); }, nullptr,
       {"Missing structured output in LM output. Defaulting to None."}},
      {"output with an empty map",
       [&](const UsesLM& c) { return c._parse_structured_output(LMOutput().add_structured(Json::object()), "a", x); },
       x, {"Missing structured output in LM output. Defaulting to 'x'."}},
      {"output with a map holding the key",
       [](const UsesLM& c) {
         return c._parse_structured_output(LMOutput().add_structured(Json{{"a", {1, 2}}}), "a");
       },
       Json{1, 2}, {}},
      {"output with a map without the key",
       [](const UsesLM& c) { return c._parse_structured_output(LMOutput().add_structured(Json{{"b", 1}}), "a", 3); },
       3, {"Missing key 'a' in LM output. Defaulting to 3."}},
      {"record with the field",
       [](const UsesLM& c) {
         return c._parse_structured_output(LMOutput().add_structured(Verdict{.label = "spam"}), "label");
       },
       "spam", {}},
      {"record without the field",
       [](const UsesLM& c) {
         return c._parse_structured_output(LMOutput().add_structured(Verdict{.label = "spam"}), "a");
       },
       nullptr, {"Missing attribute 'a' in structured output. Defaulting to None."}},
      {"plain text", [](const UsesLM& c) { return c._parse_structured_output(Json("answer"), "a"); }, nullptr,
       {"Invalid LM output type: <class 'str'>. Defaulting to None."}},
      {"list", [](const UsesLM& c) { return c._parse_structured_output(Json::array(), "a", Json{{"k", true}}); },
       Json{{"k", true}}, {"Invalid LM output type: <class 'list'>. Defaulting to {'k': True}."}},
  };
  // One component serves every case; a capture per case keeps warnings from carrying over between
  // cases.
  Renamed component;
  for (const auto& c : cases) {
    vorn_test::LogCapture logs;
    EXPECT_EQ(c.read(component), c.expected) << c.name;
    EXPECT_EQ(logs.messages(LogLevel::WARNING, MODULE_LOGGER), c.warnings) << c.name;
  }
}

// Overriding _logger sends the warning to "quiet.component", and none goes to the module logger.
TEST(UsesLM, WarningsGoToTheLoggerAUsingClassNames) {
  class Quiet : public UsesLM {
   public:
    const vorn_core::Logger& _logger() const override { return *own; }
    std::shared_ptr<vorn_core::Logger> own = vorn_core::LoggerManager().get_logger("quiet.component");
  };
  Quiet component;
  vorn_test::LogCapture logs;
  // An empty map with a null default produces exactly one warning.
  component._extract_from_dict(Json::object(), "a", nullptr);
  EXPECT_EQ(logs.messages(LogLevel::WARNING, "quiet.component").size(), 1u);
  EXPECT_TRUE(logs.messages(LogLevel::WARNING, MODULE_LOGGER).empty());
}

}  // namespace
