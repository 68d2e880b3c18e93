// Lists, dicts and namespaces are shared by reference, so a template can make one hold
// itself. What a render made must be freed when it ends, cycles included, while what the
// caller handed in keeps everything the template put into it.

#include <gtest/gtest.h>

#include "jinja/fixtures.hpp"

namespace {

// Counts its live instances: a render that frees what it made leaves none behind.
class Probe : public jinja::Object {
 public:
  static inline int alive = 0;
  Probe() { ++alive; }
  ~Probe() override { --alive; }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  std::string type_name() const override { return "Probe"; }
};

jinja::Value make_probe(jinja::Runtime&, jinja::Args&) { return jinja::Value::object(std::make_shared<Probe>()); }

TEST(JinjaCycles, WhatARenderMadeIsFreedWhenItEndsCyclesIncluded) {
  jinja::Environment env;
  env.globals["probe"] = jinja::Value::function("probe", make_probe);
  for (const char* source : {
           "{% set l = [probe()] %}{% set _ = l.append(l) %}{{ l|length }}",
           "{% set d = {'p': probe()} %}{% set _ = d.update({'me': d}) %}",
           "{% set l = [probe()] %}{% set d = {'l': l} %}{% set _ = l.append(d) %}",
           "{% set ns = namespace(p=probe()) %}{% set ns.me = ns %}",
           "{% set ns = namespace(p=probe()) %}{% set ns.all = [ns] %}",
           // A bound method holds the list it belongs to.
           "{% set l = [probe()] %}{% set _ = l.append(l.append) %}",
           // A loop holds the frame around it, which holds the list.
           "{% set l = [probe()] %}{% for x in [1] %}{% set _ = l.append(loop) %}{% endfor %}",
           // A macro holds the frame it was defined in.
           "{% set l = [probe()] %}{% macro m() %}{{ l }}{% endmacro %}{% set _ = l.append(m) %}",
           // The render fails after making the cycle.
           "{% set l = [probe()] %}{% set _ = l.append(l) %}{{ l.nothing() }}",
           // A cycle through a value nested thousands of levels deep.
           "{% set ns = namespace(l=[]) %}{% for i in range(5000) %}{% set ns.l = [ns.l, probe()] %}{% endfor %}"
           "{% set _ = ns.l.append(ns.l) %}",
       }) {
    SCOPED_TRACE(source);
    auto got = jinja_test::capture([&] { return env.from_string(source).render(); });
    EXPECT_NE(got.error, "BudgetExceededError");
    EXPECT_EQ(Probe::alive, 0);
  }
}

TEST(JinjaCycles, WhatTheCallerHandedInKeepsWhatTheTemplatePutIntoIt) {
  jinja::Environment env;
  env.globals["probe"] = jinja::Value::function("probe", make_probe);
  env.globals["shelf"] = jinja::Value::list();
  jinja::Value box = jinja::Value::list();
  const char* source =
      "{% set l = [probe(), {'k': [probe()]}] %}{% set _ = l.append(l) %}{% set _ = box.append(l) %}"
      "{% set _ = shelf.append({'p': probe()}) %}";
  env.from_string(source).render({{"box", box}});

  ASSERT_EQ(box.as_list().items.size(), 1u);
  jinja::Value kept = box.as_list().items[0];
  ASSERT_EQ(kept.as_list().items.size(), 3u);
  EXPECT_TRUE(kept.as_list().items[2].identical(kept));
  EXPECT_EQ(kept.as_list().items[1].repr(), "{'k': [<Probe object>]}");
  ASSERT_EQ(env.globals["shelf"].as_list().items.size(), 1u);
  EXPECT_EQ(env.globals["shelf"].as_list().items[0].repr(), "{'p': <Probe object>}");
  EXPECT_EQ(Probe::alive, 3);

  // The cycle is the caller's now; breaking it frees everything.
  kept.as_list().items.clear();
  box.as_list().items.clear();
  env.globals["shelf"].as_list().items.clear();
  EXPECT_EQ(Probe::alive, 0);
}

}  // namespace
