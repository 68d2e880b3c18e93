// Undeclared-variable discovery: which names a template reads from its context.
//
// Mirrors how Jinja2 tracks symbols per frame: a name read in a frame before any store
// that reaches it is resolved from the context. A frame sees every name its enclosing
// frames store anywhere, while within one frame order matters. A name stored in only
// some branches of an `if` is resolved from the context after it.

#include <map>

#include "jinja/ast.hpp"
#include "jinja/environment.hpp"

namespace jinja {
namespace {

using namespace ast;

// How a frame obtains a name. Resolve reads it from the context and is the only kind reported.
// Undefined is a store with no earlier reference in the chain. Alias is a store of a name an
// enclosing frame already references. Parameter is a declared argument.
enum class Load { Resolve, Undefined, Alias, Parameter };

// One frame's view of its names. A name has at most one reference per frame, and the
// last branch merged decides how it is loaded.
struct Symbols {
  const Symbols* parent = nullptr;
  // One entry per name referenced in this frame. The first reference sets it, but parameters and
  // branch merges can overwrite it.
  std::map<std::string, Load> loads;
  std::set<std::string> stores;

  // True when this frame or any enclosing one has an entry for the name, of any kind.
  bool find_ref(const std::string& name) const {
    for (const Symbols* s = this; s != nullptr; s = s->parent)
      if (s->loads.count(name)) return true;
    return false;
  }
};

// Visits each frame's own statements first, queuing its inner frames. The inner frames are
// analyzed only afterwards, so they see every store of their parent wherever it falls.
class Tracker {
 public:
  explicit Tracker(const Environment& env) : env_(env) {}

  std::set<std::string> run(const TemplateNode& root) {
    Symbols sym;
    analyze_frame(root.body, sym, {});
    return undeclared_;
  }

 private:
  void load(Symbols& s, const std::string& name) {
    // In `{{ x }}{% set x = 1 %}` the read comes first, so x is Resolve. In `{% set x = 1 %}{{ x
    // }}` the store has already made an entry, so the read adds nothing.
    if (!s.find_ref(name)) s.loads[name] = Load::Resolve;
  }
  void store(Symbols& s, const std::string& name) {
    s.stores.insert(name);
    // An existing entry is kept, so a name read before it is stored stays Resolve.
    if (!s.loads.count(name)) s.loads[name] = s.parent && s.parent->find_ref(name) ? Load::Alias : Load::Undefined;
  }
  void declare_parameter(Symbols& s, const std::string& name) {
    s.stores.insert(name);
    s.loads[name] = Load::Parameter;
  }

  // Collects the names a frame resolves from the context.
  void enter(Symbols& s) {
    // Runs once a frame's statements are all visited and before its inner frames. Names among the
    // environment's globals are not reported.
    for (const auto& [name, how] : s.loads)
      if (how == Load::Resolve && env_.globals.find(name) == env_.globals.end()) undeclared_.insert(name);
  }

  struct Pending {
    const Stmt* stmt;
    int part;  // which nested frame of the statement
  };

  // Parameters come first so reads of them never resolve. Then come the statements, then the
  // report, then the inner frames with this frame as their parent.
  void analyze_frame(const Body& body, Symbols& sym, const std::vector<std::string>& params) {
    for (const auto& p : params) declare_parameter(sym, p);
    std::vector<Pending> nested;
    for (const auto& s : body) visit_stmt(*s, sym, nested);
    enter(sym);
    for (const auto& p : nested) analyze_nested(p, sym);
  }

  void analyze_nested(const Pending& p, const Symbols& parent) {
    const Stmt& s = *p.stmt;
    Symbols sym;
    sym.parent = &parent;
    switch (s.type) {
      case StmtType::For:
        if (p.part == 0) {
          // When the body reads `loop` or the loop is recursive, `loop` is declared as a
          // parameter, so it is not reported.
          if (s.recursive || body_reads_loop(s)) declare_parameter(sym, "loop");
          std::vector<Pending> nested;
          // The target is stored before the filter and body are visited, so both read the loop
          // variable from this frame.
          visit_expr(s.target.get(), sym);
          if (s.filter) visit_expr(s.filter.get(), sym);
          for (const auto& b : s.body) visit_stmt(*b, sym, nested);
          enter(sym);
          for (const auto& n : nested) analyze_nested(n, sym);
        } else {
          // The else body gets its own frame whose parent is the enclosing one, so the loop target
          // is not visible there.
          analyze_frame(s.else_body, sym, {});
        }
        return;
      case StmtType::Macro:
      case StmtType::CallBlock: {
        std::vector<Pending> nested;
        for (const auto& param : s.params) declare_parameter(sym, param);
        // These names are declared in every macro and call-block frame, so reading them is never
        // reported.
        for (const char* special : {"caller", "kwargs", "varargs"}) declare_parameter(sym, special);
        for (const auto& d : s.defaults) visit_expr(d.get(), sym);
        for (const auto& b : s.body) visit_stmt(*b, sym, nested);
        enter(sym);
        for (const auto& n : nested) analyze_nested(n, sym);
        return;
      }
      case StmtType::With: {
        std::vector<Pending> nested;
        // The values were read in the enclosing frame by visit_stmt; only the targets are stored
        // here, so `{% with x = x %}` reads the outer x.
        for (const auto& t : s.with_targets) visit_expr(t.get(), sym);
        for (const auto& b : s.body) visit_stmt(*b, sym, nested);
        enter(sym);
        for (const auto& n : nested) analyze_nested(n, sym);
        return;
      }
      // Set blocks, filter blocks, scopes and autoescape blocks each get a plain frame over their
      // body.
      default: analyze_frame(s.body, sym, {}); return;
    }
  }

  static bool expr_reads(const Expr* e, const std::string& name) {
    if (e == nullptr) return false;
    if (e->type == ExprType::Name && !e->is_store && e->name == name) return true;
    for (const auto& i : e->items)
      if (expr_reads(i.get(), name)) return true;
    for (const auto& [_, v] : e->kwargs)
      if (expr_reads(v.get(), name)) return true;
    return expr_reads(e->dyn_args.get(), name) || expr_reads(e->dyn_kwargs.get(), name);
  }

  // Does the loop body (not nested loops' own bodies) read `loop`?
  static bool body_reads_loop_in(const Body& body) {
    for (const auto& s : body) {
      if (expr_reads(s->expr.get(), "loop") || expr_reads(s->filter.get(), "loop") ||
          expr_reads(s->target.get(), "loop"))
        return true;
      for (const auto& v : s->with_values)
        if (expr_reads(v.get(), "loop")) return true;
      // A nested loop's expression, filter and target are checked above, but its bodies are
      // skipped because they have a `loop` of their own.
      if (s->type == StmtType::For) continue;
      if (body_reads_loop_in(s->body) || body_reads_loop_in(s->else_body) || body_reads_loop_in(s->elifs)) return true;
    }
    return false;
  }
  static bool body_reads_loop(const Stmt& s) { return body_reads_loop_in(s.body); }

  void visit_stmt(const Stmt& s, Symbols& sym, std::vector<Pending>& nested) {
    switch (s.type) {
      case StmtType::Output: return;
      case StmtType::Print:
      case StmtType::Do: visit_expr(s.expr.get(), sym); return;
      case StmtType::If: visit_if(s, sym, nested); return;
      case StmtType::For:
        visit_expr(s.expr.get(), sym);
        nested.push_back({&s, 0});
        nested.push_back({&s, 1});
        return;
      case StmtType::Set:
        // The value is visited before the target, so in `{% set x = x %}` with x unseen, the read
        // makes x Resolve and the store keeps it.
        visit_expr(s.expr.get(), sym);
        visit_expr(s.target.get(), sym);
        return;
      case StmtType::SetBlock:
        // The target is stored here before the body's frame is analyzed. The filter's arguments
        // are read in this frame.
        visit_expr(s.target.get(), sym);
        if (s.filter) visit_filter_args(s.filter.get(), sym);
        nested.push_back({&s, 0});
        return;
      case StmtType::Macro:
        store(sym, s.text);
        nested.push_back({&s, 0});
        return;
      case StmtType::CallBlock:
        visit_expr(s.expr.get(), sym);
        nested.push_back({&s, 0});
        return;
      case StmtType::FilterBlock:
        visit_filter_args(s.filter.get(), sym);
        nested.push_back({&s, 0});
        return;
      case StmtType::With:
        for (const auto& v : s.with_values) visit_expr(v.get(), sym);
        nested.push_back({&s, 0});
        return;
      case StmtType::Scope: nested.push_back({&s, 0}); return;
      case StmtType::AutoEscape:
        visit_expr(s.expr.get(), sym);
        nested.push_back({&s, 0});
        return;
      default: return;
    }
  }

  // The first item is followed as the next filter of the chain instead of being read. All other
  // arguments are read in this frame.
  void visit_filter_args(const Expr* f, Symbols& sym) {
    if (f == nullptr) return;
    visit_filter_args(f->items.empty() ? nullptr : f->items[0].get(), sym);
    for (std::size_t i = 1; i < f->items.size(); ++i) visit_expr(f->items[i].get(), sym);
    for (const auto& [_, v] : f->kwargs) visit_expr(v.get(), sym);
    visit_expr(f->dyn_args.get(), sym);
    visit_expr(f->dyn_kwargs.get(), sym);
  }

  // The body, the elifs together and the else body are each visited on their own copy of the
  // frame. Their inner frames all go to the shared queue.
  void visit_if(const Stmt& s, Symbols& sym, std::vector<Pending>& nested) {
    visit_expr(s.expr.get(), sym);
    auto branch = [&](auto&& fill) {
      // Each branch works on a copy, so a store in one branch is not seen by reads in another.
      Symbols b = sym;
      fill(b);
      return b;
    };
    Symbols body = branch([&](Symbols& b) {
      for (const auto& x : s.body) visit_stmt(*x, b, nested);
    });
    Symbols elifs = branch([&](Symbols& b) {
      for (const auto& x : s.elifs) visit_if(*x, b, nested);
    });
    Symbols els = branch([&](Symbols& b) {
      for (const auto& x : s.else_body) visit_stmt(*x, b, nested);
    });
    branch_update(sym, {&body, &elifs, &els});
  }

  void branch_update(Symbols& sym, const std::vector<const Symbols*>& branches) {
    // For each name, counts how many branches store it when the frame did not already store it.
    std::map<std::string, int> counts;
    for (const Symbols* b : branches)
      for (const auto& name : b->stores)
        if (!sym.stores.count(name)) ++counts[name];
    for (const Symbols* b : branches) {
      for (const auto& [k, v] : b->loads) sym.loads[k] = v;
      sym.stores.insert(b->stores.begin(), b->stores.end());
    }
    // A name stored in only some branches becomes Resolve, or Alias if an enclosing frame
    // references it: in `{% if c %}{% set x = 1 %}{% endif %}{{ x }}`, x is reported.
    for (const auto& [name, count] : counts) {
      if (count == static_cast<int>(branches.size())) continue;
      sym.loads[name] = sym.parent != nullptr && sym.parent->find_ref(name) ? Load::Alias : Load::Resolve;
    }
  }

  void visit_expr(const Expr* e, Symbols& sym) {
    if (e == nullptr) return;
    switch (e->type) {
      case ExprType::Name:
        if (e->is_store) store(sym, e->name);
        else load(sym, e->name);
        return;
      case ExprType::Getattr:
        if (e->is_store) {
          // An attribute assignment such as `{% set ns.x = 1 %}` reads the object's name and
          // stores nothing.
          load(sym, e->items[0]->name);
          return;
        }
        break;
      default: break;
    }
    for (const auto& i : e->items) visit_expr(i.get(), sym);
    for (const auto& [_, v] : e->kwargs) visit_expr(v.get(), sym);
    visit_expr(e->dyn_args.get(), sym);
    visit_expr(e->dyn_kwargs.get(), sym);
  }

  const Environment& env_;
  std::set<std::string> undeclared_;
};

}  // namespace

// Each call uses a fresh tracker, so the result holds only this template's names.
std::set<std::string> find_undeclared_variables(const Environment& env, const ast::TemplateNode& root) {
  return Tracker(env).run(root);
}

std::set<std::string> find_undeclared_variables(const Environment& env, std::string_view source) {
  auto root = env.parse(source);
  return find_undeclared_variables(env, *root);
}

}  // namespace jinja
