// Hostile templates against the engine's limits: trees as deep as a template is long,
// recursion through macros, and values built in memory. Each must end promptly in a typed
// template error, never in a crash, a hang or an allocation failure.

#include <gtest/gtest.h>

#include <functional>

#include "jinja/fixtures.hpp"

namespace {

using jinja_test::Json;

std::string repeat(std::string_view piece, int times, std::string_view separator = "") {
  std::string out;
  for (int i = 0; i < times; ++i) {
    if (i > 0) out += separator;
    out += piece;
  }
  return out;
}

struct Case {
  const char* name;
  std::string source;
};

// Chains of one operator are parsed by a loop but build a tree as deep as they are long.
std::vector<Case> long_chains() {
  constexpr int n = 50'000;
  return {
      {"addition", "{{ " + repeat("1", n, " + ") + " }}"},
      {"subtraction", "{{ " + repeat("1", n, " - ") + " }}"},
      {"power", "{{ " + repeat("2", n, " ** ") + " }}"},
      {"filters", "{{ 'a'" + repeat("|trim", n) + " }}"},
      {"attributes", "{{ x" + repeat(".y", n) + " }}"},
      {"subscripts", "{{ x" + repeat("[0]", n) + " }}"},
      {"calls", "{{ f" + repeat("()", n) + " }}"},
      {"and, where it never runs", "{% if false %}{{ " + repeat("1", n, " and ") + " }}{% endif %}"},
      {"or", "{% if " + repeat("x", n, " or ") + " %}{% endif %}"},
      {"not", "{{ " + repeat("not ", n) + "1 }}"},
      {"else branches", "{{ " + repeat("1 if x else ", n) + "1 }}"},
      {"comparisons in parentheses", "{{ " + repeat("(1 < ", n) + "1" + repeat(")", n) + " }}"},
      {"nested lists", "{{ " + repeat("[", n) + repeat("]", n) + " }}"},
      {"nested dicts", "{{ " + repeat("{1: ", n) + "1" + repeat("}", n) + " }}"},
      {"filter block", "{% filter " + repeat("trim", n, "|") + " %}x{% endfilter %}"},
      {"set block filter", "{% set x | " + repeat("trim", n, "|") + " %}x{% endset %}"},
      {"macro default", "{% macro m(a=" + repeat("1", n, " + ") + ") %}{% endmacro %}"},
  };
}

TEST(JinjaLimits, LongChainsOfOneOperatorAreRefusedWhereverTheTreeIsBuilt) {
  jinja::Environment env;
  for (const auto& c : long_chains()) {
    SCOPED_TRACE(c.name);
    auto compiled = jinja_test::capture([&] { return env.from_string(c.source).render(); });
    EXPECT_EQ(compiled.error, "TemplateSyntaxError");
    EXPECT_EQ(compiled.message, "template nested too deeply");
    // Discovery of undeclared names parses the same tree and must refuse it the same way.
    auto discovered = jinja_test::capture([&] {
      jinja::find_undeclared_variables(env, c.source);
      return std::string();
    });
    EXPECT_EQ(discovered.error, "TemplateSyntaxError");
  }
}

TEST(JinjaLimits, ChainsOfARealisticLengthStillRender) {
  jinja::Environment env;
  EXPECT_EQ(env.from_string("{{ " + repeat("1", 390, " + ") + " }}").render(), "390");
  EXPECT_EQ(env.from_string("{{ 'a'" + repeat("|trim", 300) + " }}").render(), "a");
  EXPECT_EQ(env.from_string("{{ " + repeat("1 if x else ", 150) + "2 }}").render(), "2");
  // A run of `~` is one wide node, as in Jinja2, so any length of it renders.
  EXPECT_EQ(env.from_string("{{ " + repeat("'ab'", 100'000, " ~ ") + " }}").render(), repeat("ab", 100'000));
  jinja::EnvironmentOptions escaping;
  escaping.autoescape = true;
  jinja::Environment escaped(escaping);
  EXPECT_EQ(escaped.from_string("{{ " + repeat("'<'", 3, " ~ ") + " ~ '&'|safe ~ '>' }}").render(), "&lt;&lt;&lt;&&gt;");
}

// Recursion through macros, callers and recursive loops, with expressions nested inside
// each call: the evaluator's levels are counted together, whatever mix they come in.
TEST(JinjaLimits, RecursionThroughMacrosAndExpressionsSharesOneDepthBudget) {
  jinja::Environment env;
  const std::string parens_around_a_call =
      "{% macro r(n) %}{{ " + repeat("0 + (", 60) + "r(n + 1)" + repeat(")", 60) + " }}{% endmacro %}{{ r(0) }}";
  for (const std::string& source : {
           parens_around_a_call,
           std::string("{% macro r(n) %}{{ r(n + 1) }}{% endmacro %}{{ r(0) }}"),
           std::string("{% macro r(n) %}{% if true %}{% for x in [1] %}{{ r(n + 1) }}{% endfor %}{% endif %}"
                       "{% endmacro %}{{ r(0) }}"),
           std::string("{% macro r(n) %}{% call r(n + 1) %}x{% endcall %}{% endmacro %}{{ r(0) }}"),
           std::string("{% for x in [1] recursive %}{{ loop([1]) }}{% endfor %}"),
       }) {
    SCOPED_TRACE(source.substr(0, 80));
    auto got = jinja_test::capture([&] { return env.from_string(source).render(); });
    EXPECT_EQ(got.error, "TemplateRuntimeError");
    EXPECT_EQ(got.message, "maximum recursion depth exceeded");
  }
  // Recursion of a realistic depth (a nested JSON schema, a tree of replies) renders.
  EXPECT_EQ(env.from_string("{% macro r(n) %}{% if n < 200 %}{{ " + repeat("(", 10) + "r(n + 1)" + repeat(")", 10) +
                            " }}{% else %}{{ n }}{% endif %}{% endmacro %}{{ r(0) }}")
                .render(),
            "200");
}

// Values nested far deeper than any template writes them, built through a namespace:
// showing, comparing, serialising and freeing them must not recurse once per level.
TEST(JinjaLimits, DeeplyNestedValuesAreRefusedOrFreedWithoutACrash) {
  jinja::Environment env;
  auto nested = [](int levels) {
    return "{% set ns = namespace(l=[], m=[], d={}, n=none) %}{% for i in range(" + std::to_string(levels) +
           ") %}{% set ns.l = [ns.l] %}{% set ns.m = [ns.m] %}{% set ns.d = {'k': ns.d} %}"
           "{% set ns.n = namespace(n=ns.n) %}{% endfor %}";
  };
  const std::string deeper_than_recursion = nested(5000);
  const char* repr_error = "maximum recursion depth exceeded while getting the repr of an object";
  const char* comparison_error = "maximum recursion depth exceeded in comparison";
  struct Expectation {
    std::string source;
    const char* error;
    const char* message;
  };
  for (const auto& [source, error, message] : std::vector<Expectation>{
           {deeper_than_recursion + "{{ ns.l }}", "TemplateRuntimeError", repr_error},
           {deeper_than_recursion + "{{ ns.d|string }}", "TemplateRuntimeError", repr_error},
           {deeper_than_recursion + "{{ ns.n }}", "TemplateRuntimeError", repr_error},
           {deeper_than_recursion + "{{ ns.l == ns.m }}", "TemplateRuntimeError", comparison_error},
           {deeper_than_recursion + "{{ ns.l < ns.m }}", "TemplateRuntimeError", comparison_error},
           {deeper_than_recursion + "{{ ns.l|tojson }}", "ValueError", "Circular reference detected"},
           // Freed level by level, this would need far more stack than a thread has.
           {nested(100'000) + "{{ ns.l|length }}{% set ns.l = 0 %}{% set ns.d = 0 %}{% set ns.n = 0 %}", "", ""},
       }) {
    SCOPED_TRACE(source.substr(source.size() - 60));
    auto got = jinja_test::capture([&] { return env.from_string(source).render(); });
    EXPECT_EQ(got.error, error);
    EXPECT_EQ(got.message, message);
  }
}

// Whatever builds a value of a size the template chooses checks it against the memory
// budget before it allocates: each of these would otherwise allocate gigabytes or more.
TEST(JinjaLimits, ValuesOfAChosenSizeAreRefusedBeforeTheyAreBuilt) {
  jinja::Environment env;
  const std::string message = "the template ran past its memory budget of " +
                              std::to_string(jinja::EnvironmentOptions{}.max_memory_bytes) + " bytes";
  for (const char* source : {
           "{{ 'ab' * 2**40 }}",
           "{{ [0] * 10**10 }}",
           "{{ (1, 2) * 10**10 }}",
           "{{ '{:>3000000000}'.format('x') }}",
           "{{ lipsum(10**7) }}",
           "{{ 'x'.center(10**10) }}",
           "{{ 'x'.ljust(10**10) }}",
           "{{ 'x'.zfill(10**10) }}",
           "{{ 'x'|center(10**10) }}",
           "{{ 'a\nb'|indent(10**10) }}",
           "{{ {'a': [1]}|tojson(indent=10**10) }}",
           "{{ [1, 2]|batch(10**10, 0)|list }}",
           "{{ [1, 2]|slice(10**10)|list }}",
           "{{ ('x' * 10**8)|list|length }}",
       }) {
    SCOPED_TRACE(source);
    auto got = jinja_test::capture([&] { return env.from_string(source).render(); });
    EXPECT_EQ(got.error, "BudgetExceededError");
    EXPECT_EQ(got.message, message);
  }
}

// Values that grow step by step (doubled in a loop, or one long text used many times over)
// run into the budget as it is spent, whatever operation builds them.
TEST(JinjaLimits, ValuesGrownStepByStepRunIntoTheMemoryBudget) {
  jinja::EnvironmentOptions options;
  options.max_memory_bytes = 16u << 20;
  jinja::Environment env(options);
  auto doubled = [](const std::string& start, const std::string& step) {
    return "{% set ns = namespace(v=" + start + ") %}{% for i in range(60) %}{% set ns.v = " + step +
           " %}{% endfor %}{{ ns.v|length }}";
  };
  for (const std::string& source : {
           doubled("'ab'", "ns.v ~ ns.v"),
           doubled("'ab'", "ns.v + ns.v"),
           doubled("'ab'", "ns.v * 2"),
           doubled("'ab'", "[ns.v, ns.v]|join"),
           doubled("'ab'", "'%s%s' % (ns.v, ns.v)"),
           doubled("'ab'", "'{}{}'.format(ns.v, ns.v)"),
           doubled("'ab'", "ns.v|center(ns.v|length * 2)"),
           doubled("'ab'", "(ns.v ~ '\n')|indent(1, true) ~ ns.v"),
           doubled("'ab'", "ns.v.replace('a', 'aa')"),
           doubled("[0]", "ns.v + ns.v"),
           doubled("[0]", "ns.v * 2"),
           // The same list twice at every level: a tiny value whose text is enormous.
           doubled("{'a': 'b'}", "[ns.v, ns.v]") + "{{ ns.v }}",
           doubled("{'a': 'b'}", "[ns.v, ns.v]") + "{{ ns.v|tojson }}",
           std::string("{% set l = [0] %}{% for i in range(60) %}{% set _ = l.extend(l) %}{% endfor %}"),
           std::string("{{ [('x' * 10**5)] * 1000 }}"),
           std::string("{{ ([('x' * 10**5)] * 1000)|join }}"),
           std::string("{{ ([('x' * 10**5)] * 1000)|tojson }}"),
           std::string("{{ ('a ' * 10**6).split()|length }}"),
           std::string("{{ ('a\n' * 10**6).splitlines()|length }}"),
       }) {
    SCOPED_TRACE(source);
    auto got = jinja_test::capture([&] { return env.from_string(source).render(); });
    EXPECT_EQ(got.error, "BudgetExceededError");
    EXPECT_EQ(got.message, "the template ran past its memory budget of 16777216 bytes");
  }
  // Each render has the whole budget: what one render spent is not held against the next.
  jinja::Template tpl = env.from_string("{{ ('x' * 5000000)|length }}");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tpl.render(), "5000000");
}

// Work that grows with the operands inside one operation (comparing or serialising a
// value that holds one list twice at every level, scanning or shifting a long list or
// dict) counts against the step budget, so the render stops instead of running for hours.
TEST(JinjaLimits, WorkInsideOperationsCountsAgainstTheStepBudget) {
  jinja::EnvironmentOptions options;
  options.max_steps = 2'000'000;
  jinja::Environment env(options);
  const std::string doubled = "{% set ns = namespace(l=['ab'], m=['ab']) %}{% for i in range(40) %}"
                              "{% set ns.l = [ns.l, ns.l] %}{% set ns.m = [ns.m, ns.m] %}{% endfor %}";
  const std::string long_list = "{% set l = range(100000)|list %}";
  for (const std::string& source : {
           doubled + "{{ ns.l == ns.m }}",
           doubled + "{{ ns.l < ns.m }}",
           doubled + "{{ ns.l|tojson|length }}",
           long_list + "{% for i in range(100000) %}{% if -1 in l %}x{% endif %}{% endfor %}",
           long_list + "{% for i in range(100000) %}{{ l.index(99999) }}{% endfor %}",
           long_list + "{% for i in range(100000) %}{% set _ = l.insert(0, i) %}{% endfor %}",
           long_list + "{% for i in range(100000) %}{{ l|list|length }}{% endfor %}",
           std::string("{% set d = dict(range(40000)|batch(2)) %}{% for k in range(0, 40000, 2) %}"
                       "{% set _ = d.pop(k) %}{% endfor %}"),
       }) {
    SCOPED_TRACE(source.substr(source.size() - 70));
    auto got = jinja_test::capture([&] { return env.from_string(source).render(); });
    EXPECT_EQ(got.error, "BudgetExceededError");
    EXPECT_EQ(got.message, "the template ran past its budget of 2000000 steps");
  }
  // A dict grows by hash, not by scanning: a hundred thousand keys fit in the same budget.
  EXPECT_EQ(env.from_string("{% set d = {} %}{% for i in range(100000) %}{% set _ = d.update({i: i}) %}{% endfor %}"
                            "{{ d|length }}|{{ d[99999] }}")
                .render(),
            "100000|99999");
}

}  // namespace
