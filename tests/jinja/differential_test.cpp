// Compares our renders with Jinja2's on the committed fixtures.

#include <gtest/gtest.h>

#include "jinja/fixtures.hpp"

namespace {

using jinja_test::Json;

// Absent keys keep the `EnvironmentOptions` defaults. Only the env value "immutable" is
// interpreted here; "chat" and "restricted" are handled by the caller.
jinja::EnvironmentOptions options_from(const Json& o) {
  jinja::EnvironmentOptions options;
  auto text = [&](const char* key, std::string& field) {
    if (o.contains(key)) field = o[key].get<std::string>();
  };
  auto flag = [&](const char* key, bool& field) {
    if (o.contains(key)) field = o[key].get<bool>();
  };
  flag("trim_blocks", options.trim_blocks);
  flag("lstrip_blocks", options.lstrip_blocks);
  flag("keep_trailing_newline", options.keep_trailing_newline);
  flag("autoescape", options.autoescape);
  text("block_start_string", options.block_start_string);
  text("block_end_string", options.block_end_string);
  text("variable_start_string", options.variable_start_string);
  text("variable_end_string", options.variable_end_string);
  text("comment_start_string", options.comment_start_string);
  text("comment_end_string", options.comment_end_string);
  text("newline_sequence", options.newline_sequence);
  text("line_statement_prefix", options.line_statement_prefix);
  text("line_comment_prefix", options.line_comment_prefix);
  options.immutable = o.value("env", "") == "immutable";
  return options;
}

// The case's recorded output, or its recorded error (and message, unless the case marks it
// loose).
void expect_recorded_outcome(const Json& c, const jinja_test::Outcome& got) {
  // A case records either an output or an error. An output case also requires that no error was
  // raised.
  if (c.contains("output")) {
    EXPECT_EQ(got.error, "") << got.message;
    EXPECT_EQ(got.output, c["output"].get<std::string>());
  } else {
    EXPECT_EQ(got.error, c["error"].get<std::string>()) << "output: " << got.output;
    // `loose_message` defaults to false, so the message is compared unless the case opts out.
    if (!c.value("loose_message", false)) {
      EXPECT_EQ(got.message, c["message"].get<std::string>());
    }
  }
}

TEST(JinjaDifferential, LanguageMatchesJinja2) {
  Json cases = jinja_test::load_json("language.json");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>() + ": " + c["template"].get<std::string>());
    std::string kind = c["options"].value("env", "");
    // Chat cases use the chat-template environment with the fixed fixture clock, so date-dependent
    // output matches the recorded one.
    std::unique_ptr<jinja::Environment> env = kind == "chat"
                                                  ? jinja::make_chat_template_environment({.clock = jinja_test::fixture_now})
                                                  : std::make_unique<jinja::Environment>(options_from(c["options"]));
    // The restricted edits happen after construction but before `from_string`, so the template is
    // compiled with single-brace variable delimiters.
    if (kind == "restricted") {
      // Single-brace variables, six filters removed, the host's built-ins as the only globals.
      env->options.variable_start_string = "{";
      env->options.variable_end_string = "}";
      for (const char* name : {"attr", "escape", "forceescape", "safe", "tojson", "xmlattr"}) env->filters.erase(name);
      // Replaces the globals wholesale, dropping every default global.
      env->globals = jinja::host_functions();
    }
    // `capture` turns a `TemplateError` into its class name and message. Any other exception
    // escapes and fails the test.
    auto got = jinja_test::capture([&] { return env->from_string(c["template"].get<std::string>()).render(c["vars"]); });
    expect_recorded_outcome(c, got);
  }
}

// An immutable environment reads the caller's JSON in place instead of converting it: every
// case with variables gives the same output or error there, save the methods that change
// containers, which that environment refuses.
TEST(JinjaDifferential, LanguageMatchesJinja2WithVariablesReadInPlace) {
  Json cases = jinja_test::load_json("language.json");
  int compared = 0;
  for (const auto& c : cases) {
    // Skips cases without variables, since there is nothing to read in place, and cases with any
    // env kind, since those configure their own environment.
    if (c["vars"].empty() || !c["options"].value("env", "").empty()) continue;
    SCOPED_TRACE(c["name"].get<std::string>() + ": " + c["template"].get<std::string>());
    jinja::EnvironmentOptions options = options_from(c["options"]);
    options.immutable = true;
    jinja::Environment env(options);
    auto got = jinja_test::capture([&] { return env.from_string(c["template"].get<std::string>()).render(c["vars"]); });
    // Only refusals whose message says "is unsafe" are skipped; every other outcome must match the
    // recording.
    if (got.error == "SecurityError" && got.message.find("is unsafe") != std::string::npos) continue;
    ++compared;
    expect_recorded_outcome(c, got);
  }
  // Guards against the skips quietly excluding most of the suite.
  EXPECT_GT(compared, 200);
}

TEST(JinjaDifferential, ChatTemplatesMatchJinja2) {
  Json fixture = jinja_test::load_json("chat.json");
  auto env = jinja::make_chat_template_environment({.clock = jinja_test::fixture_now});
  std::map<std::string, std::unique_ptr<jinja::Template>> compiled;
  for (const auto& c : fixture["cases"]) {
    std::string name = c["template"].get<std::string>();
    SCOPED_TRACE(name + " / " + c["conversation"].get<std::string>() +
                 (c["add_generation_prompt"].get<bool>() ? " + generation prompt" : ""));
    // `operator[]` inserts an empty pointer on a name's first use, so each template file is
    // compiled once and shared by its later cases.
    auto& tpl = compiled[name];
    if (!tpl) {
      tpl = std::make_unique<jinja::Template>(
          env->from_string(jinja_test::read_file(jinja_test::data_path("chat-templates/" + name))));
    }
    const Json& conversation = fixture["conversations"][c["conversation"].get<std::string>()];
    // `documents` is always null, and `tools` is a null `Json` when the conversation has none.
    Json vars = {{"messages", conversation["messages"]},
                 {"tools", conversation.value("tools", Json())},
                 {"documents", nullptr},
                 {"add_generation_prompt", c["add_generation_prompt"]}};
    // Special tokens are added last, overwriting any variable of the same name.
    for (const auto& [k, v] : fixture["special_tokens"].items()) vars[k] = v;
    auto got = jinja_test::capture([&] { return tpl->render(vars); });
    if (c.contains("output")) {
      EXPECT_EQ(got.error, "") << got.message;
      EXPECT_EQ(got.output, c["output"].get<std::string>());
    } else {
      // Unlike `expect_recorded_outcome`, this has no `loose_message` escape, so error messages
      // are always compared exactly.
      EXPECT_EQ(got.error, c["error"].get<std::string>());
      EXPECT_EQ(got.message, c["message"].get<std::string>());
    }
  }
}

TEST(JinjaDifferential, UndeclaredVariablesMatchJinja2) {
  Json cases = jinja_test::load_json("undeclared.json");
  jinja::Environment env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c["template"].get<std::string>());
    std::set<std::string> expected;
    for (const auto& n : c["names"]) expected.insert(n.get<std::string>());
    // Comparing sets makes the check ignore order and collapse repeated names.
    EXPECT_EQ(jinja::find_undeclared_variables(env, c["template"].get<std::string>()), expected);
  }
}

}  // namespace
