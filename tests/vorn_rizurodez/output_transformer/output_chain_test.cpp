/*
 * Checks how output transformers are configured and chained. OutputTransformerConfig::from_config
 * accepts a type name or a map with a type key, and build creates a fresh transformer, checking
 * keyword arguments only then; build_output_transformer builds only the older types.
 * OutputTransformerChain runs each transformer over the whole batch produced by the one before,
 * then emits; it applies the same transformers to a full LMOutput, copies events emitted in place
 * and calls its first-chunk callback once. Tagger and Keeper are scripted transformers that record
 * what they see.
 */
#include <gtest/gtest.h>

#include "output_test_support.hpp"
#include "support/recording_event_handler.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/output_transformer.hpp"
#include "vorn_rizurodez/schema/events.hpp"
#include "support/error_message.hpp"

namespace ot = vorn_rizurodez::output_transformer;
namespace schema = vorn_rizurodez::schema;
using output_test::event;
using Json = nlohmann::ordered_json;
using ot::OutputTransformerConfig;
using ot::OutputTransformerType;
using vorn_rizurodez::exceptions::RizurodezValueError;

namespace {

// Tags each event's value with its name and, for "fan", makes two events of one.
class Tagger : public ot::IdentityOutputTransformer {
 public:
  Tagger(std::string tag, std::vector<std::string>& calls)
      : IdentityOutputTransformer("Tagger", nullptr), tag_(std::move(tag)), calls_(calls) {}

 protected:
  // Logs each call as tag(value) in the shared list, so the test can check the order in which
  // chained transformers run.
  std::vector<ot::EventPtr> transform_single_event(const ot::EventPtr& e) override {
    const auto value = e->value.get<std::string>();
    calls_.push_back(tag_ + "(" + value + ")");
    if (value == "drop") return {};
    if (value == "fan") return {event("response", "A"), event("response", "B")};
    return {event("response", value + tag_)};
  }

 private:
  std::string tag_;
  // Borrowed from the test, so the list must outlive the transformer.
  std::vector<std::string>& calls_;
};

// Unknown type names fail in from_config itself, while bad keyword arguments fail only at build:
// json refuses indent, event_filter needs event_types, and validation needs output_types as a list
// rather than a single string.
TEST(OutputTransformerConfig, AcceptedFormsAndTheirErrors) {
  auto think = OutputTransformerConfig::from_config("think_tag");
  EXPECT_EQ(think.type, OutputTransformerType::THINK_TAG);
  EXPECT_TRUE(think.kwargs.empty());

  Json map{{"type", "event_filter"}, {"event_types", {"response"}}};
  auto filter = OutputTransformerConfig::from_config(map);
  EXPECT_EQ(filter.type, OutputTransformerType::EVENT_FILTER);
  ASSERT_EQ(filter.kwargs.size(), 1u);
  EXPECT_EQ(filter.kwargs[0].first, "event_types");
  // from_config leaves the caller's map untouched, type key included.
  EXPECT_TRUE(map.contains("type"));
  EXPECT_NE(dynamic_cast<ot::EventFilterOutputTransformer*>(filter.build().get()), nullptr);

  const std::string missing =
      "Missing the 'type' key in the output transformer configuration. Add the 'type' key and retry.";
  EXPECT_EQ(vorn_test::message_of([] { OutputTransformerConfig::from_config(Json{{"event_types", {"x"}}}); }), missing);
  EXPECT_EQ(vorn_test::message_of([] { OutputTransformerConfig::from_config(Json::object()); }), missing);
  EXPECT_THROW(OutputTransformerConfig::from_config("summary"), vorn_core::ValueError);

  // These configs are accepted by from_config and refused only when build checks their keyword
  // arguments.
  EXPECT_THROW(OutputTransformerConfig::from_config(Json{{"type", "json"}, {"indent", 2}}).build(), std::invalid_argument);
  EXPECT_THROW(OutputTransformerConfig::from_config("event_filter").build(), std::invalid_argument);
  EXPECT_EQ(vorn_test::message_of([] { OutputTransformerConfig::from_config(Json{{"type", "validation"}, {"output_types", "text"}}).build(); }),
            "`output_types` must be a non-empty set of strings. Provide a non-empty set of strings and retry.");
  auto from_json = OutputTransformerConfig::from_config(Json{{"type", "validation"}, {"output_types", {"text"}}}).build();
  EXPECT_EQ(dynamic_cast<ot::ValidationOutputTransformer&>(*from_json).output_types, std::set<std::string>{"text"});

  auto [emitter, recorded] = vorn_test::recording_emitter();
  // A config made directly can pass the emitter as a keyword argument, and build sets it on the
  // transformer.
  OutputTransformerConfig with_emitter{OutputTransformerType::JSON, {{"event_emitter", emitter}}};
  EXPECT_EQ(with_emitter.build()->event_emitter, emitter);
  auto validation = OutputTransformerConfig::validation({"text"}).build();
  // validation() with no mode given builds a transformer in ALL mode.
  EXPECT_EQ(dynamic_cast<ot::ValidationOutputTransformer&>(*validation).mode, ot::ValidationOutputMode::ALL);
  // Each build call makes a new object, so one config can serve several chains.
  EXPECT_NE(think.build().get(), think.build().get());
}

// Here THINK_TAG and JSON build, with or without an emitter. A newer type is refused with a
// pointer to from_config, whether given as enum or text, and an unknown name lists every valid
// option in the message.
TEST(BuildOutputTransformer, BuildsOnlyTheOlderTypes) {
  auto [emitter, recorded] = vorn_test::recording_emitter();
  auto think = ot::build_output_transformer(OutputTransformerType::THINK_TAG, emitter);
  EXPECT_NE(dynamic_cast<ot::ThinkTagOutputTransformer*>(think.get()), nullptr);
  EXPECT_EQ(think->event_emitter, emitter);
  auto json = ot::build_output_transformer("json");
  EXPECT_NE(dynamic_cast<ot::JSONOutputTransformer*>(json.get()), nullptr);
  EXPECT_EQ(json->event_emitter, nullptr);
  EXPECT_EQ(vorn_test::message_of([] { ot::build_output_transformer(OutputTransformerType::EVENT_FILTER, nullptr, {{"event_types", Json::array({"x"})}}); }),
            "Newer output transformer type <OutputTransformerType.EVENT_FILTER: 'event_filter'> is not supported by "
            "`build_output_transformer()`. Please use `OutputTransformerConfig.from_config()` instead.");
  // A type given as text is shown as the caller wrote it.
  EXPECT_EQ(vorn_test::message_of([] { ot::build_output_transformer("validation"); }),
            "Newer output transformer type 'validation' is not supported by `build_output_transformer()`. Please use "
            "`OutputTransformerConfig.from_config()` instead.");
  EXPECT_EQ(vorn_test::message_of([] { ot::build_output_transformer("summary"); }),
            "Invalid output transformer type: 'summary'. Valid options: {<OutputTransformerType.EVENT_FILTER: "
            "'event_filter'>, <OutputTransformerType.IDENTITY: 'identity'>, <OutputTransformerType.JSON: 'json'>, "
            "<OutputTransformerType.THINK_TAG: 'think_tag'>, <OutputTransformerType.VALIDATION: 'validation'>}. Use "
            "one of the valid options and retry.");
}

// Trace: fan goes through Tagger 1, which returns A and B; Tagger 2 then runs on both, giving A2
// and B2, and only then are both events emitted. For drop, Tagger 1 returns nothing, so the chain
// stops and emits nothing.
TEST(OutputTransformerChain, EachTransformerRunsOverTheWholeBatchBeforeEmitting) {
  std::vector<std::string> calls;
  std::vector<std::unique_ptr<ot::BaseOutputTransformer>> transformers;
  transformers.push_back(std::make_unique<Tagger>("1", calls));
  transformers.push_back(std::make_unique<Tagger>("2", calls));
  auto [emitter, recorded] = vorn_test::recording_emitter();
  ot::OutputTransformerChain chain(std::move(transformers), emitter);
  vorn_test::run(chain.emit(event("response", "fan")));
  EXPECT_EQ(calls, (std::vector<std::string>{"1(fan)", "2(A)", "2(B)"}));
  EXPECT_EQ(recorded->joined_values("response"), "A2B2");

  calls.clear();
  vorn_test::run(chain.emit(event("response", "drop")));
  EXPECT_EQ(calls, (std::vector<std::string>{"1(drop)"}));  // the second never sees an empty batch
  // Still the two events from the first emit.
  EXPECT_EQ(recorded->events().size(), 2u);
}

// With no transformers, emit passes the event straight to the emitter and transform returns an
// equal output.
TEST(OutputTransformerChain, EmptyChainForwardsAndReturnsUnchanged) {
  auto [emitter, recorded] = vorn_test::recording_emitter();
  auto chain = ot::OutputTransformerChain::from_configs({}, emitter);
  vorn_test::run(chain.emit(event("response", "x")));
  EXPECT_EQ(recorded->types(), std::vector<std::string>{"response"});
  schema::LMOutput output;
  output.add_text("t");
  EXPECT_EQ(chain.transform(output), output);
}

// The emitter check comes before any transformer runs, so a chain without one throws and leaves
// calls empty.
TEST(OutputTransformerChain, EmitWithoutAnEmitterRunsNoTransformer) {
  std::vector<std::string> calls;
  std::vector<std::unique_ptr<ot::BaseOutputTransformer>> transformers;
  transformers.push_back(std::make_unique<Tagger>("1", calls));
  ot::OutputTransformerChain chain(std::move(transformers));
  EXPECT_THROW(vorn_test::run(chain.emit(event("response", "x"))), RizurodezValueError);
  EXPECT_TRUE(calls.empty());
}

// Passes every event on and keeps it, as a transformer that holds events back may.
class Keeper : public ot::IdentityOutputTransformer {
 public:
  explicit Keeper(std::vector<ot::EventPtr>& kept) : IdentityOutputTransformer("Keeper", nullptr), kept_(kept) {}

 protected:
  // Keeps the pointer it receives, so the test can see whether the chain handed over a copy or the
  // caller's event.
  std::vector<ot::EventPtr> transform_single_event(const ot::EventPtr& e) override {
    kept_.push_back(e);
    return {e};
  }

 private:
  std::vector<ot::EventPtr>& kept_;
};

// An event emitted in place and then filled again: handlers see each state, and a
// transformer keeps a copy of its own that later changes do not reach.
TEST(OutputTransformerChain, EventsEmittedInPlaceReachHandlersAndTransformersKeepCopies) {
  // The same checks run once with no transformer and once with one.
  for (const bool has_transformer : {false, true}) {
    SCOPED_TRACE(has_transformer);
    std::vector<ot::EventPtr> kept;
    std::vector<std::unique_ptr<ot::BaseOutputTransformer>> transformers;
    if (has_transformer) transformers.push_back(std::make_unique<Keeper>(kept));
    auto [emitter, recorded] = vorn_test::recording_emitter();
    ot::OutputTransformerChain chain(std::move(transformers), emitter);
    // One event object is reused: its value changes from Hel to lo between the two emits.
    schema::ResponseEvent reused = schema::ResponseEvent::content("b1", "Hel");
    vorn_test::run([&]() -> boost::asio::awaitable<void> {
      co_await chain.emit_in_place(reused);
      reused.value = "lo";
      co_await chain.emit_in_place(reused);
    });
    EXPECT_EQ(recorded->joined_values("response"), "Hello");
    ASSERT_EQ(kept.size(), has_transformer ? 2u : 0u);
    if (has_transformer) {
      // Each kept event holds the value from its own emit, so later changes to reused did not
      // reach it.
      EXPECT_EQ(kept[0]->value, "Hel");
      EXPECT_EQ(kept[1]->value, "lo");
      EXPECT_EQ(kept[0]->id, "b1");
    }
  }
  // emit_in_place also needs an emitter and throws without one.
  ot::OutputTransformerChain without_emitter({});
  const schema::ResponseEvent event = schema::ResponseEvent::content("b1", "x");
  EXPECT_THROW(vorn_test::run(without_emitter.emit_in_place(event)), RizurodezValueError);
}

// Only the first mark_first_chunk runs the callback; a callback that throws still counts as run,
// so the next mark does nothing.
TEST(OutputTransformerChain, FirstChunkCallbackRunsOnce) {
  int calls = 0;
  ot::OutputTransformerChain chain({}, nullptr, [&calls] { ++calls; });
  chain.mark_first_chunk();
  chain.mark_first_chunk();
  chain.mark_first_chunk();
  EXPECT_EQ(calls, 1);
  ot::OutputTransformerChain({}).mark_first_chunk();  // no callback: nothing

  int raised = 0;
  ot::OutputTransformerChain failing({}, nullptr, [&raised] {
    ++raised;
    throw std::runtime_error("callback failed");
  });
  EXPECT_THROW(failing.mark_first_chunk(), std::runtime_error);
  EXPECT_NO_THROW(failing.mark_first_chunk());
  EXPECT_EQ(raised, 1);
}

// think_tag splits thinking from text, event_filter keeps only thinking events with their start
// and end, and validation requires a thinking item. Over the stream only thinking_start, two
// thinking chunks and thinking_end reach the emitter. On a full output, transform yields a
// thinking item and a text item.
TEST(OutputTransformerChain, RunsConfiguredTransformersOverOutputAndStream) {
  auto [emitter, recorded] = vorn_test::recording_emitter();
  std::vector<OutputTransformerConfig> configs{OutputTransformerConfig::think_tag(),
                                               OutputTransformerConfig::event_filter({"thinking"}),
                                               OutputTransformerConfig::validation({"thinking"})};
  auto chain = ot::OutputTransformerChain::from_configs(configs, emitter);
  auto other = ot::OutputTransformerChain::from_configs(configs, emitter);
  // from_configs builds new transformers for each chain, so the two chains share none.
  EXPECT_NE(chain.transformers[0].get(), other.transformers[0].get());
  for (const auto* value : {"<think>a", "b</think>answer"}) {
    vorn_test::run(chain.emit(event("response", value)));
  }
  // response_end is not a thinking type, so the filter drops it.
  vorn_test::run(chain.emit(event("response_end")));
  EXPECT_EQ(recorded->types(), (std::vector<std::string>{"thinking_start", "thinking", "thinking", "thinking_end"}));
  schema::LMOutput output;
  output.add_text("<think>a</think>answer");
  auto result = chain.transform(output);
  EXPECT_EQ(output_test::types_of(result), (std::vector<std::string>{"thinking", "text"}));
  schema::LMOutput no_thinking;
  no_thinking.add_text("plain");
  // A text-only output has no thinking item, so validation throws MissingOutputItemError.
  EXPECT_THROW(other.transform(no_thinking), vorn_rizurodez::exceptions::MissingOutputItemError);
}

}  // namespace
