#pragma once
// A Jinja-compatible template engine with a sandbox.
//
//   jinja::Environment env({.trim_blocks = true, .lstrip_blocks = true});
//   jinja::Template tpl = env.from_string("{% for m in messages %}{{ m.role }}: {{ m.content }}\n{% endfor %}");
//   std::string text = tpl.render(Json{{"messages", conversation}});
//
// Parse once, render many: a Template is immutable after `from_string` and may be rendered
// from several threads at once. The Environment must outlive its templates, and its
// tables (filters, tests, globals) must not change while templates of it render.
//
// Every environment is sandboxed: attributes starting with an underscore are refused,
// `range` is capped, and each render runs within a step budget, an output-size budget, a
// budget of memory for the values it builds and a bound on how deep it recurses.
// `immutable` also refuses the methods that change lists and dicts in place.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jinja/error.hpp"
#include "jinja/value.hpp"

namespace jinja {

namespace ast {
struct TemplateNode;
}

struct EnvironmentOptions {
  std::string block_start_string = "{%";
  std::string block_end_string = "%}";
  std::string variable_start_string = "{{";
  std::string variable_end_string = "}}";
  std::string comment_start_string = "{#";
  std::string comment_end_string = "#}";
  std::string line_statement_prefix;  // empty: no line statements
  std::string line_comment_prefix;    // empty: no line comments
  bool trim_blocks = false;
  bool lstrip_blocks = false;
  bool keep_trailing_newline = false;
  bool autoescape = false;
  std::string newline_sequence = "\n";
  // Refuse the methods that change lists and dicts in place.
  bool immutable = false;
  // Largest `range` a template may build.
  std::int64_t max_range = 100000;
  // Evaluation steps (expressions, statements, loop iterations) one render may take.
  std::uint64_t max_steps = 20'000'000;
  // Bytes of output one render (including captured blocks) may produce.
  std::size_t max_output_bytes = 64u << 20;
  // Bytes of values one render may build: every string, list and dict it makes, counted
  // as it makes them (what it frees is not given back). Whatever builds a value of a size
  // the template chooses (a repeat, a padding width, a join) is checked before it
  // allocates, so `'ab' * 2**40` fails at once instead of exhausting memory.
  std::size_t max_memory_bytes = 256u << 20;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class T>
using StringMap = std::unordered_map<std::string, T, StringHash, std::equal_to<>>;

using FilterFunction = std::function<Value(Runtime&, const Value&, Args&)>;
using TestFunction = std::function<bool(Runtime&, const Value&, Args&)>;

class Environment;

// A parsed template, ready to render.
class Template {
 public:
  Template(const Environment* env, std::shared_ptr<const ast::TemplateNode> root)
      : env_(env), root_(std::move(root)), size_hint_(std::make_shared<std::atomic<std::size_t>>(0)) {}
  // `variables` is a JSON object of the template's variables.
  std::string render(const Json& variables = Json::object()) const;
  std::string render(const std::vector<std::pair<std::string, Value>>& variables) const;
  const ast::TemplateNode& root() const { return *root_; }
  const Environment& environment() const { return *env_; }

 private:
  const Environment* env_;
  std::shared_ptr<const ast::TemplateNode> root_;
  // Size of the last output, so the next render reserves its buffer once.
  std::shared_ptr<std::atomic<std::size_t>> size_hint_;
};

class Environment {
 public:
  explicit Environment(EnvironmentOptions options = {});

  // Parses and checks a template (unknown filters and tests are refused here).
  Template from_string(std::string_view source) const;
  // Parses only: the syntax tree that `find_undeclared_variables` reads.
  std::shared_ptr<const ast::TemplateNode> parse(std::string_view source) const;

  EnvironmentOptions options;
  StringMap<FilterFunction> filters;
  StringMap<TestFunction> tests;
  StringMap<Value> globals;
};

// The names a template reads from its context: every name not set, bound by a loop or a
// macro, or provided as a global of the environment before it is read.
std::set<std::string> find_undeclared_variables(const Environment& env, const ast::TemplateNode& root);
std::set<std::string> find_undeclared_variables(const Environment& env, std::string_view source);

// Settings of the environment that chat templates of open-weight models expect.
struct ChatTemplateOptions {
  // Clock read by `strftime_now` (UTC); defaults to the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// An immutable sandbox with `trim_blocks` and `lstrip_blocks`, `raise_exception` and
// `strftime_now` globals, and a `tojson` that keeps non-ASCII text and takes `indent`,
// `separators`, `sort_keys` and `ensure_ascii`.
std::unique_ptr<Environment> make_chat_template_environment(ChatTemplateOptions options = {});

// The host's built-in functions that a restricted environment offers as its only
// globals: range (capped as the sandbox caps it), len, enumerate, zip, max, min, sum,
// abs and round, with the host's semantics.
//
//   env.globals.clear();
//   for (auto& [name, fn] : jinja::host_functions()) env.globals[name] = fn;
StringMap<Value> host_functions();

// What filters, tests and functions need from the render they run in.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual const Environment& environment() const = 0;
  // Attribute then item lookup, under the sandbox's rules.
  virtual Value getattr(const Value& obj, std::string_view name) = 0;
  // Item then attribute lookup.
  virtual Value getitem(const Value& obj, const Value& key) = 0;
  virtual Value call(const Value& callee, Args& args) = 0;
  virtual Value apply_filter(std::string_view name, const Value& subject, Args& args) = 0;
  virtual bool apply_test(std::string_view name, const Value& subject, Args& args) = 0;
  // Counts one step against the budget.
  virtual void step() = 0;
  virtual bool autoescape() const = 0;
  // An Undefined for a missing attribute or item of `obj`, with Jinja2's message.
  virtual Value missing(const Value& obj, const Value& name) = 0;
};

}  // namespace jinja
