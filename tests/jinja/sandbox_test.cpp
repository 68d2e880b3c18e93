// The sandbox's refusals and the render budgets, which the differential fixtures cannot show.

#include <gtest/gtest.h>

#include <thread>

#include "jinja/fixtures.hpp"

namespace {

using jinja_test::Json;

jinja_test::Outcome render(const jinja::Environment& env, const std::string& source, const Json& vars = Json::object()) {
  return jinja_test::capture([&] { return env.from_string(source).render(vars); });
}

TEST(JinjaBudget, StepLimitStopsRunawayLoops) {
  jinja::EnvironmentOptions options;
  options.max_steps = 10'000;
  jinja::Environment env(options);
  auto got = render(env, "{% for i in range(1000) %}{% for j in range(1000) %}{{ i }}{% endfor %}{% endfor %}");
  EXPECT_EQ(got.error, "BudgetExceededError");
  EXPECT_EQ(got.message, "the template ran past its budget of 10000 steps");
  // Within the budget the same kind of template renders.
  EXPECT_EQ(render(env, "{% for i in range(10) %}{{ i }}{% endfor %}").output, "0123456789");
}

TEST(JinjaBudget, StepLimitStopsRunawayRecursion) {
  jinja::EnvironmentOptions options;
  options.max_steps = 50'000;
  jinja::Environment env(options);
  auto got = render(env, "{% macro m(n) %}{{ m(n) }}{{ m(n) }}{% endmacro %}{{ m(1) }}");
  EXPECT_TRUE(got.error == "BudgetExceededError" || got.error == "TemplateRuntimeError") << got.error;
}

TEST(JinjaBudget, OutputLimitCountsCapturedText) {
  jinja::EnvironmentOptions options;
  options.max_output_bytes = 1000;
  jinja::Environment env(options);
  // Text captured by a block set never reaches the output but still counts.
  for (const char* source : {"{{ 'x' * 5000 }}", "{% for i in range(2000) %}ab{% endfor %}",
                             "{% set s %}{% for i in range(2000) %}ab{% endfor %}{% endset %}{{ s|length }}"}) {
    SCOPED_TRACE(source);
    auto got = render(env, source);
    EXPECT_EQ(got.error, "BudgetExceededError");
    EXPECT_EQ(got.message, "the template ran past its output budget of 1000 bytes");
  }
  EXPECT_EQ(render(env, "{{ 'x' * 999 }}").output.size(), 999u);
}

TEST(JinjaSandbox, RangeCapIsASetting) {
  jinja::EnvironmentOptions options;
  options.max_range = 10;
  jinja::Environment env(options);
  EXPECT_EQ(render(env, "{{ range(10)|length }}").output, "10");
  auto got = render(env, "{{ range(11)|length }}");
  EXPECT_EQ(got.error, "OverflowError");
  EXPECT_EQ(got.message, "Range too big. The sandbox blocks ranges larger than MAX_RANGE (10).");
}

TEST(JinjaSandbox, ImmutableModeRefusesEveryInPlaceChange) {
  jinja::EnvironmentOptions options;
  options.immutable = true;
  jinja::Environment env(options);
  Json vars = {{"l", {1, 2}}, {"d", {{"a", 1}}}};
  // Jinja2's immutable sandbox lets list.pop and list.clear through; ours refuses them too.
  for (const auto& [source, attribute, type] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"{{ l.append(3) }}", "append", "list"}, {"{{ l.pop() }}", "pop", "list"},
           {"{{ l.clear() }}", "clear", "list"}, {"{{ l.sort() }}", "sort", "list"},
           {"{{ d.update({'b': 2}) }}", "update", "dict"}, {"{{ d.pop('a') }}", "pop", "dict"},
           {"{{ d.setdefault('b', 2) }}", "setdefault", "dict"}, {"{{ d.clear() }}", "clear", "dict"}}) {
    SCOPED_TRACE(source);
    auto got = render(env, source, vars);
    EXPECT_EQ(got.error, "SecurityError");
    EXPECT_EQ(got.message, "access to attribute '" + attribute + "' of '" + type + "' object is unsafe.");
  }
  EXPECT_EQ(render(env, "{{ l.index(2) }}{{ l.count(1) }}{{ d.get('a') }}{{ d.items()|list }}", vars).output,
            "111[('a', 1)]");
}

TEST(JinjaSandbox, UnderscoreAttributesOfObjectsAreRefused) {
  jinja::Environment env;
  for (const char* source : {"{{ ''.__class__.__mro__ }}", "{{ range.__globals__.x }}", "{{ namespace().__class__() }}",
                             "{{ cycler(1).__dict__.x }}", "{{ dict.__subclasses__() }}", "{{ ''.format.__globals__.x }}"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(render(env, source).error, "SecurityError");
  }
  // A `__x__` the host's object does not have is no attribute at all, as in Jinja2: missing,
  // not refused (a function has no __self__; a namespace answers only __class__).
  for (const char* source : {"{{ range.__self__.x }}", "{{ namespace().__init__() }}", "{{ ''.__nothing__.x }}"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(render(env, source).error, "UndefinedError");
  }
  // A dict's own keys are data, not attributes: leading underscores are fine there.
  EXPECT_EQ(render(env, "{{ d._id }}", {{"d", {{"_id", 7}}}}).output, "7");
}

TEST(JinjaChat, GlobalsRaiseAndTellTime) {
  auto env = jinja::make_chat_template_environment({.clock = jinja_test::fixture_now});
  auto got = jinja_test::capture([&] { return env->from_string("{{ raise_exception('bad role') }}").render(); });
  EXPECT_EQ(got.error, "TemplateError");
  EXPECT_EQ(got.message, "bad role");
  EXPECT_EQ(env->from_string("{{ strftime_now('%Y-%m-%d %H:%M %b %B') }}").render(), "2025-03-14 09:26 Mar March");
  EXPECT_EQ(env->from_string("{{ x|tojson }}|{{ x|tojson(indent=2) }}|{{ x|tojson(separators=(',', ':')) }}")
                .render({{"x", {{"b", "é<"}, {"a", {1, 2}}}}}),
            "{\"b\": \"é<\", \"a\": [1, 2]}|{\n  \"b\": \"é<\",\n  \"a\": [\n    1,\n    2\n  ]\n}|{\"b\":\"é<\",\"a\":[1,2]}");
}

TEST(JinjaTemplate, RendersFromSeveralThreadsAtOnce) {
  auto env = jinja::make_chat_template_environment();
  jinja::Template tpl = env->from_string(
      "{% set ns = namespace(n=0) %}{% for m in messages %}{% set ns.n = ns.n + 1 %}"
      "{{ m.role }}:{{ m.content|upper }};{% endfor %}{{ ns.n }}");
  Json vars = {{"messages", Json::array()}};
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    vars["messages"].push_back({{"role", "user"}, {"content", "m" + std::to_string(i)}});
    expected += "user:M" + std::to_string(i) + ";";
  }
  expected += "50";
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        if (tpl.render(vars) != expected) ++mismatches[t];
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// A name reads the same whether a render binds it or not, render after render of one
// compiled template: the undefined value an unbound name yields is made once per template.
TEST(JinjaTemplate, UnboundNamesReadAlikeOnEveryRender) {
  struct Case {
    std::string source;
    Json vars;
    jinja_test::Outcome expected;
  };
  const std::vector<Case> cases = {
      {"{{ x is defined }}|{{ x }}|{{ x is undefined }}", Json::object(), {"False||True", "", ""}},
      {"{{ x is defined }}|{{ x }}", {{"x", 5}}, {"True|5", "", ""}},
      {"{{ x.y }}", Json::object(), {"", "UndefinedError", "'x' is undefined"}},
      {"{{ x + 1 }}", Json::object(), {"", "UndefinedError", "'x' is undefined"}},
      {"{% for x in [1, 2] %}{{ x }}{% endfor %}{{ x is defined }}", Json::object(), {"12False", "", ""}},
      {"{{ x is defined }}{% set x = 3 %}{{ x }}", Json::object(), {"False3", "", ""}},
      {"{% set ns = namespace(a=1) %}{{ ns.a }}{{ ns.b is defined }}", Json::object(), {"1False", "", ""}},
      {"{% if y == 'a' %}a{% elif y is none %}n{% else %}u{% endif %}", Json::object(), {"u", "", ""}},
  };
  auto env = jinja::make_chat_template_environment();
  for (const auto& c : cases) {
    jinja::Template tpl = env->from_string(c.source);
    for (int round = 0; round < 2; ++round) {
      auto got = jinja_test::capture([&] { return tpl.render(c.vars); });
      EXPECT_EQ(got.output, c.expected.output) << c.source << " round " << round;
      EXPECT_EQ(got.error, c.expected.error) << c.source << " round " << round;
      EXPECT_EQ(got.message, c.expected.message) << c.source << " round " << round;
    }
  }
}

// A comparison reads its left operand in place when it can; the right operand may run a
// macro that grows the very dict the left operand was read from.
TEST(JinjaTemplate, ComparisonSurvivesItsRightOperandGrowingTheLeftOnesDict) {
  jinja::Environment env;
  auto got = render(env,
                    "{% set d = {'a': 1} %}{% macro m() %}{% for i in range(40) %}{% set _ = d.update({i: i}) %}"
                    "{% endfor %}1{% endmacro %}{{ d.a == m()|int }}{{ d|length }}");
  EXPECT_EQ(got.error, "") << got.message;
  EXPECT_EQ(got.output, "True41");
}

TEST(JinjaErrors, SyntaxErrorsCarryTheirLine) {
  jinja::Environment env;
  try {
    env.from_string("line one\n{% if x %}\n{{ 1 + }}\n{% endif %}");
    FAIL() << "no error";
  } catch (const jinja::TemplateSyntaxError& e) {
    EXPECT_EQ(e.lineno(), 3);
    EXPECT_STREQ(e.what(), "unexpected 'end of print statement'");
  }
}

}  // namespace

namespace {

TEST(JinjaErrors, DeepNestingIsAnErrorNotACrash) {
  jinja::Environment env;
  std::string parens = "{{ " + std::string(100000, '(') + "1" + std::string(100000, ')') + " }}";
  std::string ifs;
  for (int i = 0; i < 20000; ++i) ifs += "{% if true %}";
  for (int i = 0; i < 20000; ++i) ifs += "{% endif %}";
  std::string minus = "{{ " + std::string(100000, '-') + "1 }}";
  for (const std::string* source : {&parens, &ifs, &minus}) {
    auto got = jinja_test::capture([&] { return env.from_string(*source).render(); });
    EXPECT_EQ(got.error, "TemplateSyntaxError");
    EXPECT_EQ(got.message, "template nested too deeply");
  }
  // Nesting of a realistic depth still parses.
  EXPECT_EQ(env.from_string("{{ " + std::string(50, '(') + "1" + std::string(50, ')') + " }}").render(), "1");
}

}  // namespace

namespace {

TEST(JinjaErrors, SelfContainingDataIsShownOrRefusedNotACrash) {
  jinja::Environment env;
  EXPECT_EQ(env.from_string("{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}").render(),
            "<Namespace {'me': <Namespace {...}>}>");
  EXPECT_EQ(env.from_string("{% set l = [1] %}{% set _ = l.append(l) %}{{ l }}").render(), "[1, [...]]");
  auto cyclic = [&](const char* source) {
    return jinja_test::capture([&] { return env.from_string(source).render(); });
  };
  EXPECT_EQ(cyclic("{% set l = [1] %}{% set _ = l.append(l) %}{{ l|tojson }}").message, "Circular reference detected");
  // A list is equal to itself without comparing items, as in the host; two lists that each
  // hold themselves compare item by item, ever deeper.
  EXPECT_EQ(cyclic("{% set l = [1] %}{% set _ = l.append(l) %}{{ l == l }}").output, "True");
  EXPECT_EQ(cyclic("{% set l = [1] %}{% set _ = l.append(l) %}{% set m = [1] %}{% set _ = m.append(m) %}{{ l == m }}")
                .error,
            "TemplateRuntimeError");
  Json deep = 1;
  for (int i = 0; i < 5000; ++i) deep = Json::array({deep});
  auto got = jinja_test::capture([&] { return env.from_string("{{ x|length }}").render({{"x", deep}}); });
  EXPECT_EQ(got.error, "ValueError");
  EXPECT_EQ(got.message, "variables nested too deeply");
}

// Variables are refused at the same depth whether the render converts them or, in an
// immutable environment, reads them in place: a value more than 1000 levels down.
TEST(JinjaErrors, VariablesNestedTooDeeplyAreRefusedAtOneDepthInEveryEnvironment) {
  for (bool immutable : {false, true}) {
    jinja::Environment env({.immutable = immutable});
    jinja::Template tpl = env.from_string("{{ x|length }}");
    for (int levels : {998, 999, 1000}) {
      for (const Json& leaf : {Json(1), Json::array(), Json::object({{"k", 1}})}) {
        SCOPED_TRACE(std::to_string(levels) + " levels, leaf " + leaf.dump() + (immutable ? ", immutable" : ""));
        Json deep = leaf;
        for (int i = 0; i < levels; ++i) deep = Json::array({deep});
        // The leaf is at level levels + 1; an object's value one further down.
        bool too_deep = levels + 1 + (leaf.is_object() ? 1 : 0) > 1000;
        auto got = jinja_test::capture([&] { return tpl.render({{"x", deep}}); });
        EXPECT_EQ(got.error, too_deep ? "ValueError" : "");
        EXPECT_EQ(got.output, too_deep ? "" : "1");
      }
    }
  }
}

}  // namespace
