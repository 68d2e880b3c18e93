// Walks the syntax tree of a template and writes its output.

#include <algorithm>
#include <array>
#include <optional>

#include "jinja/ast.hpp"
#include "jinja/budget.hpp"
#include "jinja/builtins.hpp"
#include "jinja/environment.hpp"
#include "jinja/ops.hpp"
#include "jinja/parser.hpp"
#include "jinja/text.hpp"

namespace jinja {
namespace {

using namespace ast;

struct Frame;
using FramePtr = std::shared_ptr<Frame>;

// The values one scope of the render binds, at the slots its names were given when the
// template was compiled (see NameResolver). A slot nothing was assigned to yet is unbound:
// reading the name goes on to the frames around it.
//
// The slots of a small frame (most loop bodies and macros) are kept inside it, so making
// a frame is one allocation.
struct Frame {
  struct Slot {
    Value value;
    bool bound = false;
  };
  static constexpr std::uint32_t kInlineSlots = 4;
  FramePtr parent;
  Slot* slots;
  std::uint32_t count;
  Slot inline_slots[kInlineSlots];
  std::unique_ptr<Slot[]> more_slots;

  Frame(FramePtr p, std::uint32_t n) : parent(std::move(p)), slots(inline_slots), count(n) {
    if (n > kInlineSlots) {
      more_slots = std::make_unique<Slot[]>(n);
      slots = more_slots.get();
    }
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  void set(std::uint32_t slot, Value value) {
    Slot& s = slots[slot];
    s.value = std::move(value);
    s.bound = true;
  }
  // Unbinds every slot, for a frame used again.
  void clear() { clear_except(count); }
  // Unbinds every slot but `kept`.
  void clear_except(std::uint32_t kept) {
    for (std::uint32_t i = 0; i < count; ++i) {
      Slot& s = slots[i];
      if (s.bound && i != kept) {
        s.value = Value();
        s.bound = false;
      }
    }
  }
};

bool body_references(const Body& body, std::string_view name);

bool expr_references(const Expr* e, std::string_view name) {
  if (e == nullptr) return false;
  if (e->type == ExprType::Name && e->name == name && !e->is_store) return true;
  for (const auto& item : e->items)
    if (expr_references(item.get(), name)) return true;
  for (const auto& [_, v] : e->kwargs)
    if (expr_references(v.get(), name)) return true;
  return expr_references(e->dyn_args.get(), name) || expr_references(e->dyn_kwargs.get(), name);
}

bool stmt_references(const Stmt& s, std::string_view name) {
  if (expr_references(s.expr.get(), name) || expr_references(s.target.get(), name) ||
      expr_references(s.filter.get(), name))
    return true;
  if (body_references(s.body, name) || body_references(s.else_body, name) || body_references(s.elifs, name)) return true;
  for (const auto& d : s.defaults)
    if (expr_references(d.get(), name)) return true;
  for (const auto& d : s.with_values)
    if (expr_references(d.get(), name)) return true;
  return false;
}

bool body_references(const Body& body, std::string_view name) {
  for (const auto& s : body)
    if (stmt_references(*s, name)) return true;
  return false;
}

class Renderer;

class Macro : public Object {
 public:
  // `autoescape`: whether escaping was on where the macro was defined, which its body keeps.
  Macro(const Stmt* def, FramePtr closure, std::string name, bool is_caller, bool autoescape)
      : def_(def), closure_(std::move(closure)), name_(std::move(name)), is_caller_(is_caller),
        autoescape_(autoescape) {
    catch_varargs_ = def_->reads_varargs;
    catch_kwargs_ = def_->reads_kwargs;
    uses_caller_ = def_->reads_caller;
  }
  std::string type_name() const override { return "Macro"; }
  std::string qualified_type_name() const override { return "jinja2.runtime.Macro"; }
  bool is_callable() const override { return true; }
  Value call(Runtime& rt, Args& args) override;
  Value get_attr(Runtime&, std::string_view name) override {
    if (name == "name") return Value(name_);
    if (name == "arguments") {
      std::vector<Value> a;
      for (const auto& p : def_->params) a.emplace_back(p);
      return Value::tuple(std::move(a));
    }
    if (name == "catch_kwargs") return Value(catch_kwargs_);
    if (name == "catch_varargs") return Value(catch_varargs_);
    if (name == "caller") return Value(uses_caller_);
    return Value();
  }
  std::string str() const override { return "<Macro '" + name_ + "'>"; }

  const Stmt* def_;
  FramePtr closure_;
  std::string name_;
  bool is_caller_;
  bool autoescape_;
  bool catch_varargs_ = false;
  bool catch_kwargs_ = false;
  bool uses_caller_ = false;
};

class Loop : public Object, public std::enable_shared_from_this<Loop> {
 public:
  std::string type_name() const override { return "LoopContext"; }
  std::string qualified_type_name() const override { return "jinja2.runtime.LoopContext"; }
  bool is_callable() const override { return true; }
  Value call(Runtime& rt, Args& args) override;
  Value get_attr(Runtime& rt, std::string_view name) override;
  std::string str() const override {
    return "<LoopContext " + std::to_string(index0 + 1) + "/" + std::to_string(size()) + ">";
  }

  std::size_t size() const { return json_items != nullptr ? json_items->size() : items.size(); }
  Value item(std::size_t i) const { return json_items != nullptr ? Value::json_item((*json_items)[i]) : items[i]; }

  // The items iterated: a list of the caller's JSON read in place is iterated where it is
  // (`json_items`), any other iterable as the values of `items`.
  std::vector<Value> items;
  const Json::array_t* json_items = nullptr;
  std::size_t index0 = 0;
  int depth0 = 0;
  Renderer* renderer = nullptr;
  const Stmt* stmt = nullptr;
  FramePtr frame;
  bool has_last_changed = false;
  Value last_changed;
};

class Renderer final : public Runtime {
 public:
  // The names in `vars` must outlive the render.
  Renderer(const Environment& env, std::vector<std::pair<std::string_view, Value>> vars)
      : env_(env), vars_(std::move(vars)), autoescape_(env.options.autoescape) {}

  // A macro holds the frame it was defined in, and that frame holds the macro: clear the
  // frames when the render ends so the pair is freed. (Cycles through lists, dicts and
  // namespaces are freed by the render's budget scope, which owns the containers.)
  ~Renderer() override {
    for (auto& frame : macro_frames_) frame->clear();
  }
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  std::string run(const TemplateNode& root, std::size_t reserve) {
    std::string out;
    out.reserve(reserve);
    out_ = &out;
    std::size_t names = root.context_names.size();
    if (names > context_inline_.size()) {
      context_more_.assign(names, nullptr);
      context_ = context_more_.data();
    }
    if (root.sites > sites_inline_.size()) {
      sites_more_.assign(root.sites, nullptr);
      sites_ = sites_more_.data();
    }
    context_names_ = &root.context_names;
    auto frame = std::make_shared<Frame>(nullptr, root.slots);
    render_body(root.body, frame);
    return out;
  }

  // ---- Runtime ----
  const Environment& environment() const override { return env_; }
  // The environment's setting, or that of the `{% autoescape %}` block being rendered.
  [[gnu::always_inline]] bool autoescape() const override { return autoescape_; }

  // Escaping set for a stretch of the render, and set back however it ends.
  class EscapingFor {
   public:
    EscapingFor(Renderer& renderer, bool on) : renderer_(renderer), saved_(renderer.autoescape_) {
      renderer.autoescape_ = on;
    }
    ~EscapingFor() { renderer_.autoescape_ = saved_; }
    EscapingFor(const EscapingFor&) = delete;
    EscapingFor& operator=(const EscapingFor&) = delete;

   private:
    Renderer& renderer_;
    bool saved_;
  };

  [[gnu::always_inline]] void step() override { budget::step(); }

  Value missing(const Value& obj, const Value& name) override {
    if (name.is_string())
      return Value::undefined("'" + ops::object_type_repr(obj) + "' has no attribute '" + name.as_string() + "'");
    return Value::undefined(ops::object_type_repr(obj) + " has no element " + name.repr());
  }

  Value unsafe(const Value& obj, std::string_view name) {
    return Value::undefined("access to attribute '" + std::string(name) + "' of '" + obj.type_name() +
                                "' object is unsafe.",
                            true);
  }

  static bool is_dunder(std::string_view name) {
    return name.size() > 4 && name.substr(0, 2) == "__" && name.substr(name.size() - 2) == "__";
  }

  // An attribute that exists on the object itself (a method or a dunder), under the sandbox's
  // rules: a dunder the host's object has is refused; one it lacks is no attribute at all.
  std::optional<Value> real_attribute(const Value& obj, std::string_view name) {
    if (is_dunder(name)) {
      if (obj.has_dunder(name)) return unsafe(obj, name);
      return std::nullopt;
    }
    if (builtins::has_method(obj, name)) {
      if (env_.options.immutable && builtins::is_mutating_method(obj, name)) return unsafe(obj, name);
      return builtins::bound_method(obj, name);
    }
    // Groups made by `groupby` also answer to their field names, by attribute and by item
    // lookup alike (filters such as `map(attribute=...)` look items up first).
    if (obj.is_tuple() && obj.is_safe() && (name == "grouper" || name == "list"))
      return obj.as_list().items[name == "grouper" ? 0 : 1];
    return std::nullopt;
  }

  // The entry of a dict under `key`, or nullptr. A dict of the caller's JSON read in place
  // is searched where it is, without making it a dict of values: the value of the entry
  // found is made in `scratch`, which the caller keeps while it uses it.
  [[gnu::always_inline]] const Value* dict_find(const Value& dict, std::string_view key, Value& scratch) {
    return dict.is_json_view() ? json_dict_find(dict, key, scratch) : dict.as_dict().find(key);
  }

  static const Value* json_dict_find(const Value& dict, std::string_view key, Value& scratch) {
    for (const auto& [name, item] : dict.json().get_ref<const Json::object_t&>()) {
      if (text::same(name, key)) {
        scratch = Value::json_item(item);
        return &scratch;
      }
    }
    return nullptr;
  }

  const Value* dict_find(const Value& dict, const Value& key, Value& scratch) {
    if (dict.is_json_view() && key.is_string()) return json_dict_find(dict, key.as_string(), scratch);
    return dict.as_dict().find(key);
  }

  Value getattr(const Value& obj, std::string_view name) override {
    switch (obj.kind()) {
      case Value::Kind::Undefined: obj.fail_undefined();
      case Value::Kind::Object: {
        if (!name.empty() && name[0] == '_')
          return is_dunder(name) && obj.has_dunder(name) ? unsafe(obj, name) : missing(obj, Value(name));
        Value v = obj.as_object().get_attr(*this, name);
        if (v.is_undefined() && v.undefined_hint().empty()) return missing(obj, Value(name));
        return v;
      }
      case Value::Kind::Dict: {
        if (auto attr = real_attribute(obj, name)) return *attr;
        Value scratch;
        if (const Value* v = dict_find(obj, name, scratch)) return *v;
        return missing(obj, Value(name));
      }
      default: {
        if (auto attr = real_attribute(obj, name)) return *attr;
        return missing(obj, Value(name));
      }
    }
  }

  Value getitem(const Value& obj, const Value& key) override {
    switch (obj.kind()) {
      case Value::Kind::Undefined: obj.fail_undefined();
      case Value::Kind::Dict: {
        Value scratch;
        if (const Value* v = dict_find(obj, key, scratch)) return *v;
        break;
      }
      case Value::Kind::List:
      case Value::Kind::Tuple:
      case Value::Kind::String:
        if (key.is_int() || key.is_bool()) {
          if (auto v = ops::index(obj, key.as_int())) return *v;
          return missing(obj, key);
        }
        break;
      case Value::Kind::Object:
        if (key.is_string()) return getattr(obj, key.as_string());
        break;
      default: break;
    }
    if (key.is_string()) {
      if (auto attr = real_attribute(obj, key.as_string())) return *attr;
    }
    return missing(obj, key);
  }

  Value call(const Value& callee, Args& args) override {
    step();
    if (callee.is_object()) return callee.as_object().call(*this, args);
    if (callee.is_undefined()) callee.fail_undefined();
    throw TypeError("'" + callee.type_name() + "' object is not callable");
  }

  Value apply_filter(std::string_view name, const Value& subject, Args& args) override {
    return run_filter(name, subject, args, ".");
  }

  bool apply_test(std::string_view name, const Value& subject, Args& args) override {
    return run_test(name, subject, args, ".");
  }

  // A filter or test named in the template that compiling let through says "found.".
  Value run_filter(std::string_view name, const Value& subject, Args& args, const char* ending) {
    step();
    const FilterFunction* fn = filters_.find(env_.filters, name);
    if (fn == nullptr) throw TemplateRuntimeError("No filter named '" + std::string(name) + "'" + ending);
    return (*fn)(*this, subject, args);
  }

  bool run_test(std::string_view name, const Value& subject, Args& args, const char* ending) {
    step();
    const TestFunction* fn = find_test(name);
    if (fn == nullptr) throw TemplateRuntimeError("No test named '" + std::string(name) + "'" + ending);
    return (*fn)(*this, subject, args);
  }

  const TestFunction* find_test(std::string_view name) { return tests_.find(env_.tests, name); }

  // The filter or test a Filter or Test node of the template names, found once per render
  // and node (see Expr::site); nullptr when the environment has none of that name.
  const FilterFunction* filter_at(const Expr& e) {
    if (e.site == Expr::kNoSite) return filters_.find(env_.filters, e.name);
    const void*& found = sites_[e.site];
    if (found == nullptr) found = filters_.find(env_.filters, e.name);
    return static_cast<const FilterFunction*>(found);
  }
  const TestFunction* test_at(const Expr& e) {
    if (e.site == Expr::kNoSite) return find_test(e.name);
    const void*& found = sites_[e.site];
    if (found == nullptr) found = find_test(e.name);
    return static_cast<const TestFunction*>(found);
  }

  // run_filter and run_test of the filter or test a node names.
  Value run_filter_at(const Expr& e, const Value& subject, Args& args) {
    step();
    const FilterFunction* fn = filter_at(e);
    if (fn == nullptr) throw TemplateRuntimeError("No filter named '" + e.name + "' found.");
    return (*fn)(*this, subject, args);
  }
  bool run_test_at(const Expr& e, const Value& subject, Args& args) {
    step();
    const TestFunction* fn = test_at(e);
    if (fn == nullptr) throw TemplateRuntimeError("No test named '" + e.name + "' found.");
    return (*fn)(*this, subject, args);
  }

  // The filters or tests this render used last, so that a name used again (on every
  // iteration of a loop) is not hashed again. The names are the table's own keys.
  template <class Function>
  class RecentlyUsed {
   public:
    const Function* find(const StringMap<Function>& table, std::string_view name) {
      for (std::size_t i = 0; i < count_; ++i)
        if (text::same(entries_[i].first, name)) return entries_[i].second;
      auto it = table.find(name);
      if (it == table.end()) return nullptr;
      entries_[next_] = {it->first, &it->second};
      next_ = (next_ + 1) % entries_.size();
      count_ = std::max(count_, next_ == 0 ? entries_.size() : next_);
      return &it->second;
    }

   private:
    std::array<std::pair<std::string_view, const Function*>, 8> entries_{};
    std::size_t count_ = 0;
    std::size_t next_ = 0;
  };

  // ---- output ----
  [[gnu::always_inline]] void write(std::string_view s) {
    written_ += s.size();
    if (written_ > env_.options.max_output_bytes) output_budget_exceeded();
    out_->append(s);
  }

  void check_output_budget() const {
    if (written_ > env_.options.max_output_bytes) output_budget_exceeded();
  }

  [[noreturn, gnu::noinline, gnu::cold]] void output_budget_exceeded() const {
    throw BudgetExceededError("the template ran past its output budget of " +
                              std::to_string(env_.options.max_output_bytes) + " bytes");
  }

  void write_value(const Value& v) {
    if (v.is_string()) {
      if (autoescape() && !v.is_safe()) {
        write(ops::escape_html(v.as_string()));
      } else {
        write(v.as_string());
      }
      return;
    }
    if (v.is_undefined()) return;
    if (autoescape() && !v.is_safe()) {
      write(ops::escape_html(v.str()));
    } else {
      write(v.str());
    }
  }

  template <class F>
  std::string capture(F&& f) {
    std::string buffer;
    std::string* saved = out_;
    out_ = &buffer;
    try {
      f();
    } catch (...) {
      out_ = saved;
      throw;
    }
    out_ = saved;
    return buffer;
  }

  Value markup_if_autoescape(std::string s) {
    Value v(std::move(s));
    if (autoescape()) v.mark_safe();
    return v;
  }

  // ---- statements ----
  enum class Flow { Normal, Break, Continue };

  Flow render_body(const Body& body, const FramePtr& frame) {
    for (const auto& s : body) {
      Flow f = render_stmt(*s, frame);
      if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

  // The common statements are decided here; each kind's work is a function of its own, so
  // that this one, entered for every statement, stays small.
  Flow render_stmt(const Stmt& s, const FramePtr& frame) {
    budget::RecursionGuard guard;
    step();
    switch (s.type) {
      case StmtType::Output: write(s.text); return Flow::Normal;
      case StmtType::Print: render_print(*s.expr, frame); return Flow::Normal;
      case StmtType::If: return render_if(s, frame);
      case StmtType::Break: return Flow::Break;
      case StmtType::Continue: return Flow::Continue;
      default: return render_other(s, frame);
    }
  }

  [[gnu::noinline]] void render_print(const Expr& e, const FramePtr& frame) {
    if (is_chain(e) && !autoescape()) {
      // A chain of concatenations is written straight to the output, piece by piece.
      std::size_t start = out_->size();
      Value folded;
      if (concat_chain(e, frame, *out_, start, folded)) {
        written_ += out_->size() - start;
        check_output_budget();
      } else {
        write_value(folded);
      }
      return;
    }
    Value scratch;
    if (const Value* ref = eval_ref(e, frame, scratch)) {
      write_value(*ref);
      return;
    }
    write_value(eval(e, frame));
  }

  [[gnu::noinline]] Flow render_if(const Stmt& s, const FramePtr& frame) {
    if (truthy(*s.expr, frame)) return render_body(s.body, frame);
    for (const auto& e : s.elifs)
      if (truthy(*e->expr, frame)) return render_body(e->body, frame);
    return render_body(s.else_body, frame);
  }

  [[gnu::noinline]] Flow render_other(const Stmt& s, const FramePtr& frame) {
    switch (s.type) {
      case StmtType::Output:
      case StmtType::Print:
      case StmtType::If: break;  // decided in render_stmt
      case StmtType::For: render_for(s, frame, eval(*s.expr, frame), 0); return Flow::Normal;
      case StmtType::Set: assign(*s.target, eval(*s.expr, frame), frame); return Flow::Normal;
      case StmtType::SetBlock: {
        auto inner = std::make_shared<Frame>(frame, s.slots);
        Value v = markup_if_autoescape(capture([&] { render_body(s.body, inner); }));
        if (s.filter) v = eval_filter_chain(*s.filter, frame, v);
        assign(*s.target, std::move(v), frame);
        return Flow::Normal;
      }
      case StmtType::Macro:
        frame->set(s.name_slot, Value::object(std::make_shared<Macro>(&s, frame, s.text, false, autoescape_)));
        macro_frames_.push_back(frame);
        return Flow::Normal;
      case StmtType::CallBlock: {
        Value caller = Value::object(std::make_shared<Macro>(&s, frame, "caller", true, autoescape_));
        write_value(eval_call(*s.expr, frame, &caller));
        return Flow::Normal;
      }
      case StmtType::FilterBlock: {
        auto inner = std::make_shared<Frame>(frame, s.slots);
        Value v = markup_if_autoescape(capture([&] { render_body(s.body, inner); }));
        write_value(eval_filter_chain(*s.filter, frame, v));
        return Flow::Normal;
      }
      case StmtType::With: {
        auto inner = std::make_shared<Frame>(frame, s.slots);
        for (std::size_t i = 0; i < s.with_targets.size(); ++i)
          assign(*s.with_targets[i], eval(*s.with_values[i], frame), inner);
        return render_body(s.body, inner);
      }
      case StmtType::Break: return Flow::Break;
      case StmtType::Continue: return Flow::Continue;
      case StmtType::Scope: {
        auto inner = std::make_shared<Frame>(frame, s.slots);
        render_body(s.body, inner);
        return Flow::Normal;
      }
      case StmtType::Do: eval(*s.expr, frame); return Flow::Normal;
      case StmtType::AutoEscape: {
        EscapingFor escaping(*this, truthy(*s.expr, frame));
        auto inner = std::make_shared<Frame>(frame, s.slots);
        return render_body(s.body, inner);
      }
    }
    return Flow::Normal;
  }

  void render_for(const Stmt& s, const FramePtr& frame, const Value& iterable, int depth0) {
    if (iterable.is_json_view() && iterable.is_list() && !s.filter) {
      // Iterated where it is, without a copy of its items (the steps are those of one).
      const auto& array = iterable.json().get_ref<const Json::array_t&>();
      budget::step(1 + array.size() / 4);
      std::vector<Value> none;
      run_loop(s, frame, std::move(none), &array, depth0);
      return;
    }
    std::vector<Value> items = ops::iterate(iterable);
    if (s.filter) {
      std::vector<Value> kept;
      auto test_frame = std::make_shared<Frame>(frame, s.test_slots);
      for (auto& item : items) {
        step();
        assign(*s.target, item, test_frame);
        if (eval(*s.filter, test_frame).truthy()) kept.push_back(std::move(item));
      }
      items = std::move(kept);
    }
    run_loop(s, frame, std::move(items), nullptr, depth0);
  }

  // The iterations of a loop over `items`, or over `json_items` when not null.
  [[gnu::always_inline]] void run_loop(const Stmt& s, const FramePtr& frame, std::vector<Value>&& items,
                                       const Json::array_t* json_items, int depth0) {
    if (json_items != nullptr ? json_items->empty() : items.empty()) {
      auto else_frame = std::make_shared<Frame>(frame, s.else_slots);
      render_body(s.else_body, else_frame);
      return;
    }
    auto loop = std::make_shared<Loop>();
    loop->items = std::move(items);
    loop->json_items = json_items;
    loop->depth0 = depth0;
    loop->renderer = this;
    loop->stmt = &s;
    loop->frame = frame;
    Value loop_value = Value::object(loop);
    FramePtr iteration;
    std::size_t count = loop->size();
    for (std::size_t i = 0; i < count; ++i) {
      step();
      loop->index0 = i;
      // A frame that nothing captured (no macro defined in the body) can be reused; its
      // `loop` stays unless the body bound the name to something else.
      if (iteration && iteration.use_count() == 1) {
        iteration->clear_except(s.loop_slot);
        const Frame::Slot& kept = iteration->slots[s.loop_slot];
        if (!kept.bound || !kept.value.is_object() || &kept.value.as_object() != loop.get())
          iteration->set(s.loop_slot, loop_value);
      } else {
        iteration = std::make_shared<Frame>(frame, s.slots);
        iteration->set(s.loop_slot, loop_value);
      }
      if (s.target->type != ExprType::Name) {
        assign(*s.target, loop->item(i), iteration);
      } else if (json_items != nullptr) {
        iteration->set(s.target->slot, Value::json_item((*json_items)[i]));
      } else {
        iteration->set(s.target->slot, loop->items[i]);
      }
      Flow f = render_body(s.body, iteration);
      if (f == Flow::Break) break;
    }
  }

  void assign(const Expr& target, Value value, const FramePtr& frame) {
    switch (target.type) {
      case ExprType::Name: frame->set(target.slot, std::move(value)); return;
      case ExprType::Tuple: {
        if (!(value.is_sequence_kind() || value.is_string() || value.is_dict()))
          throw TypeError("cannot unpack non-iterable " + value.type_name() + " object");
        std::vector<Value> items = ops::iterate(value);
        if (items.size() < target.items.size())
          throw ValueError("not enough values to unpack (expected " + std::to_string(target.items.size()) + ", got " +
                           std::to_string(items.size()) + ")");
        if (items.size() > target.items.size())
          throw ValueError("too many values to unpack (expected " + std::to_string(target.items.size()) + ")");
        for (std::size_t i = 0; i < items.size(); ++i) assign(*target.items[i], std::move(items[i]), frame);
        return;
      }
      case ExprType::Getattr: {
        Value scratch;
        const Value* ns_ref = eval_ref(*target.items[0], frame, scratch);
        const Value& ns = ns_ref != nullptr ? *ns_ref : scratch;
        if (!builtins::is_namespace(ns))
          throw TemplateRuntimeError("cannot assign attribute on non-namespace object");
        ns.as_object().set_attr(target.name, std::move(value));
        return;
      }
      default: throw TemplateRuntimeError("cannot assign to this expression");
    }
  }

  // ---- expressions ----

  // The stored value an expression reads, without copying it, when it is a constant, a
  // name, or an item of a stored dict or list; nullptr otherwise. The pointer is valid
  // until the template runs anything else, so callers use it at once. An item of the
  // caller's JSON read in place is made in `scratch`, which the caller keeps meanwhile.
  [[gnu::always_inline]] const Value* eval_ref(const Expr& e, const FramePtr& frame, Value& scratch) {
    if (e.type == ExprType::Name) return name_ref(e, frame);
    if (e.type == ExprType::Const) return &e.value;
    if (e.entry_key != nullptr) return entry_ref(e, frame, scratch);
    return member_ref(e, frame, scratch);
  }

  // eval_ref of `d.name` or `d['name']` (see Expr::entry_key): an entry of a dict, found
  // without the general attribute and item reads.
  const Value* entry_ref(const Expr& e, const FramePtr& frame, Value& scratch) {
    // The dict may be made in `scratch` too: it is read before the entry replaces it.
    const Value* obj = eval_ref(*e.items[0], frame, scratch);
    if (obj == nullptr || !obj->is_dict()) return nullptr;
    step();
    return dict_find(*obj, std::string_view(*e.entry_key), scratch);
  }

  // eval_ref of an attribute or item read.
  const Value* member_ref(const Expr& e, const FramePtr& frame, Value& scratch) {
    switch (e.type) {
      case ExprType::Getattr: {
        // The object may be made in `scratch` too: it is read before the entry replaces it.
        const Value* obj = eval_ref(*e.items[0], frame, scratch);
        if (obj == nullptr || !obj->is_dict() || e.attr_on_dict_object) return nullptr;
        step();
        return dict_find(*obj, std::string_view(e.name), scratch);
      }
      case ExprType::Getitem: {
        if (e.items[1]->type == ExprType::Slice) return nullptr;
        const Value* obj = eval_ref(*e.items[0], frame, scratch);
        if (obj == nullptr) return nullptr;
        const Expr& key_expr = *e.items[1];
        if (key_expr.type == ExprType::Const) return item_ref(*obj, key_expr.value, scratch);
        if (key_expr.type == ExprType::Name) return item_ref(*obj, *name_ref(key_expr, frame), scratch);
        Value key_scratch;
        const Value* key = eval_ref(key_expr, frame, key_scratch);
        if (key == nullptr) return nullptr;
        return item_ref(*obj, *key, scratch);
      }
      default: return nullptr;
    }
  }

  // `obj[key]` when it is an entry of a dict or an item of a list or tuple (see eval_ref).
  const Value* item_ref(const Value& obj, const Value& key, Value& scratch) {
    if (obj.is_dict()) {
      step();
      if (key.is_string()) return dict_find(obj, std::string_view(key.as_string()), scratch);
      return dict_find(obj, key, scratch);
    }
    if (obj.is_sequence_kind() && key.is_int()) {
      if (obj.is_json_view()) {
        // A list of the caller's JSON read in place: the item is made from the JSON.
        const auto& array = obj.json().get_ref<const Json::array_t&>();
        auto n = static_cast<std::int64_t>(array.size());
        std::int64_t i = key.as_int() < 0 ? key.as_int() + n : key.as_int();
        if (i < 0 || i >= n) return nullptr;
        step();
        scratch = Value::json_item(array[static_cast<std::size_t>(i)]);
        return &scratch;
      }
      auto& items = obj.as_list().items;
      auto n = static_cast<std::int64_t>(items.size());
      std::int64_t i = key.as_int() < 0 ? key.as_int() + n : key.as_int();
      if (i < 0 || i >= n) return nullptr;
      step();
      return &items[static_cast<std::size_t>(i)];
    }
    return nullptr;
  }

  // The value a name stands for where it is read. The common cases inline: the name is
  // bound in the frame it is read in, or no frame may bind it and the render found it in
  // its context before.
  [[gnu::always_inline]] const Value* name_ref(const Expr& e, const FramePtr& frame) {
    if (e.scopes.empty()) {
      const Value* found = context_[e.context];
      if (found != nullptr && found != &unbound_) return found;
    } else if (e.scopes.front().hops == 0) {
      Frame::Slot& slot = frame->slots[e.scopes.front().slot];
      if (slot.bound) return &slot.value;
    }
    return find_name(e, frame);
  }

  [[gnu::noinline]] const Value* find_name(const Expr& e, const FramePtr& frame) {
    for (const SlotRef& ref : e.scopes) {
      Frame* f = frame.get();
      for (std::uint32_t i = 0; i < ref.hops; ++i) f = f->parent.get();
      Frame::Slot& slot = f->slots[ref.slot];
      if (slot.bound) return &slot.value;
    }
    const Value* found = context_[e.context];
    if (found == nullptr) found = context_[e.context] = find_in_context(e.context);
    // An unbound name reads as the undefined value the parser made for it.
    return found == &unbound_ ? &e.value : found;
  }

  // `d.key is defined` (or `undefined`) of a stored dict `d`, answered without building
  // the message of a missing key; nullopt for every other test.
  std::optional<bool> defined_key(const Expr& e, const FramePtr& frame) {
    const Expr& subject = *e.items[0];
    if (subject.type != ExprType::Getattr && subject.type != ExprType::Getitem) return std::nullopt;
    const TestFunction* fn = test_at(e);
    const builtins::DefinedTest* test = fn != nullptr ? builtins::as_defined_test(*fn) : nullptr;
    if (test == nullptr) return std::nullopt;
    Value scratch;
    std::optional<const Value*> v = dict_entry(subject, frame, scratch);
    if (!v) return std::nullopt;
    step();  // the test
    return (*v == nullptr || (*v)->is_undefined()) == test->negated;
  }

  // `d.key` or `d[key]` of a stored dict `d`, when reading it runs no template code and
  // finds either an entry of `d` (returned) or nothing, which reads as a plain Undefined
  // (nullptr). nullopt when the read must go the general way (a method or `__dunder__`,
  // anything not a stored dict). Counts the step of the read.
  std::optional<const Value*> dict_entry(const Expr& e, const FramePtr& frame, Value& scratch) {
    // The dict may be made in `scratch` too: it is read before the entry replaces it.
    if (e.type == ExprType::Getattr) {
      if (e.attr_on_dict_object) return std::nullopt;
      const Value* obj = eval_ref(*e.items[0], frame, scratch);
      if (obj == nullptr || !obj->is_dict()) return std::nullopt;
      step();
      return dict_find(*obj, std::string_view(e.name), scratch);
    }
    if (e.type != ExprType::Getitem || e.items[1]->type == ExprType::Slice) return std::nullopt;
    const Value* obj = eval_ref(*e.items[0], frame, scratch);
    if (obj == nullptr || !obj->is_dict()) return std::nullopt;
    const Expr& key_expr = *e.items[1];
    if (key_expr.type == ExprType::Const) return known_entry(*obj, key_expr.value, scratch);
    Value key_scratch;
    const Value* key = eval_ref(key_expr, frame, key_scratch);
    if (key == nullptr) return std::nullopt;
    return known_entry(*obj, *key, scratch);
  }

  // `dict[key]` for dict_entry.
  std::optional<const Value*> known_entry(const Value& dict, const Value& key, Value& scratch) {
    // A text key the dict lacks is then looked up as an attribute of the dict.
    if (key.is_string() && (is_dunder(key.as_string()) || builtins::has_method(dict, key.as_string())))
      return std::nullopt;
    step();
    return dict_find(dict, key, scratch);
  }

  bool truthy(const Expr& e, const FramePtr& frame) {
    switch (e.type) {
      case ExprType::And: return truthy(*e.items[0], frame) && truthy(*e.items[1], frame);
      case ExprType::Or: return truthy(*e.items[0], frame) || truthy(*e.items[1], frame);
      case ExprType::Not: return !truthy(*e.items[0], frame);
      case ExprType::Compare: return compare_chain(e, frame);
      case ExprType::Name: return name_ref(e, frame)->truthy();
      case ExprType::Getattr:
      case ExprType::Getitem: {
        // A key a stored dict lacks reads as Undefined, which is false: its message is not
        // needed.
        Value scratch;
        std::optional<const Value*> v = dict_entry(e, frame, scratch);
        if (!v) break;
        return *v != nullptr && (*v)->truthy();
      }
      default: break;
    }
    Value scratch;
    if (const Value* ref = eval_ref(e, frame, scratch)) return ref->truthy();
    return eval(e, frame).truthy();
  }

  // ops::compare, with the common cases decided in place: two texts compared for
  // equality, two 64-bit integers compared in any way. `code` is `op` decoded.
  static bool compare(Op code, const std::string& op, const Value& a, const Value& b) {
    if (a.is_string() && b.is_string()) {
      if (code == Op::Eq) return text::same(a.as_string(), b.as_string());
      if (code == Op::Ne) return !text::same(a.as_string(), b.as_string());
    } else if (a.is_int() && b.is_int()) {
      std::int64_t x = a.as_int();
      std::int64_t y = b.as_int();
      switch (code) {
        case Op::Eq: return x == y;
        case Op::Ne: return x != y;
        case Op::Lt: return x < y;
        case Op::Le: return x <= y;
        case Op::Gt: return x > y;
        case Op::Ge: return x >= y;
        default: break;
      }
    }
    return ops::compare(op, a, b);
  }

  bool compare_chain(const Expr& e, const FramePtr& frame) {
    step();
    // One comparison of two stored values (`message.role == 'user'`) reads both in place:
    // reading the right one runs no template code, so the left one stays valid.
    if (e.compare_ops.size() == 1) {
      Value left_scratch;
      if (const Value* left = eval_ref(*e.items[0], frame, left_scratch)) {
        Value right_scratch;
        if (const Value* right = eval_ref(*e.items[1], frame, right_scratch))
          return compare(e.compare_codes[0], e.compare_ops[0], *left, *right);
        Value left_copy = *left;
        return compare(e.compare_codes[0], e.compare_ops[0], left_copy, eval(*e.items[1], frame));
      }
    }
    Value left = eval(*e.items[0], frame);
    for (std::size_t i = 0; i < e.compare_ops.size(); ++i) {
      const Expr& right_expr = *e.items[i + 1];
      if (i + 1 == e.compare_ops.size()) {
        // The last operand is compared at once, so it may be read in place.
        Value scratch;
        if (const Value* ref = eval_ref(right_expr, frame, scratch))
          return compare(e.compare_codes[i], e.compare_ops[i], left, *ref);
      }
      Value right = eval(right_expr, frame);
      if (!compare(e.compare_codes[i], e.compare_ops[i], left, right)) return false;
      left = std::move(right);
    }
    return true;
  }

  // A name no frame binds: the caller's variable, else the global, else `&unbound_`. Found
  // once per render and name.
  [[gnu::noinline]] const Value* find_in_context(std::uint32_t index) {
    std::string_view name = (*context_names_)[index];
    for (const auto& [k, v] : vars_)
      if (text::same(k, name)) return &v;
    auto it = env_.globals.find(name);
    return it != env_.globals.end() ? &it->second : &unbound_;
  }

  Args eval_args(const Expr& e, std::size_t first, const FramePtr& frame) {
    Args args;
    if (e.items.size() <= first && e.kwargs.empty() && !e.dyn_args && !e.dyn_kwargs) return args;
    args.positional.reserve(e.items.size() - first);
    for (std::size_t i = first; i < e.items.size(); ++i) args.positional.push_back(eval(*e.items[i], frame));
    for (const auto& [k, v] : e.kwargs) args.keyword.emplace_back(k, eval(*v, frame));
    if (e.dyn_args) {
      Value extra = eval(*e.dyn_args, frame);
      for (auto& v : ops::iterate(extra)) args.positional.push_back(std::move(v));
    }
    if (e.dyn_kwargs) {
      Value extra = eval(*e.dyn_kwargs, frame);
      if (!extra.is_dict()) throw TypeError("argument after ** must be a mapping, not " + extra.type_name());
      for (const auto& [k, v] : extra.as_dict().entries) args.keyword.emplace_back(k.str(), v);
    }
    return args;
  }

  Value eval_call(const Expr& e, const FramePtr& frame, const Value* caller) {
    const Expr& callee_expr = *e.items[0];
    if (callee_expr.type == ExprType::Getattr && caller == nullptr) {
      // `text.strip()`, `messages.items()`: a method of a string, list or dict is called
      // without making its bound method; the steps are those of the read and the call.
      Value held;
      const Value* read;
      {
        budget::RecursionGuard guard;  // the level the attribute read takes in `eval`
        step();
        read = &operand(*callee_expr.items[0], frame, held);
      }
      const Value& obj = *read;
      const std::string& name = callee_expr.name;
      if ((obj.is_string() || obj.is_sequence_kind() || obj.is_dict()) && !is_dunder(name) &&
          builtins::has_method(obj, name) && !(env_.options.immutable && builtins::is_mutating_method(obj, name))) {
        Args args = eval_args(e, 1, frame);
        step();
        return builtins::call_method(*this, obj, name, args);
      }
      Value callee = read_attribute(obj, callee_expr);
      Args args = eval_args(e, 1, frame);
      return call(callee, args);
    }
    Value callee = eval(callee_expr, frame);
    Args args = eval_args(e, 1, frame);
    if (caller != nullptr) args.keyword.emplace_back("caller", *caller);
    return call(callee, args);
  }

  Value eval_filter_chain(const Expr& e, const FramePtr& frame, const Value& subject) {
    Value inner = e.items[0] ? eval_filter_chain(*e.items[0], frame, subject) : subject;
    Args args = eval_args(e, 1, frame);
    return run_filter_at(e, inner, args);
  }

  static bool is_chain(const Expr& e) {
    return e.type == ExprType::Binary && (e.op == Op::Add || e.op == Op::Concat);
  }

  // Evaluates a left-to-right chain of `+` and `~` (a `~` node holds every operand of its
  // run). While every step joins text, the text grows at the end of `buffer` (returns
  // true); from the first step that does not, the chain folds with the ordinary operators
  // into `folded` (returns false). Operands are evaluated in the same order, and fail at
  // the same step, as folding one by one would.
  bool concat_chain(const Expr& e, const FramePtr& frame, std::string& buffer, std::size_t start, Value& folded) {
    if (!is_chain(e)) {
      Value scratch;
      if (const Value* ref = eval_ref(e, frame, scratch); ref != nullptr && ref->is_string() && !ref->is_safe()) {
        append_text(buffer, ref->as_string());
        return true;
      }
      Value v = eval(e, frame);
      if (v.is_string() && !v.is_safe()) {
        append_text(buffer, v.as_string());
        return true;
      }
      folded = std::move(v);
      return false;
    }
    bool as_text = concat_chain(*e.items[0], frame, buffer, start, folded);
    char op = e.op == Op::Concat ? '~' : '+';
    for (std::size_t i = 1; i < e.items.size(); ++i) {
      step();
      const Expr& operand = *e.items[i];
      if (as_text) {
        Value scratch;
        if (const Value* ref = eval_ref(operand, frame, scratch); ref != nullptr && ref->is_string() && !ref->is_safe()) {
          append_text(buffer, ref->as_string());
          continue;
        }
      }
      Value next = eval(operand, frame);
      if (as_text) {
        if (op == '~' && !next.is_safe()) {
          append_text(buffer, next.is_string() ? next.as_string() : next.str());
          continue;
        }
        if (op == '+' && next.is_string() && !next.is_safe()) {
          append_text(buffer, next.as_string());
          continue;
        }
        folded = Value(buffer.substr(start));
        buffer.resize(start);
        as_text = false;
      }
      folded = op == '~' ? concat(folded, next) : ops::binary("+", folded, next);
    }
    return as_text;
  }

  void append_text(std::string& buffer, const std::string& piece) {
    // Short text cannot exhaust memory; long text is checked before it grows further.
    if (buffer.size() + piece.size() > 4096) budget::check(buffer.size() + piece.size());
    buffer += piece;
  }

  // `a ~ b`: text of both; under autoescape, once either side is safe, the other is escaped.
  Value concat(const Value& a, const Value& b) {
    if (autoescape() && (a.is_safe() || b.is_safe())) {
      auto part = [&](const Value& v) {
        if (v.is_undefined()) return std::string();
        return v.is_safe() ? v.str() : ops::escape_html(v.str());
      };
      Value r(part(a) + part(b));
      r.mark_safe();
      return r;
    }
    if (a.is_string() && b.is_string()) return Value(ops::joined_text(a.as_string(), b.as_string()));
    return Value(ops::joined_text(a.str(), b.str()));
  }

  // The value of an operand that is used before anything else of the template runs: a
  // name is read where it is stored (no statement can bind it again meanwhile); the entry
  // of a dict under a constant key is read in place and kept in `held` (the template may
  // change the dict meanwhile); anything else is evaluated into `held`.
  [[gnu::always_inline]] const Value& operand(const Expr& e, const FramePtr& frame, Value& held) {
    if (e.type == ExprType::Name) return *name_ref(e, frame);
    if (e.entry_key != nullptr) return entry_operand(e, frame, held);
    held = eval(e, frame);
    return held;
  }

  // operand() of `x.name` or `x['name']`.
  [[gnu::noinline]] const Value& entry_operand(const Expr& e, const FramePtr& frame, Value& held) {
    if (e.type == ExprType::Getattr && e.items[0]->type == ExprType::Name) {
      // As eval_getattr does it, with the object read where it is stored.
      const Value& obj = *name_ref(*e.items[0], frame);
      step();
      if (obj.is_dict()) {
        if (const Value* v = dict_find(obj, std::string_view(*e.entry_key), held)) {
          if (v != &held) held = *v;
          return held;
        }
      }
      held = read_attribute(obj, e);
      return held;
    }
    if (const Value* ref = entry_ref(e, frame, held)) {
      if (ref != &held) held = *ref;
      return held;
    }
    held = eval(e, frame);
    return held;
  }

  // Only dispatches, so that the function entered for every expression stays small: the
  // work of each kind is a function of its own.
  Value eval(const Expr& e, const FramePtr& frame) {
    budget::RecursionGuard guard;
    switch (e.type) {
      case ExprType::Const: return e.value;
      case ExprType::Name: return *name_ref(e, frame);
      case ExprType::Tuple:
      case ExprType::List:
      case ExprType::Dict: return eval_display(e, frame);
      case ExprType::Getattr: return eval_getattr(e, frame);
      case ExprType::Getitem: return eval_getitem(e, frame);
      case ExprType::Slice: throw TemplateRuntimeError("slice outside a subscript");
      case ExprType::Call: return eval_call(e, frame, nullptr);
      case ExprType::Filter: return eval_filter(e, frame);
      case ExprType::Test: return eval_test(e, frame);
      case ExprType::Not: return Value(!truthy(*e.items[0], frame));
      case ExprType::Neg:
      case ExprType::Pos: return eval_sign(e, frame);
      case ExprType::Binary: return eval_binary(e, frame);
      case ExprType::And:
      case ExprType::Or: return eval_logic(e, frame);
      case ExprType::Compare: return Value(compare_chain(e, frame));
      case ExprType::CondExpr: return eval_conditional(e, frame);
    }
    return Value();
  }

  // A tuple, list or dict written out.
  [[gnu::noinline]] Value eval_display(const Expr& e, const FramePtr& frame) {
    if (e.type == ExprType::Dict) {
      Value d = Value::dict();
      for (std::size_t i = 0; i + 1 < e.items.size(); i += 2)
        d.as_dict().set(eval(*e.items[i], frame), eval(*e.items[i + 1], frame));
      return d;
    }
    std::vector<Value> items;
    items.reserve(e.items.size());
    for (const auto& item : e.items) items.push_back(eval(*item, frame));
    return e.type == ExprType::Tuple ? Value::tuple(std::move(items)) : Value::list(std::move(items));
  }

  [[gnu::noinline]] Value eval_getattr(const Expr& e, const FramePtr& frame) {
    step();
    Value held;
    return read_attribute(operand(*e.items[0], frame, held), e);
  }

  [[gnu::noinline]] Value eval_getitem(const Expr& e, const FramePtr& frame) {
    step();
    Value held;
    const Value& obj = operand(*e.items[0], frame, held);
    const Expr& key = *e.items[1];
    if (key.type == ExprType::Slice) {
      if (obj.is_undefined()) obj.fail_undefined();
      auto part = [&](std::size_t i) { return key.items[i] ? eval(*key.items[i], frame) : Value::none(); };
      return ops::slice(obj, part(0), part(1), part(2));
    }
    return getitem(obj, eval(key, frame));
  }

  [[gnu::noinline]] Value eval_filter(const Expr& e, const FramePtr& frame) {
    Value held;
    const Value& subject = e.items[0] ? operand(*e.items[0], frame, held) : held;
    Args args = eval_args(e, 1, frame);
    return run_filter_at(e, subject, args);
  }

  [[gnu::noinline]] Value eval_test(const Expr& e, const FramePtr& frame) {
    if (e.items.size() == 1 && e.kwargs.empty() && !e.dyn_args && !e.dyn_kwargs) {
      if (std::optional<bool> known = defined_key(e, frame)) return Value(*known);
    }
    Value held;
    const Value& subject = operand(*e.items[0], frame, held);
    Args args = eval_args(e, 1, frame);
    return Value(run_test_at(e, subject, args));
  }

  [[gnu::noinline]] Value eval_sign(const Expr& e, const FramePtr& frame) {
    Value v = eval(*e.items[0], frame);
    return e.type == ExprType::Neg ? ops::negate(v) : ops::positive(v);
  }

  [[gnu::noinline]] Value eval_binary(const Expr& e, const FramePtr& frame) {
    step();
    if (is_chain(e) && !autoescape() && (e.items.size() > 2 || is_chain(*e.items[0]))) {
      std::string buffer;
      Value folded;
      if (concat_chain(e, frame, buffer, 0, folded)) return Value(std::move(buffer));
      return folded;
    }
    if (e.op == Op::Concat) {
      Value joined = eval(*e.items[0], frame);
      for (std::size_t i = 1; i < e.items.size(); ++i) joined = concat(joined, eval(*e.items[i], frame));
      return joined;
    }
    Value a = eval(*e.items[0], frame);
    Value b = eval(*e.items[1], frame);
    if (a.is_int() && b.is_int()) {
      // Integer `+`, `-` and `*` that stay within 64 bits; the rest as the host does it.
      std::int64_t r;
      if (e.op == Op::Add && !__builtin_add_overflow(a.as_int(), b.as_int(), &r)) return Value(r);
      if (e.op == Op::Sub && !__builtin_sub_overflow(a.as_int(), b.as_int(), &r)) return Value(r);
      if (e.op == Op::Mul && !__builtin_mul_overflow(a.as_int(), b.as_int(), &r)) return Value(r);
      // `%` takes the sign of the divisor, as the host's does (0 and -1 as the host does it).
      if (e.op == Op::Mod && b.as_int() != 0 && b.as_int() != -1) {
        r = a.as_int() % b.as_int();
        if (r != 0 && ((r < 0) != (b.as_int() < 0))) r += b.as_int();
        return Value(r);
      }
    }
    return ops::binary(e.name, a, b);
  }

  // `a and b`, `a or b`: the operand that decides, as it is.
  [[gnu::noinline]] Value eval_logic(const Expr& e, const FramePtr& frame) {
    Value a = eval(*e.items[0], frame);
    if (a.truthy() == (e.type == ExprType::Or)) return a;
    return eval(*e.items[1], frame);
  }

  [[gnu::noinline]] Value eval_conditional(const Expr& e, const FramePtr& frame) {
    if (eval(*e.items[0], frame).truthy()) return eval(*e.items[1], frame);
    if (e.items[2]) return eval(*e.items[2], frame);
    return Value::undefined("the inline if-expression on line " + std::to_string(e.line) +
                            " evaluated to false and no else section was defined.");
  }

  // `obj.name` for the Getattr node `e`, its step counted.
  Value read_attribute(const Value& obj, const Expr& e) {
    if (obj.is_dict() && !e.attr_on_dict_object) {
      Value scratch;
      if (const Value* v = dict_find(obj, std::string_view(e.name), scratch)) return *v;
      return missing(obj, Value(e.name));
    }
    return getattr(obj, e.name);
  }

  Value call_macro(Macro& m, Args& args) {
    budget::RecursionGuard guard;
    step();
    const Stmt& def = *m.def_;
    auto frame = std::make_shared<Frame>(m.closure_, def.slots);
    const auto& params = def.params;
    if (args.positional.size() > params.size() && !m.catch_varargs_)
      throw TypeError("macro '" + m.name_ + "' takes not more than " + std::to_string(params.size()) + " argument(s)");
    // Which parameters have a value: bits for the usual few, a vector past 64.
    std::uint64_t bound_bits = 0;
    std::vector<bool> bound_more(params.size() > 64 ? params.size() : 0, false);
    auto is_bound = [&](std::size_t i) { return i < 64 ? ((bound_bits >> i) & 1) != 0 : bound_more[i]; };
    auto mark_bound = [&](std::size_t i) {
      if (i < 64) {
        bound_bits |= std::uint64_t{1} << i;
      } else {
        bound_more[i] = true;
      }
    };
    for (std::size_t i = 0; i < params.size() && i < args.positional.size(); ++i) {
      frame->set(def.param_slots[i], args.positional[i]);
      mark_bound(i);
    }
    // `varargs`, `kwargs` and `caller` are made only for a body that reads them.
    Value kwargs = m.catch_kwargs_ ? Value::dict() : Value();
    Value caller;
    bool has_caller = false;
    for (auto& [k, v] : args.keyword) {
      auto it = std::find(params.begin(), params.end(), k);
      if (it != params.end()) {
        auto idx = static_cast<std::size_t>(it - params.begin());
        if (is_bound(idx)) throw TypeError("macro '" + m.name_ + "' got multiple values for argument '" + k + "'");
        frame->set(def.param_slots[idx], v);
        mark_bound(idx);
      } else if (k == "caller" && !m.is_caller_) {
        caller = v;
        has_caller = true;
      } else if (m.catch_kwargs_) {
        kwargs.as_dict().set(Value(k), v);
      } else {
        throw TypeError("macro '" + m.name_ + "' takes no keyword argument '" + k + "'");
      }
    }
    std::size_t first_default = params.size() - def.defaults.size();
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (is_bound(i)) continue;
      if (i >= first_default) {
        frame->set(def.param_slots[i], eval(*def.defaults[i - first_default], frame));
      } else {
        frame->set(def.param_slots[i], Value::undefined("parameter '" + params[i] + "' was not provided"));
      }
    }
    if (m.catch_varargs_) {
      std::vector<Value> varargs;
      for (std::size_t i = params.size(); i < args.positional.size(); ++i) varargs.push_back(args.positional[i]);
      frame->set(def.varargs_slot, Value::tuple(std::move(varargs)));
    }
    if (m.catch_kwargs_) frame->set(def.kwargs_slot, kwargs);
    if (!m.is_caller_ && m.uses_caller_) {
      frame->set(def.caller_slot, has_caller ? caller : Value::undefined("No caller defined"));
    }
    // The body escapes as where the macro was defined; what it returns is safe text when
    // escaping is on where it is called, as Jinja2 decides it.
    std::string out;
    {
      EscapingFor escaping(*this, m.autoescape_);
      out = capture([&] { render_body(def.body, frame); });
    }
    return markup_if_autoescape(std::move(out));
  }

  Value call_loop(Loop& loop, Args& args) {
    if (!loop.stmt->recursive)
      throw TypeError("The loop must have the 'recursive' marker to be called recursively.");
    if (args.positional.size() != 1) throw TypeError("loop() takes exactly one argument");
    budget::RecursionGuard guard;
    return markup_if_autoescape(
        capture([&] { render_for(*loop.stmt, loop.frame, args.positional[0], loop.depth0 + 1); }));
  }

 private:
  const Environment& env_;
  std::vector<std::pair<std::string_view, Value>> vars_;
  std::string* out_ = nullptr;
  std::vector<FramePtr> macro_frames_;
  // What each name the template reads from its context stands for in this render (null
  // until first read); see find_in_context.
  // (Kept inside the renderer for the usual few names, so a render allocates no table.)
  std::array<const Value*, 32> context_inline_{};
  std::vector<const Value*> context_more_;
  const Value** context_ = context_inline_.data();
  // The filter or test each Filter and Test node names, null until first used; see
  // filter_at. Kept inside the renderer for the usual few.
  std::array<const void*, 32> sites_inline_{};
  std::vector<const void*> sites_more_;
  const void** sites_ = sites_inline_.data();
  RecentlyUsed<FilterFunction> filters_;
  RecentlyUsed<TestFunction> tests_;
  const std::vector<std::string>* context_names_ = nullptr;
  const Value unbound_;
  bool autoescape_;
  std::size_t written_ = 0;
};

Value Macro::call(Runtime& rt, Args& args) { return static_cast<Renderer&>(rt).call_macro(*this, args); }

Value Loop::call(Runtime& rt, Args& args) { return static_cast<Renderer&>(rt).call_loop(*this, args); }

Value Loop::get_attr(Runtime&, std::string_view name) {
  auto n = static_cast<std::int64_t>(size());
  auto i = static_cast<std::int64_t>(index0);
  using text::same;
  if (same(name, "index")) return Value(i + 1);
  if (same(name, "index0")) return Value(i);
  if (same(name, "revindex")) return Value(n - i);
  if (same(name, "revindex0")) return Value(n - i - 1);
  if (same(name, "first")) return Value(i == 0);
  if (same(name, "last")) return Value(i == n - 1);
  if (same(name, "length")) return Value(n);
  if (same(name, "depth")) return Value(static_cast<std::int64_t>(depth0 + 1));
  if (same(name, "depth0")) return Value(static_cast<std::int64_t>(depth0));
  if (same(name, "previtem")) return i > 0 ? item(index0 - 1) : Value::undefined("there is no previous item");
  if (same(name, "nextitem")) return i + 1 < n ? item(index0 + 1) : Value::undefined("there is no next item");
  if (same(name, "cycle")) {
    std::size_t at = index0;
    return Value::function(
        "cycle",
        [at](Runtime&, Args& args) -> Value {
          if (args.positional.empty()) throw TypeError("no items for cycling given");
          return args.positional[at % args.positional.size()];
        },
        "method");
  }
  if (same(name, "changed")) {
    // The method holds the loop: a template may keep it after the loop has ended.
    auto self = shared_from_this();
    return Value::function(
        "changed",
        [self](Runtime&, Args& args) -> Value {
          Value current = Value::tuple(args.positional);
          if (self->has_last_changed && self->last_changed == current) return Value(false);
          self->has_last_changed = true;
          self->last_changed = current;
          return Value(true);
        },
        "method");
  }
  return Value();
}

// Checks filters and tests by name, as compiling does: an unknown one is an error unless
// it sits where the template may first test for it (an `if` body or an inline if).
void check_names(const Environment& env, const Expr* e, bool soft);
void check_body(const Environment& env, const Body& body, bool soft);

void check_names(const Environment& env, const Expr* e, bool soft) {
  if (e == nullptr) return;
  if (e->type == ExprType::CondExpr) soft = true;
  if (!soft) {
    if (e->type == ExprType::Filter && env.filters.find(e->name) == env.filters.end())
      throw TemplateAssertionError("No filter named '" + e->name + "'.", e->line);
    if (e->type == ExprType::Test && env.tests.find(e->name) == env.tests.end())
      throw TemplateAssertionError("No test named '" + e->name + "'.", e->line);
  }
  for (const auto& item : e->items) check_names(env, item.get(), soft);
  for (const auto& [_, v] : e->kwargs) check_names(env, v.get(), soft);
  check_names(env, e->dyn_args.get(), soft);
  check_names(env, e->dyn_kwargs.get(), soft);
}

void check_stmt(const Environment& env, const Stmt& s, bool soft) {
  switch (s.type) {
    case StmtType::If:
      check_names(env, s.expr.get(), true);
      check_body(env, s.body, true);
      for (const auto& e : s.elifs) check_stmt(env, *e, true);
      check_body(env, s.else_body, true);
      return;
    case StmtType::For:
      check_names(env, s.expr.get(), soft);
      check_names(env, s.filter.get(), false);
      check_body(env, s.body, false);
      check_body(env, s.else_body, false);
      return;
    case StmtType::Set:
    case StmtType::Print:
    case StmtType::Do:
      check_names(env, s.expr.get(), soft);
      return;
    case StmtType::SetBlock:
    case StmtType::FilterBlock:
      check_names(env, s.filter.get(), soft);
      check_body(env, s.body, false);
      return;
    case StmtType::CallBlock:
      check_names(env, s.expr.get(), soft);
      for (const auto& d : s.defaults) check_names(env, d.get(), false);
      check_body(env, s.body, false);
      return;
    case StmtType::Macro:
      for (const auto& d : s.defaults) check_names(env, d.get(), false);
      check_body(env, s.body, false);
      return;
    case StmtType::With:
      for (const auto& v : s.with_values) check_names(env, v.get(), soft);
      check_body(env, s.body, false);
      return;
    case StmtType::Scope: check_body(env, s.body, false); return;
    case StmtType::AutoEscape:
      check_names(env, s.expr.get(), soft);
      check_body(env, s.body, soft);
      return;
    default: return;
  }
}

void check_body(const Environment& env, const Body& body, bool soft) {
  for (const auto& s : body) check_stmt(env, *s, soft);
}

// Records which implicit names each macro and call-block body reads.
void annotate(Body& body) {
  for (auto& s : body) {
    if (s->type == StmtType::Macro || s->type == StmtType::CallBlock) {
      s->reads_varargs = body_references(s->body, "varargs");
      s->reads_kwargs = body_references(s->body, "kwargs");
      s->reads_caller = body_references(s->body, "caller");
    }
    annotate(s->body);
    annotate(s->else_body);
    annotate(s->elifs);
  }
}

// Resolves every name of the tree to the frames that may bind it. The frames of a render
// follow the syntax: the top level, each loop body (and the `if` test and the else body
// of a loop), each macro and call-block body, and the inner frames of `with`, blocks,
// `set` and `filter` blocks and `autoescape`. A frame's parent is the frame of the
// statement that opens it (for a macro, where it is defined), so the frames a name may be
// bound in are known when compiling; whether it is bound in one is known only when
// rendering, as an assignment may not run.
class NameResolver {
 public:
  explicit NameResolver(TemplateNode& root) : root_(root) {}

  void run() {
    Scope top{nullptr, {}};
    declare_body(top, root_.body);
    resolve_body(root_.body, top);
    root_.slots = static_cast<std::uint32_t>(top.names.size());
  }

 private:
  struct Scope {
    const Scope* parent;
    std::vector<std::string_view> names;

    std::uint32_t declare(std::string_view name) {
      for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<std::uint32_t>(i);
      names.push_back(name);
      return static_cast<std::uint32_t>(names.size() - 1);
    }
    std::optional<std::uint32_t> index(std::string_view name) const {
      for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<std::uint32_t>(i);
      return std::nullopt;
    }
  };

  static void declare_target(Scope& scope, const Expr& target) {
    if (target.type == ExprType::Name) scope.declare(target.name);
    if (target.type == ExprType::Tuple)
      for (const auto& item : target.items) declare_target(scope, *item);
  }

  // The names statements of `body` assign in the frame they run in (not in frames they open).
  static void declare_body(Scope& scope, const Body& body) {
    for (const auto& s : body) {
      switch (s->type) {
        case StmtType::Set:
        case StmtType::SetBlock: declare_target(scope, *s->target); break;
        case StmtType::Macro: scope.declare(s->text); break;
        case StmtType::If:
          declare_body(scope, s->body);
          declare_body(scope, s->elifs);
          declare_body(scope, s->else_body);
          break;
        default: break;
      }
    }
  }

  std::uint32_t context_index(std::string_view name) {
    auto& names = root_.context_names;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<std::uint32_t>(i);
    names.emplace_back(name);
    return static_cast<std::uint32_t>(names.size() - 1);
  }

  void resolve_expr(Expr* e, const Scope& scope) {
    if (e == nullptr) return;
    if (e->type == ExprType::Name && !e->is_store) {
      std::uint32_t hops = 0;
      for (const Scope* s = &scope; s != nullptr; s = s->parent, ++hops)
        if (auto slot = s->index(e->name)) e->scopes.push_back({hops, *slot});
      e->context = context_index(e->name);
      return;
    }
    if (e->type == ExprType::Filter || e->type == ExprType::Test) e->site = root_.sites++;
    if (e->type == ExprType::Getattr) {
      e->attr_on_dict_object = Renderer::is_dunder(e->name) || builtins::has_method(dict_, e->name);
      if (!e->attr_on_dict_object) e->entry_key = &e->name;
    }
    if (e->type == ExprType::Getitem && e->items[1]->type == ExprType::Const && e->items[1]->value.is_string())
      e->entry_key = &e->items[1]->value.as_string();
    for (auto& item : e->items) resolve_expr(item.get(), scope);
    for (auto& [_, v] : e->kwargs) resolve_expr(v.get(), scope);
    resolve_expr(e->dyn_args.get(), scope);
    resolve_expr(e->dyn_kwargs.get(), scope);
  }

  // A target assigned in the frame of `scope` (which declared its names).
  void resolve_target(Expr& target, const Scope& scope) {
    switch (target.type) {
      case ExprType::Name: target.slot = *scope.index(target.name); return;
      case ExprType::Tuple:
        for (auto& item : target.items) resolve_target(*item, scope);
        return;
      default: resolve_expr(&target, scope); return;  // a namespace attribute reads its name
    }
  }

  void resolve_body(Body& body, Scope& scope) {
    for (auto& s : body) resolve_stmt(*s, scope);
  }

  void resolve_callable(Stmt& s, const Scope& parent, bool is_caller) {
    Scope inner{&parent, {}};
    for (const auto& p : s.params) s.param_slots.push_back(inner.declare(p));
    s.varargs_slot = inner.declare("varargs");
    s.kwargs_slot = inner.declare("kwargs");
    if (!is_caller) s.caller_slot = inner.declare("caller");
    declare_body(inner, s.body);
    for (auto& d : s.defaults) resolve_expr(d.get(), inner);
    resolve_body(s.body, inner);
    s.slots = static_cast<std::uint32_t>(inner.names.size());
  }

  // The statements that open a frame of their own around `body`.
  void resolve_inner(Stmt& s, Body& body, const Scope& parent) {
    Scope inner{&parent, {}};
    declare_body(inner, body);
    resolve_body(body, inner);
    s.slots = static_cast<std::uint32_t>(inner.names.size());
  }

  void resolve_stmt(Stmt& s, Scope& scope) {
    switch (s.type) {
      case StmtType::Output:
      case StmtType::Break:
      case StmtType::Continue: return;
      case StmtType::Print:
      case StmtType::Do: resolve_expr(s.expr.get(), scope); return;
      case StmtType::If:
        resolve_expr(s.expr.get(), scope);
        resolve_body(s.body, scope);
        resolve_body(s.elifs, scope);
        resolve_body(s.else_body, scope);
        return;
      case StmtType::For: {
        resolve_expr(s.expr.get(), scope);
        // The target takes the same slots in the test's frame and in the body's.
        Scope test{&scope, {}};
        declare_target(test, *s.target);
        resolve_expr(s.filter.get(), test);
        s.test_slots = static_cast<std::uint32_t>(test.names.size());
        Scope iteration{&scope, {}};
        declare_target(iteration, *s.target);
        s.loop_slot = iteration.declare("loop");
        declare_body(iteration, s.body);
        resolve_target(*s.target, iteration);
        resolve_body(s.body, iteration);
        s.slots = static_cast<std::uint32_t>(iteration.names.size());
        Scope otherwise{&scope, {}};
        declare_body(otherwise, s.else_body);
        resolve_body(s.else_body, otherwise);
        s.else_slots = static_cast<std::uint32_t>(otherwise.names.size());
        return;
      }
      case StmtType::Set:
        resolve_expr(s.expr.get(), scope);
        resolve_target(*s.target, scope);
        return;
      case StmtType::SetBlock:
        resolve_inner(s, s.body, scope);
        resolve_expr(s.filter.get(), scope);
        resolve_target(*s.target, scope);
        return;
      case StmtType::Macro:
        s.name_slot = *scope.index(s.text);
        resolve_callable(s, scope, false);
        return;
      case StmtType::CallBlock:
        resolve_expr(s.expr.get(), scope);
        resolve_callable(s, scope, true);
        return;
      case StmtType::FilterBlock:
        resolve_expr(s.filter.get(), scope);
        resolve_inner(s, s.body, scope);
        return;
      case StmtType::With: {
        Scope inner{&scope, {}};
        for (auto& t : s.with_targets) declare_target(inner, *t);
        declare_body(inner, s.body);
        for (auto& v : s.with_values) resolve_expr(v.get(), scope);
        for (auto& t : s.with_targets) resolve_target(*t, inner);
        resolve_body(s.body, inner);
        s.slots = static_cast<std::uint32_t>(inner.names.size());
        return;
      }
      case StmtType::Scope: resolve_inner(s, s.body, scope); return;
      case StmtType::AutoEscape:
        resolve_expr(s.expr.get(), scope);
        resolve_inner(s, s.body, scope);
        return;
    }
  }

  TemplateNode& root_;
  const Value dict_ = Value::dict();
};

}  // namespace

Environment::Environment(EnvironmentOptions opts) : options(std::move(opts)) { builtins::install(*this); }

std::shared_ptr<const ast::TemplateNode> Environment::parse(std::string_view source) const {
  auto root = parse_template(source, options);
  NameResolver(*root).run();
  return root;
}

Template Environment::from_string(std::string_view source) const {
  auto root = parse_template(source, options);
  check_body(*this, root->body, false);
  annotate(root->body);
  NameResolver(*root).run();
  return Template(this, std::move(root));
}

std::string Template::render(const Json& variables) const {
  // Declared first, so it ends last: after the renderer and the variables are gone.
  budget::RenderScope scope(env_->options, env_->globals);
  std::vector<std::pair<std::string_view, Value>> vars;
  if (const auto* object = variables.get_ptr<const Json::object_t*>()) {
    vars.reserve(object->size());
    // The variables outlive the render, so their text can be read in place; only where
    // no template can store a value into a container that outlives the render (a
    // mutable global dict or list), which the immutable mode guarantees.
    bool in_place = env_->options.immutable;
    for (const auto& [name, value] : *object)
      vars.emplace_back(name, in_place ? Value::view_json(value) : Value::from_json(value));
  } else if (!variables.is_null()) {
    throw TypeError("template variables must be a JSON object");
  }
  scope.forgive();
  std::string out = Renderer(*env_, std::move(vars)).run(*root_, size_hint_->load(std::memory_order_relaxed));
  size_hint_->store(out.size() + out.size() / 8, std::memory_order_relaxed);
  return out;
}

std::string Template::render(const std::vector<std::pair<std::string, Value>>& variables) const {
  budget::RenderScope scope(env_->options, env_->globals);
  std::vector<std::pair<std::string_view, Value>> vars;
  vars.reserve(variables.size());
  scope.reserve_roots(variables.size());
  for (const auto& [name, value] : variables) {
    vars.emplace_back(name, value);
    scope.add_root(value);
  }
  std::string out = Renderer(*env_, std::move(vars)).run(*root_, size_hint_->load(std::memory_order_relaxed));
  size_hint_->store(out.size() + out.size() / 8, std::memory_order_relaxed);
  return out;
}

}  // namespace jinja
