/*
 * Tests the configuration that chooses which LM trace content is captured: its all-off default,
 * which flags count as input or as output capture, its strict JSON form, and how it is found at
 * run time. A process-wide value set by configure_lm_trace_content is the base; capture_content
 * and override_lm_trace_content open scopes that replace it on the current thread only and restore
 * the enclosing value when destroyed, innermost first. An LMTraceContext keeps the configuration
 * it was built with. Tests that change the process-wide value set it back to the default so later
 * tests start clean.
 */
#include <gtest/gtest.h>

#include "vorn_core/observability.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/observability/lm_trace_content.hpp"

namespace observability = vorn_rizurodez::observability;
using observability::LMTraceContentConfig;
using Json = nlohmann::ordered_json;

namespace {

// Builds a configuration with just the flag named by the member pointer turned on, every other
// field left at its default.
LMTraceContentConfig only(bool LMTraceContentConfig::*flag) {
  LMTraceContentConfig config;
  config.*flag = true;
  return config;
}

TEST(LMTraceContentConfig, DefaultCapturesNothing) {
  LMTraceContentConfig config;
  EXPECT_FALSE(config.has_input_capture_enabled());
  EXPECT_FALSE(config.has_output_capture_enabled());
  EXPECT_EQ(config.max_attribute_bytes, vorn_core::DEFAULT_MAX_ATTRIBUTE_BYTES);
  EXPECT_EQ(observability::DEFAULT_MAX_ATTRIBUTE_BYTES, vorn_core::DEFAULT_MAX_ATTRIBUTE_BYTES);
  EXPECT_EQ(observability::get_lm_trace_content_config(), LMTraceContentConfig{});
}

// system_instructions and tool_definitions count for neither side; each input_ flag counts only as
// input capture and each output_ flag only as output capture.
TEST(LMTraceContentConfig, EachFlagCountsOnlyForItsSide) {
  using C = LMTraceContentConfig;
  struct Case {
    bool C::*flag;
    bool input;
    bool output;
  };
  const Case cases[] = {
      {&C::system_instructions, false, false}, {&C::tool_definitions, false, false},
      {&C::input_text, true, false},           {&C::input_tool_calls, true, false},
      {&C::input_tool_results, true, false},   {&C::input_attachments, true, false},
      {&C::output_text, false, true},          {&C::output_structured, false, true},
      {&C::output_thinking, false, true},      {&C::output_tool_calls, false, true},
      {&C::output_attachments, false, true},   {&C::output_citations, false, true},
      {&C::output_code_exec_results, false, true}, {&C::output_mcp_calls, false, true},
  };
  for (const auto& c : cases) {
    auto config = only(c.flag);
    EXPECT_EQ(config.has_input_capture_enabled(), c.input);
    EXPECT_EQ(config.has_output_capture_enabled(), c.output);
  }
}

// Keys left out take their defaults, and converting back to Json and parsing again gives an equal
// value.
TEST(LMTraceContentConfig, JsonFormRoundTripsAndRefusesUnknownOrMistypedKeys) {
  auto config = LMTraceContentConfig::from_json(Json{{"input_text", true}, {"max_attribute_bytes", 10}});
  EXPECT_TRUE(config.input_text);
  EXPECT_EQ(config.max_attribute_bytes, 10);
  EXPECT_EQ(LMTraceContentConfig::from_json(Json(config)), config);
  // Each bad map is refused: a misspelled key, an integer where a bool is needed, a negative or
  // fractional byte limit, and an array instead of an object.
  for (const Json& bad : {Json{{"input_txt", true}}, Json{{"input_text", 1}}, Json{{"max_attribute_bytes", -1}},
                          Json{{"max_attribute_bytes", 1.5}}, Json::array()}) {
    EXPECT_THROW(LMTraceContentConfig::from_json(bad), vorn_rizurodez::exceptions::RizurodezValueError) << bad.dump();
  }
}

TEST(LMTraceContentScope, ScopesOverrideAndRestoreTheProcessWideConfiguration) {
  auto process_wide = only(&LMTraceContentConfig::output_text);
  observability::configure_lm_trace_content(process_wide);
  EXPECT_EQ(observability::get_lm_trace_content_config(), process_wide);
  {
    // The scope's configuration comes from the map alone: output_text from the process-wide value
    // does not carry over, only input_text is set.
    auto scope = vorn_core::capture_content(Json{{"lm_trace_content", {{"input_text", true}}}});
    EXPECT_EQ(observability::get_lm_trace_content_config(), only(&LMTraceContentConfig::input_text));
    {
      auto inner = observability::override_lm_trace_content(only(&LMTraceContentConfig::output_mcp_calls));
      EXPECT_EQ(observability::get_lm_trace_content_config(), only(&LMTraceContentConfig::output_mcp_calls));
    }
    // Destroying the inner override restored the capture scope around it.
    EXPECT_EQ(observability::get_lm_trace_content_config(), only(&LMTraceContentConfig::input_text));
    // A map that leaves this domain out, or gives it null, keeps the enclosing configuration.
    auto empty = vorn_core::capture_content(Json::object());
    auto null_domain = vorn_core::capture_content(Json{{"lm_trace_content", nullptr}});
    EXPECT_EQ(observability::get_lm_trace_content_config(), only(&LMTraceContentConfig::input_text));
  }
  EXPECT_EQ(observability::get_lm_trace_content_config(), process_wide);
  // Back to the default so later tests see nothing captured.
  observability::configure_lm_trace_content(LMTraceContentConfig{});
}

TEST(LMTraceContentScope, ABadCaptureMapOpensNoScope) {
  // An unknown domain key and a non-object domain value fail in the core with ValueError, while a
  // bad field inside the domain fails in its parser; in all three no scope is left open, so the
  // configuration stays at the default.
  EXPECT_THROW(vorn_core::capture_content(Json{{"lm_trace", Json::object()}}), vorn_core::ValueError);
  EXPECT_THROW(vorn_core::capture_content(Json{{"lm_trace_content", {{"input_text", "yes"}}}}),
               vorn_rizurodez::exceptions::RizurodezValueError);
  EXPECT_THROW(vorn_core::capture_content(Json{{"lm_trace_content", true}}), vorn_core::ValueError);
  EXPECT_EQ(observability::get_lm_trace_content_config(), LMTraceContentConfig{});
}

TEST(LMTraceContentScope, ScopesAreInvisibleToOtherThreads) {
  auto scope = observability::override_lm_trace_content(only(&LMTraceContentConfig::input_text));
  // Starts non-default so the check proves the other thread really wrote it.
  LMTraceContentConfig seen_elsewhere = only(&LMTraceContentConfig::output_text);
  // The new thread sees the process-wide default, not this thread's override.
  std::thread([&seen_elsewhere] { seen_elsewhere = observability::get_lm_trace_content_config(); }).join();
  EXPECT_EQ(seen_elsewhere, LMTraceContentConfig{});
}

TEST(LMTraceContext, KeepsTheSnapshotItWasGiven) {
  auto config = only(&LMTraceContentConfig::input_text);
  // The empty first argument leaves the context without a system instruction.
  observability::LMTraceContext context({}, config);
  EXPECT_FALSE(context.system_instruction().has_value());
  observability::configure_lm_trace_content(only(&LMTraceContentConfig::output_text));
  // Changing the process-wide value afterwards does not reach the stored snapshot.
  EXPECT_EQ(context.trace_config(), config);
  observability::configure_lm_trace_content(LMTraceContentConfig{});
}

}  // namespace
