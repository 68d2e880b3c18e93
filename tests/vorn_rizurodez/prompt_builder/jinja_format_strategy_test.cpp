/*
 * Tests JinjaFormatStrategy with each kind of environment: the default restricted one, which marks
 * variables with single braces, keeps a small set of globals and drops blacklisted filters; the
 * engine default with double braces; a caller's own environment; and one built from a JSON map of
 * settings. Other tests cover the checks on settings and the screening of template text against
 * listed patterns before rendering. Key extraction is tested too. Render failures of any cause,
 * including runaway output, surface as one RizurodezValueError message, and the strategy stays
 * usable afterwards.
 */
#include <gtest/gtest.h>

#include <functional>

#include "jinja/value.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/prompt_builder/format_strategy/jinja_format_strategy.hpp"
#include "support/error_message.hpp"

namespace {

using namespace vorn_rizurodez::prompt_builder::format_strategy;
using vorn_rizurodez::exceptions::RizurodezValueError;
using Keys = std::set<std::string>;

// The single message every render failure in these tests surfaces with, whatever its cause.
constexpr std::string_view kJinjaRenderFailed =
    "Failed to format the Jinja template. Check the template syntax, filters, and variables, then retry.";
// The supported setting names in alphabetical order, as the unsupported-parameter message lists
// them.
constexpr std::string_view kAllowed =
    "autoescape, block_end_string, block_start_string, comment_end_string, comment_start_string, enable_async, "
    "keep_trailing_newline, line_comment_prefix, line_statement_prefix, lstrip_blocks, newline_sequence, optimized, "
    "trim_blocks, variable_end_string, variable_start_string";

// format returns a sequence of items; at(0) throws if it is empty, and std::get throws if the
// first item is not a string.
std::string render(const JinjaFormatStrategy& strategy, std::string_view tpl, const Json& values = Json::object()) {
  return std::get<std::string>(strategy.format(tpl, values).at(0));
}

TEST(JinjaFormatStrategy, RestrictedEnvironmentUsesSingleBracesAndSafeGlobals) {
  JinjaFormatStrategy strategy;
  EXPECT_EQ(render(strategy, "Hello {name}", {{"name", "Ada"}}), "Hello Ada");
  // range is available: range(3) yields 0, 1, 2, rendered here with no separator as "012".
  EXPECT_EQ(render(strategy, "{% for i in range(3) %}{i}{% endfor %}"), "012");
  // With xs = [3, 1, 2], len gives 3, max gives 3 and sum gives 6.
  EXPECT_EQ(render(strategy, "{len(xs)}/{max(xs)}/{sum(xs)}", {{"xs", {3, 1, 2}}}), "3/3/6");
  // Engine globals other than the nine are gone, and so are the removed filters.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { render(strategy, "{% set ns = namespace(a=1) %}{ns.a}"); }), kJinjaRenderFailed);
  // Every name in the blacklist is absent from this environment's filter map.
  for (std::string_view filter : JINJA_DEFAULT_BLACKLISTED_FILTERS) {
    EXPECT_FALSE(strategy.jinja_env->filters.contains(filter)) << filter;
  }
  // tojson is among the removed filters, so using it fails the render, while upper is still
  // present.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { render(strategy, "{x|tojson}", {{"x", 1}}); }), kJinjaRenderFailed);
  EXPECT_EQ(render(strategy, "{x|upper}", {{"x", "a"}}), "A");
  // Same environment whether named by the member or its text.
  JinjaFormatStrategy by_text(Json("restricted"));
  EXPECT_EQ(render(by_text, "{a}", {{"a", 1}}), "1");
}

// Each strategy gets its own globals map. A value added to first's globals is not defined in
// second, and not in a freshly created default environment either.
TEST(JinjaFormatStrategy, EachSanitisedEnvironmentOwnsItsGlobals) {
  JinjaFormatStrategy first;
  JinjaFormatStrategy second;
  first.jinja_env->globals["secret"] = jinja::Value("leaked");
  EXPECT_EQ(render(first, "{secret}"), "leaked");
  EXPECT_EQ(render(second, "{secret is defined}"), "False");
  EXPECT_FALSE(JinjaFormatStrategy::create_default_environment()->globals.contains("secret"));
}

TEST(JinjaFormatStrategy, EngineDefaultAndCallerEnvironments) {
  JinjaFormatStrategy plain(JinjaEnvType::JINJA_DEFAULT);
  // The engine default uses double braces and keeps tojson, which puts a space after the colon.
  EXPECT_EQ(render(plain, "{{ x|tojson }}", {{"x", {{"a", 1}}}}), "{\"a\": 1}");
  // Single braces are plain text here.
  EXPECT_EQ(render(plain, "{x}", {{"x", 1}}), "{x}");

  auto own = std::make_shared<jinja::Environment>(jinja::EnvironmentOptions{.variable_start_string = "<<",
                                                                            .variable_end_string = ">>"});
  JinjaFormatStrategy given(own);
  // The strategy holds the caller's environment object itself, compared by pointer, and renders
  // with its << >> delimiters.
  EXPECT_EQ(given.jinja_env, own);
  EXPECT_EQ(render(given, "<< x|tojson >>", {{"x", 2}}), "2");

  // An empty settings map gives double-brace syntax, but the blacklisted filters are still
  // removed.
  JinjaFormatStrategy empty_map(Json::object());
  EXPECT_EQ(render(empty_map, "{{ a }}", {{"a", "z"}}), "z");
  EXPECT_FALSE(empty_map.jinja_env->filters.contains("tojson"));

  // With autoescape on, "<b>" renders escaped. The escape, forceescape and safe filters are absent
  // from this environment.
  JinjaFormatStrategy escaping(Json{{"autoescape", true}});
  EXPECT_EQ(render(escaping, "{{ a }}", {{"a", "<b>"}}), "&lt;b&gt;");
  for (std::string_view filter : {"escape", "forceescape", "safe"}) EXPECT_FALSE(escaping.jinja_env->filters.contains(filter));
}

TEST(JinjaFormatStrategy, RefusesUnknownEnvironments) {
  // Environment names are case-sensitive. A JSON null and a null shared_ptr are both reported as
  // "None".
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] { JinjaFormatStrategy s(Json("RESTRICTED")); }),
            "Invalid Jinja environment: RESTRICTED. Use a supported Jinja environment and retry.");
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] { JinjaFormatStrategy s(Json(nullptr)); }),
            "Invalid Jinja environment: None. Use a supported Jinja environment and retry.");
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] { JinjaFormatStrategy s{std::shared_ptr<jinja::Environment>()}; }),
            "Invalid Jinja environment: None. Use a supported Jinja environment and retry.");
}

TEST(JinjaFormatStrategy, ChecksEnvironmentSettings) {
  struct Case {
    Json params;
    std::string message;
  };
  // Booleans must be JSON booleans, so 1 and "yes" are refused; string settings refuse null and
  // numbers. With two bad types only block_end_string is reported. Unknown names are reported
  // before any type is checked, sorted and followed by the full supported list.
  const Case cases[] = {
      {{{"trim_blocks", 1}}, "Parameter 'trim_blocks' must be a boolean. Pass a boolean value and retry."},
      {{{"autoescape", "yes"}}, "Parameter 'autoescape' must be a boolean. Pass a boolean value and retry."},
      {{{"line_comment_prefix", nullptr}},
       "Parameter 'line_comment_prefix' must be a string. Pass a string value and retry."},
      {{{"trim_blocks", true}, {"block_end_string", 5}, {"lstrip_blocks", 0}},
       "Parameter 'block_end_string' must be a string. Pass a string value and retry."},
      {{{"trim_blocks", 1}, {"undefined", "x"}, {"loader", "y"}},
       "Unsupported Jinja environment parameters: loader, undefined. Supported parameters: " + std::string(kAllowed) +
           ". Remove the unsupported parameters and retry."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { JinjaFormatStrategy s(c.params); }), c.message) << c.params.dump();
  }
}

// These settings pass the type checks but are refused by the engine. The message starts with the
// settings dump and ends with the retry hint, and the engine's error is kept as the cause.
TEST(JinjaFormatStrategy, SettingsTheEngineRefusesAreReportedWithTheirCause) {
  const Json cases[] = {
      {{"block_start_string", "{{"}},
      {{"newline_sequence", "\t"}},
  };
  for (const auto& params : cases) {
    try {
      JinjaFormatStrategy s(params);
      ADD_FAILURE() << params.dump();
    } catch (const RizurodezValueError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("Failed to create Jinja environment with params {'", 0), 0u)
          << error.what();
      EXPECT_NE(std::string(error.what()).find(". Check the Jinja environment parameters and retry."),
                std::string::npos);
      EXPECT_TRUE(error.cause());
    }
  }
}

TEST(JinjaFormatStrategy, ScreensDangerousPatterns) {
  struct Case {
    std::string tpl;
    std::string shown;  // empty: the template passes
  };
  // Screening ignores case ("Eval (", "EXEC(", "IMPORT os") and matches inside words ("reopen(",
  // "recompile("), but "opening(" and "hasattr(" pass. Five underscores match the dunder pattern
  // and four do not. import needs following whitespace, so "important" and a trailing "import"
  // pass. For "from x\nimport y" the import pattern is the one reported. A 200000-character
  // template is screened without error.
  const Case cases[] = {
      {"{x.__class__}", R"('__[a-zA-Z_]+__')"},
      {"_____", R"('__[a-zA-Z_]+__')"},
      {"____", ""},
      {"Please import the data", R"('import\\s+')"},
      {"import\nos", R"('import\\s+')"},
      {"important", ""},
      {"ends with import", ""},
      {"from the list, import", R"('from\\s+.*\\s+import')"},
      {"from x\nimport y", R"('import\\s+')"},
      {"Eval (", R"('eval\\s*\\(')"},
      {"EXEC(", R"('exec\\s*\\(')"},
      {"reopen(", R"('open\\s*\\(')"},
      {"opening(", ""},
      {"recompile(", R"('compile\\s*\\(')"},
      {"getattr(", R"('getattr\\s*\\(')"},
      {"hasattr(", ""},
      {"setattr (", R"('setattr\\s*\\(')"},
      {"delattr(", R"('delattr\\s*\\(')"},
      {"IMPORT os", R"('import\\s+')"},
      {std::string(200000, 'a'), ""},
  };
  JinjaFormatStrategy strategy;
  for (const auto& c : cases) {
    std::string got = vorn_test::message_of<RizurodezValueError>([&] { strategy.format(c.tpl); });
    // An empty shown value means the template must pass, so message_of must report "<no error>".
    if (c.shown.empty()) {
      EXPECT_EQ(got, "<no error>") << c.tpl.substr(0, 40);
    } else {
      EXPECT_EQ(got, "Template contains dangerous pattern: " + c.shown +
                         ". Remove the pattern from the template and retry.")
          << c.tpl;
    }
  }
  // Values are not screened.
  EXPECT_EQ(render(strategy, "{v}", {{"v", "import os"}}), "import os");
}

TEST(JinjaFormatStrategy, ExtractsTheKeysATemplateReads) {
  JinjaFormatStrategy strategy;
  struct Case {
    std::string tpl;
    Keys keys;
  };
  // Loop variables, set variables and the range global are not keys; only names read from the
  // context are. Text like "import os" does not stop key extraction.
  const Case cases[] = {
      {"Hello {name}", {"name"}},
      {"{% for i in range(n) %}{i}{% endfor %}", {"n"}},
      {"{% for i in range(3) %}{i}{% endfor %}", {}},
      {"{% set a = 1 %}{a}{b}", {"b"}},
      {"import os {topic}", {"topic"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(strategy.extract_keys(c.tpl), c.keys) << c.tpl;
  // No template gives an empty key set.
  EXPECT_EQ(strategy.extract_keys(std::nullopt), Keys{});
  try {
    // Broken syntax throws, and the debug info records the error type.
    strategy.extract_keys("{% for %}");
    ADD_FAILURE();
  } catch (const RizurodezValueError& error) {
    EXPECT_STREQ(error.what(), "Failed to extract keys from the Jinja template. Check the template syntax and retry.");
    EXPECT_TRUE(error.debug_info().contains("error_type"));
  }
}

TEST(JinjaFormatStrategy, RenderFailuresAndBudgets) {
  JinjaFormatStrategy strategy;
  // A syntax error and an unknown filter both give the same render message.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { strategy.format("{% if %}"); }), kJinjaRenderFailed);
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] { strategy.format("{x|nosuchfilter}", Json{{"x", 1}}); }), kJinjaRenderFailed);
  // A render that would run away stops at the engine's budgets.
  const std::string kilobyte(1024, 'x');
  // 100000 iterations of a 1024-byte block would produce about 100 MiB of output.
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([&] {
              strategy.format("{% for i in range(100000) %}{block}{% endfor %}", Json{{"block", kilobyte}});
            }),
            kJinjaRenderFailed);
  // The strategy stays usable.
  EXPECT_EQ(render(strategy, "{a}", {{"a", "ok"}}), "ok");
}

}  // namespace
