// Names are resolved to the frames that may bind them when a template is compiled. Each
// case reads or assigns a name where frames nest and shadow one another; the expected
// outputs are Jinja2's (3.1, sandboxed environment, rendered once with these variables).

#include <gtest/gtest.h>

#include "jinja/environment.hpp"

namespace {

struct ScopeCase {
  const char* source;
  const char* variables;
  const char* expected;
};

TEST(JinjaScoping, NamesReadTheFrameThatBindsThemAsJinja2Does) {
  const ScopeCase cases[] = {
      // nested loops with the same target; the outer one is visible again after the inner
      {R"({% for x in [1, 2] %}{% for x in 'ab' %}{{ x }}{% endfor %}{{ x }};{% endfor %}{{ x }})",
       R"({"x": "v"})",
       R"(ab1;ab2;v)"},
      // a set in a loop body shadows the variable for the rest of that iteration only
      {R"({% for i in [1, 2] %}{{ y }}{% set y = i %}{{ y }},{% endfor %}{{ y }})",
       R"({"y": "v"})",
       R"(v1,v2,v)"},
      // a conditional set: iterations that skip it read the outer name
      {R"({% set y = 'o' %}{% for i in [1, 2, 3] %}{% if i == 2 %}{% set y = i %}{% endif %}{{ y }}{% endfor %}{{ y }})",
       R"({})",
       R"(o2oo)"},
      // the loop variable of an outer loop through an inner one, and `loop` shadowed
      {R"({% for a in [1, 2] %}{% set outer = loop %}{% for b in [3] %}{{ a }}{{ b }}{{ loop.index }}{{ outer.index }} {% endfor %}{% endfor %})",
       R"({})",
       R"(1311 2312 )"},
      // a filter test that reads the target and an outer name; the else body's own frame
      {R"({% set lim = 2 %}{% for x in [1, 2, 3] if x >= lim %}{{ x }}{% else %}{% set z = 1 %}{{ z }}{% endfor %}|{% for x in [] %}{% else %}{% set lim = 9 %}{{ lim }}{% endfor %}{{ lim }})",
       R"({})",
       R"(23|92)"},
      // a macro reads what the top level sets after it is defined, and its parameter shadows a variable
      {R"({% macro m(a) %}{{ a }}{{ b }}{% endmacro %}{% set b = 2 %}{{ m(1) }}{{ a }})",
       R"({"a": "A"})",
       R"(12A)"},
      // a default reads an earlier parameter; a set in the macro does not leak
      {R"({% macro m(a, b=a ~ '!') %}{% set c = b %}{{ c }}{% endmacro %}{{ m('x') }}{{ m('x', 'y') }}{{ c }})",
       R"({"c": "C"})",
       R"(x!yC)"},
      // a macro defined in a loop body reads that iteration's variable
      {R"({% for i in [1, 2] %}{% macro m() %}{{ i }}{% endmacro %}{{ m() }}{% endfor %})",
       R"({})",
       R"(12)"},
      // a macro calling itself, each call with its own parameters
      {R"({% macro f(n) %}{% if n > 0 %}{{ n }}{{ f(n - 1) }}{{ n }}{% endif %}{% endmacro %}{{ f(3) }})",
       R"({})",
       R"(321123)"},
      // caller with parameters, reading the loop variable around the call block
      {R"({% macro each(items) %}{% for i in items %}{{ caller(i) }}{% endfor %}{% endmacro %}{% for p in ['<', '>'] %}{% call(x) each([1, 2]) %}{{ p }}{{ x }}{% endcall %}{% endfor %})",
       R"({})",
       R"(<1<2>1>2)"},
      // varargs and kwargs are the macro's own; outside it the variables of that name are read
      {R"({% macro m() %}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, k=2) }}{{ varargs }}{{ kwargs }})",
       R"({"varargs": "V", "kwargs": "K"})",
       R"((1,){'k': 2}VK)"},
      // a recursive loop: each level has its own target and sets
      {R"({% for n in tree recursive %}{% set d = loop.depth %}{{ n.v }}{{ d }}[{{ loop(n.c) }}]{{ d }}{% endfor %})",
       R"({"tree": [{"v": "a", "c": [{"v": "b", "c": []}]}, {"v": "c", "c": []}]})",
       R"(a1[b2[]2]1c1[]1)"},
      // namespaces set from a nested loop and a macro
      {R"({% set ns = namespace(n=0) %}{% macro add() %}{% set ns.n = ns.n + 10 %}{% endmacro %}{% for i in [1, 2] %}{% for j in [1] %}{% set ns.n = ns.n + i %}{% endfor %}{{ add() }}{% endfor %}{{ ns.n }})",
       R"({})",
       R"(23)"},
      // a block's sets stay inside it; a set block and a filter block have frames of their own
      {R"({% set x = 1 %}{% block b %}{% set x = 2 %}{{ x }}{% endblock %}{{ x }}|{% set t %}{% set x = 3 %}{{ x }}{% endset %}{{ t }}{{ x }}|{% filter upper %}{% set x = 'f' %}{{ x }}{% endfilter %}{{ x }})",
       R"({})",
       R"(21|31|F1)"},
      // with: values read the outer frame, targets and sets stay inside
      {R"({% set a = 1 %}{% with a = a + 1, b = a %}{% set c = a + b %}{{ a }}{{ b }}{{ c }}{% endwith %}{{ a }}{{ b }}{{ c }})",
       R"({"b": "B", "c": "C"})",
       R"(2131BC)"},
      // tuple targets in loops and sets
      {R"({% for k, v in [('a', 1), ('b', 2)] %}{% set v, k = k, v %}{{ k }}{{ v }}{% endfor %}{{ k }})",
       R"({"k": "K"})",
       R"(1a2bK)"},
      // a top-level set shadows the caller's variable and a global
      {R"({{ messages|length }}{% set messages = [1] %}{{ messages|length }}{% set range = 'r' %}{{ range }})",
       R"({"messages": [1, 2, 3]})",
       R"(31r)"},
  };
  jinja::Environment env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    jinja::Template tpl = env.from_string(c.source);
    jinja::Json variables = jinja::Json::parse(c.variables);
    EXPECT_EQ(tpl.render(variables), c.expected);
    // From converted values as well, and a second render of the same template.
    std::vector<std::pair<std::string, jinja::Value>> values;
    for (auto it = variables.begin(); it != variables.end(); ++it)
      values.emplace_back(it.key(), jinja::Value::from_json(it.value()));
    EXPECT_EQ(tpl.render(values), c.expected);
  }
}

// Integer arithmetic and comparisons, text equality, the truth and `is defined` of dict
// keys and namespace attributes set again have paths of their own in the evaluator; the
// expected outputs are Jinja2's.
TEST(JinjaScoping, OperatorsDecidedInPlaceAgreeWithJinja2) {
  jinja::Environment env;
  const char* source =
      "{{ -7 % 3 }} {{ 7 % -3 }} {{ -7 % -3 }} {{ 0 % 5 }} {{ (-9223372036854775807 - 1) % 3 }} {{ 5 % -1 }} "
      "{{ 3 < 4 }}{{ 4 <= 4 }}{{ 5 > 6 }}{{ 6 >= 7 }}{{ 1 != 1 }}{{ 2 == 2 }} {{ 9223372036854775807 + 1 }} "
      "{{ 3 * -4 }} {{ -9223372036854775807 - 2 }} {{ 4294967296 * 4294967296 }} {{ 1 + true }} {{ 'a' == 'a' }}"
      "{{ 'a' != 'a'|safe }} {{ d.k is defined }}{{ d.j is defined }}{{ d.j is undefined }}{{ d.items is defined }}"
      "{% if d.j %}x{% endif %}{% if d.k %}y{% endif %}";
  EXPECT_EQ(env.from_string(source).render(jinja::Json{{"d", {{"k", 1}}}}),
            "2 -2 -1 0 1 0 TrueTrueFalseFalseFalseTrue 9223372036854775808 -12 -9223372036854775809 "
            "18446744073709551616 2 TrueFalse TrueFalseTrueTruey");
  const char* items =
      "{{ d['k'] is defined }}{{ d['j'] is defined }}{{ d['j'] is undefined }}{{ d['items'] is defined }}"
      "{{ d[1] is defined }}{% if d['j'] %}x{% endif %}{% if not d['j'] %}n{% endif %}{% if d['items'] %}m{% endif %}"
      "{% if d['k'] %}y{% endif %}|{% set ns = namespace(a=1) %}{% for i in range(3) %}{% set ns.a = ns.a * 2 %}"
      "{% set ns.b = i %}{% endfor %}{{ ns.a }}{{ ns.b }}";
  EXPECT_EQ(env.from_string(items).render(jinja::Json{{"d", {{"k", 1}}}}), "TrueFalseTrueTrueFalsenmy|82");
}

}  // namespace
