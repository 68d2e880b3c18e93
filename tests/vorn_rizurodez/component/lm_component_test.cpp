// The language-model and embedding components: slots, prompt contracts checked before
// anything is attached, fallbacks on invoker errors and time-outs, the component name on
// every trace, the class-level constructors, and the generic component's entry.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_message.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "support/scripted_em_invoker.hpp"
#include "support/scripted_invoker.hpp"
#include "support/span_capture.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez.hpp"
#include "vorn_rizurodez/component.hpp"
#include "vorn_rizurodez/em_invoker/vllm_em_invoker.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "vorn_rizurodez/prompt_builder/prompt_builder.hpp"
#include "vorn_rizurodez/request_processor/lm_request_processor.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_core::LogLevel;
using vorn_rizurodez::exceptions::ProviderRateLimitError;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::prompt_builder::PromptBuilder;
using vorn_rizurodez::schema::LMOutput;
using vorn_rizurodez::schema::ModelId;
using vorn_test::ScriptedInvoker;
using vorn_test::Step;
using namespace vorn_rizurodez::component;

// Builds a scripted invoker whose model id is parsed from a "provider/model" string. The default
// id is the name quoted later in the expected error and warning texts.
std::shared_ptr<ScriptedInvoker> scripted(const std::string& model = "openai/gpt-test") {
  return ScriptedInvoker::make_for(ModelId::from_string(model));
}

// The system template defaults to empty, so a call with one argument yields a builder that only
// has a user template.
std::shared_ptr<PromptBuilder> builder(std::string user_template, std::string system_template = "") {
  return std::make_shared<PromptBuilder>(
      PromptBuilder::Options{.system_template = std::move(system_template), .user_template = std::move(user_template)});
}

// The user message text the invoker was sent on its last attempt.
std::string last_user_text(const ScriptedInvoker& invoker) {
  // Reads the final message of the most recent attempt, so the invoker must have been called at
  // least once before this helper is used.
  const Json& messages = invoker.attempts.back().messages;
  // Serialising the whole message object to JSON text means callers can only search it with find,
  // not compare it for exact equality.
  return messages.back().dump();
}

// A component declared only through named slots ("map" and "reduce"), so it has no "default" slot.
// That makes it useful for testing how invokers and fallbacks are matched to slot names.
class MapReduce : public LMComponent {
 public:
  static LMComponentDeclaration declaration() {
    LMSlots slots;
    // Both slots require the same two prompt variables, and each slot's templates use both of
    // them.
    slots["map"] = LMComponentSlot{{"context", "query"}, "Map {context}", "{query}"};
    slots["reduce"] = LMComponentSlot{{"context", "query"}, "Reduce {context}", "{query}"};
    // Only lm_slots is set, which is why a single invoker or a plain fallback vector, both filed
    // under "default", is rejected as an unknown slot.
    return {.lm_slots = std::move(slots)};
  }
  explicit MapReduce(InvokerArg lm_invoker, FallbackArg fallback_lms = {})
      : LMComponent(declaration(), std::move(lm_invoker), std::move(fallback_lms)) {}
};

// A single-slot component whose prompt contract requires "context" and "query". Its default
// templates are attached to any invoker that arrives without a prompt builder.
class Answerer : public LMComponent {
 public:
  static LMComponentDeclaration declaration() {
    return {.prompt_vars = {"context", "query"},
            .default_system_template = "Answer the query based on the following context: {context}",
            .default_user_template = "{query}"};
  }
  explicit Answerer(InvokerArg lm_invoker, FallbackArg fallback_lms = {})
      : LMComponent(declaration(), std::move(lm_invoker), std::move(fallback_lms)) {}
};

TEST(LMComponent, SlotErrorsNameTheSlotsSorted) {
  struct Case {
    std::function<void()> build;
    std::string message;
  };
  // Each case constructs a component and expects the constructor to fail with this exact text.
  // Slot names in the messages are sorted and quoted inside brackets.
  const std::vector<Case> cases = {
      {[] { MapReduce component(scripted()); },
       "LM invoker contains unknown slots: ['default']. Use only valid slot names and retry."},
      {[] { MapReduce component(LMComponent::InvokerMap{}); },
       "Missing LM invoker for required slots: ['map', 'reduce']. Provide an invoker for each required slot and retry."},
      {[] { MapReduce component(LMComponent::InvokerMap{{"map", scripted()}, {"summary", scripted()}}); },
       "LM invoker contains unknown slots: ['summary']. Use only valid slot names and retry."},
      {[] {
         // One invoker without a builder, placed in both slots, is refused. Each slot would
         // otherwise need its own default builder attached to the same object.
         auto shared = scripted();
         MapReduce component(LMComponent::InvokerMap{{"map", shared}, {"reduce", shared}});
       },
       "The same invoker object cannot be shared across slots that require default prompt building. Please pass a "
       "separate invoker instance per slot."},
      {[] {
         // The primary invokers are valid here. The plain vector of fallbacks is filed under
         // "default", which MapReduce lacks, so only the fallback check fails.
         MapReduce component(LMComponent::InvokerMap{{"map", scripted()}, {"reduce", scripted()}},
                             std::vector<LMComponent::InvokerPtr>{scripted()});
       },
       "Fallback invoker contains unknown slots: ['default']. Use only valid slot names and retry."},
      {[] { LMComponent component(scripted()); },
       "'openai/gpt-test' requires a prompt builder. Provide a prompt builder and retry."},
  };
  // Each case must both throw and produce exactly the listed message.
  for (const auto& entry : cases) EXPECT_EQ(vorn_test::message_of(entry.build), entry.message);

  // One invoker that has its prompt builder may serve both slots.
  auto prepared = scripted();
  // Because a builder is already attached, the component has nothing to build for either slot.
  // This is why sharing the invoker is accepted below.
  prepared->prompt().build(builder("{query}", "{context}"));
  // The fallback map names only "map", so the "reduce" slot still gets an entry, holding an empty
  // fallback list.
  MapReduce component(LMComponent::InvokerMap{{"map", prepared}, {"reduce", prepared}},
                      LMComponent::FallbackMap{{"map", {scripted()}}});
  EXPECT_TRUE(component.fallback_lms_by_slot().at("reduce").empty());
  EXPECT_EQ(component.lm_invokers().at("map"), prepared);
}

TEST(LMComponent, PromptContractsAreCheckedBeforeAnyBuilderIsAttached) {
  auto primary = scripted();
  // This fallback has no builder yet, so it is one the component would give a default builder.
  auto fallback_without = scripted("anthropic/claude-x");
  auto fallback_lacking = scripted("openai/gpt-other");
  fallback_lacking->prompt().build(builder("{query}"));  // no {context}
  // The first fallback would be valid, but the second one's builder breaks the contract. The whole
  // construction fails, and the checks below show that nothing was attached along the way.
  EXPECT_EQ(vorn_test::message_of([&] {
              Answerer component(primary, std::vector<LMComponent::InvokerPtr>{fallback_without, fallback_lacking});
            }),
            "'openai/gpt-other' prompt builder missing prompt vars: ['context']. Add the missing variables to the "
            "prompt builder and retry.");
  // The refusal left every invoker as it was.
  EXPECT_EQ(primary->prompt().prompt_builder, nullptr);
  EXPECT_EQ(fallback_without->prompt().prompt_builder, nullptr);

  // With only the bare fallback, construction succeeds. Both the primary and the fallback receive
  // builders made from Answerer's default templates.
  Answerer component(primary, std::vector<LMComponent::InvokerPtr>{fallback_without});
  auto* attached = dynamic_cast<PromptBuilder*>(primary->prompt().prompt_builder.get());
  ASSERT_NE(attached, nullptr);
  EXPECT_EQ(attached->system_template, "Answer the query based on the following context: {context}");
  EXPECT_NE(fallback_without->prompt().prompt_builder, nullptr);
  EXPECT_EQ(component.lm_invoker(), primary);
  EXPECT_EQ(component.fallback_lms().size(), 1u);
}

TEST(LMComponent, FallsBackOnInvokerErrorsAndTimeoutsOnly) {
  vorn_test::LogCapture logs;
  auto primary = scripted();
  auto second = scripted("anthropic/claude-x");
  auto third = scripted("openai/gpt-third");
  // The candidates are tried in order: primary, then second, then third. The first two fail with a
  // provider error and a time-out, the two kinds that allow falling back.
  primary->script = {Step::failure(std::make_exception_ptr(ProviderRateLimitError({.message = "slow down"})))};
  second->script = {Step::failure(std::make_exception_ptr(vorn_core::TimeoutError("too slow")))};
  third->script = {Step::answer(LMOutput().add_text("third answers"))};
  GenericLMComponent component(primary, std::vector<LMComponent::InvokerPtr>{second, third});

  vorn_test::SpanCapture spans;
  // The caller's "vorn.component.name" is "mine", but the spans below report the class name
  // instead. The unrelated "team" key passes through unchanged.
  auto output = vorn_test::run(component.invoke(
      {.query = "Why?", .trace_attributes = Json{{"vorn.component.name", "mine"}, {"team", "search"}}}));
  EXPECT_EQ(output.text(), "third answers");
  // Exactly one warning is logged per failed candidate, naming its model id, the slot and the
  // error class. The third candidate succeeds, so it adds no warning.
  EXPECT_EQ(logs.messages(LogLevel::WARNING),
            (std::vector<std::string>{
                "Invoker 'openai/gpt-test' failed for slot 'default' with ProviderRateLimitError. Falling back to next "
                "invoker.",
                "Invoker 'anthropic/claude-x' failed for slot 'default' with TimeoutError. Falling back to next invoker."}));
  // The original query must reach the prompt of the candidate that actually answered.
  EXPECT_NE(last_user_text(*third).find("Why?"), std::string::npos);
  const auto finished = spans.finished_spans();
  ASSERT_FALSE(finished.empty());
  // Every finished span from the fallback chain carries both the overridden component name and the
  // caller's extra attribute.
  for (const auto& span : finished) {
    EXPECT_EQ(std::get<std::string>(span.attributes.at("vorn.component.name")), "GenericLMComponent");
    EXPECT_EQ(std::get<std::string>(span.attributes.at("team")), "search");
  }

  // Every candidate failing: the last one's error, unchanged.
  third->script = {Step::failure(std::make_exception_ptr(ProviderRateLimitError({.message = "third is out"})))};
  // When all candidates fail, the error that propagates is the last candidate's, with its own type
  // and message.
  try {
    vorn_test::run(component.invoke({.query = "Again?"}));
    FAIL() << "expected the last error";
  } catch (const ProviderRateLimitError& error) {
    EXPECT_NE(std::string(error.what()).find("third is out"), std::string::npos);
  }

  // An error that is no invoker error leaves at once: a missing prompt variable.
  auto untouched = scripted("openai/gpt-untouched");
  // Answerer's contract needs "context", which the call omits. The resulting value error is not an
  // invoker error, so it propagates before any fallback is tried, as the empty attempts list
  // confirms.
  Answerer strict(scripted(), std::vector<LMComponent::InvokerPtr>{untouched});
  EXPECT_THROW(vorn_test::run(strict._invoke_lm({.prompt_kwargs = {{"query", "q"}}})), RizurodezValueError);
  EXPECT_TRUE(untouched->attempts.empty());
  // The unknown-slot error lists the known slots, here only "default".
  EXPECT_EQ(vorn_test::message_of([&] { vorn_test::run(strict._invoke_lm({.slot = "summary"})); }),
            "Unknown slot 'summary'. Known slots are: ['default']. Use one of the known slots and retry.");
}

TEST(LMComponent, ClassConstructorsAndTheMainEntry) {
  vorn_test::LogCapture logs;
  // from_config: a missing template comes from the class; the built invoker carries it.
  auto component = LMComponent::from_config<GenericLMComponent>(
      "openai/gpt-5-nano", {.credentials = "sk-test", .system_template = "Talk like a {role}."});
  auto* attached = dynamic_cast<PromptBuilder*>(component->lm_invoker()->prompt().prompt_builder.get());
  ASSERT_NE(attached, nullptr);
  EXPECT_EQ(attached->user_template, "{query}");
  EXPECT_EQ(attached->prompt_key_set, (std::set<std::string>{"query", "role"}));
  // prompt_builder_kwargs given without either template is refused, and the message is prefixed
  // with the model id.
  EXPECT_EQ(vorn_test::message_of([] {
              LMComponent::from_config<GenericLMComponent>(
                  "openai/gpt-5-nano", {.credentials = "k", .prompt_builder_kwargs = Json{{"use_jinja", true}}});
            }),
            "'openai/gpt-5-nano': Either system_template or user_template must be provided when prompt_builder_kwargs "
            "is provided. Pass a prompt builder or remove prompt_builder_kwargs and retry.");

  // The bridges: copies that carry each processor's own prompt builder.
  auto primary = scripted();
  auto backup = scripted("anthropic/claude-x");
  // The processor pairs its own builder ("b {query}") with the backup invoker, and the bridge
  // carries that pairing into the fallback.
  auto backup_processor = std::make_shared<vorn_rizurodez::request_processor::LMRequestProcessor>(builder("b {query}"), backup);
  // The bridged primary is a different object from the one passed in, and the original keeps no
  // builder. This shows the builder is attached to a copy.
  auto bridged = LMComponent::from_lm_components<GenericLMComponent>(builder("a {query}"), primary, {backup_processor});
  EXPECT_NE(bridged->lm_invoker(), primary);
  EXPECT_EQ(primary->prompt().prompt_builder, nullptr);
  ASSERT_EQ(bridged->fallback_lms().size(), 1u);
  // The bridge still works, but it logs a deprecation warning each time it is used.
  EXPECT_TRUE(logs.contains(LogLevel::WARNING, "from_lm_components is deprecated and will be removed in v0.8."));

  // run() reaches invoke() with the same arguments.
  auto answering = scripted();
  answering->script = {Step::answer(LMOutput().add_text("Paris"))};
  vorn_rizurodez::GenericLMComponent generic(answering);
  // run takes a JSON map of keyword arguments, here a query and max_calls. It returns JSON whose
  // "text" field holds the answer.
  const Json result = vorn_test::run(generic.run({{"query", "Capital of France?"}, {"max_calls", 1}}));
  EXPECT_EQ(result["text"], "Paris");
  EXPECT_NE(last_user_text(*answering).find("Capital of France?"), std::string::npos);
  // A map carrying only "role" is rejected by run with a type error.
  EXPECT_THROW(vorn_test::run(generic.run({{"role", "pirate"}})), vorn_rizurodez::exceptions::RizurodezTypeError);
}

TEST(LMComponent, StructuredOutputAsAMap) {
  vorn_test::LogCapture logs;
  GenericLMComponent component(scripted());
  // Structured output comes back as the JSON map itself. Text-only output yields nullopt and logs
  // a warning that contains "None".
  EXPECT_EQ(component._parse_structured_output(LMOutput().add_structured(Json{{"a", 1}})), Json({{"a", 1}}));
  EXPECT_EQ(component._parse_structured_output(LMOutput().add_text("plain")), std::nullopt);
  EXPECT_TRUE(logs.contains(LogLevel::WARNING, "Failed to parse structured output: None"));
}

// Re-exposes protected members of EMComponent so the test can call them directly.
class Retriever : public EMComponent {
 public:
  using EMComponent::EMComponent;
  using EMComponent::_calculate_similarities;
  using EMComponent::_invoke_em;
};

TEST(EMComponent, EmbedsUnderItsNameAndScoresByCosine) {
  auto invoker = vorn_test::ScriptedEMInvoker::make();
  // The scripted reply is a single two-dimensional vector, so exactly one embedding call is
  // expected.
  invoker->script = {vorn_test::EMStep::reply({{1.0f, 0.0f}})};
  Retriever retriever(invoker);
  vorn_test::SpanCapture spans;
  const Json caller{{"vorn.component.name", "mine"}, {"team", "search"}};
  // The caller's attributes are passed as a const object and are still "mine" afterwards. The span
  // carries the class name "Retriever" instead.
  auto vector = vorn_test::run(retriever._invoke_em(vorn_rizurodez::schema::EMContent(std::string("text")), std::nullopt, caller));
  EXPECT_EQ(vector, (vorn_rizurodez::schema::Vector{1.0f, 0.0f}));
  EXPECT_EQ(caller["vorn.component.name"], "mine");
  const auto finished = spans.finished_spans();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(std::get<std::string>(finished[0].attributes.at("vorn.component.name")), "Retriever");

  // Cosine similarity divides the dot product by both norms, so scale is ignored. Against the
  // query [1,0]: [1,0] scores 1/1 = 1, [0,2] scores 0/2 = 0, and [-3,0] scores -3/3 = -1.
  const auto scores = retriever._calculate_similarities({1.0f, 0.0f}, {{1.0f, 0.0f}, {0.0f, 2.0f}, {-3.0f, 0.0f}});
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_DOUBLE_EQ(scores[0], 1.0);
  EXPECT_DOUBLE_EQ(scores[1], 0.0);
  EXPECT_DOUBLE_EQ(scores[2], -1.0);
  // Empty query and candidate lists give an empty score list instead of an error.
  EXPECT_TRUE(retriever._calculate_similarities({}, {}).empty());
}

}  // namespace

namespace {

// Adds a constructor argument after the invoker, to show that from_config forwards extra arguments
// to the derived constructor.
class Embedder : public vorn_rizurodez::component::EMComponent {
 public:
  Embedder(std::shared_ptr<vorn_rizurodez::em_invoker::BaseEMInvoker> invoker, std::string label)
      : EMComponent(std::move(invoker)), label(std::move(label)) {}
  std::string label;
};

TEST(EMComponent, FromConfigBuildsTheInvokerThroughTheFactory) {
  // The "vllm" provider prefix selects VLLMEMInvoker. The trailing string reaches Embedder's label
  // parameter.
  auto component = EMComponent::from_config<Embedder>("vllm/http://127.0.0.1:9/v1:bge-m3", {}, std::nullopt,
                                                      std::string("mine"));
  EXPECT_EQ(component->label, "mine");
  EXPECT_NE(dynamic_cast<vorn_rizurodez::em_invoker::VLLMEMInvoker*>(component->em_invoker.get()), nullptr);
  // A model id that the factory cannot turn into an embedding invoker fails with a value error.
  EXPECT_THROW(EMComponent::from_config("groq/llama-3.1-8b-instant"), RizurodezValueError);
}

}  // namespace
