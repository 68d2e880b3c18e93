/*
 * Turns template source into a syntax tree by recursive descent over the lexer's tokens.
 * parse_template tokenizes the source and runs a Parser, whose subparse loop turns data, print and
 * block tokens into statements until it meets one of the end tags its caller asked for; each block
 * parser then consumes that end tag itself. Expressions descend a precedence ladder: conditional,
 * or, and, not, comparisons, `+`/`-`, `~`, `*` `/` `//` `%`, `**`, unary signs, then primaries
 * with postfix, filter and test suffixes. The parser shares a token cursor, a stack of open tags
 * with their accepted end tags for error messages, a loop depth that limits where break and
 * continue may appear, and a depth counter that DepthGuard and seal use to cap both recursion and
 * tree height.
 */
#include "jinja/parser.hpp"

#include <algorithm>

#include "jinja/lexer.hpp"

namespace jinja {
namespace {

using namespace ast;
using lex::Token;
using lex::TokenType;

// Allocates a node of one kind with its line; callers fill the fields, and composite nodes then
// pass through seal so their height is recorded.
ExprPtr make_expr(ExprType type, int line) {
  auto e = std::make_unique<Expr>();
  e->type = type;
  e->line = line;
  return e;
}

StmtPtr make_stmt(StmtType type, int line) {
  auto s = std::make_unique<Stmt>();
  s->type = type;
  s->line = line;
  return s;
}

class Parser {
 public:
  // next never moves past the last token and peek clamps to it, so once the cursor reaches the end
  // it stays there; every loop here stops on an Eof token.
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::shared_ptr<TemplateNode> run() {
    auto root = std::make_shared<TemplateNode>();
    // The top level has no end tags, so subparse reads to Eof and a stray end tag there is
    // reported as an unknown tag.
    root->body = subparse({});
    return root;
  }

 private:
  const Token& current() const { return tokens_[pos_]; }
  const Token& peek(std::size_t n = 1) const { return tokens_[std::min(pos_ + n, tokens_.size() - 1)]; }
  void next() {
    if (pos_ + 1 < tokens_.size()) ++pos_;
  }
  bool is_op(const char* op) const { return current().type == TokenType::Operator && current().value == op; }
  bool is_name(const char* name) const { return current().type == TokenType::Name && current().value == name; }
  bool skip_op(const char* op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(const char* name) {
    if (!is_name(name)) return false;
    next();
    return true;
  }

  // Without an explicit line the error is reported at the current token's line.
  [[noreturn]] void fail(const std::string& message, int line = -1) const {
    throw TemplateSyntaxError(message, line < 0 ? current().line : line);
  }

  // Separates running out of tokens from finding the wrong one, so a truncated template gets the
  // "unexpected end" message.
  [[noreturn]] void fail_eof_or_unexpected(const std::string& expected) const {
    if (current().type == TokenType::Eof) fail("unexpected end of template, expected " + expected + ".");
    fail("expected token " + expected + ", got " + lex::quoted(lex::describe(current())));
  }

  void expect_op(const char* op) {
    if (!skip_op(op)) fail_eof_or_unexpected(std::string("'") + op + "'");
  }
  void expect_name(const char* name) {
    if (!skip_name(name)) fail_eof_or_unexpected(std::string("'") + name + "'");
  }
  std::string expect_any_name() {
    if (current().type != TokenType::Name) fail_eof_or_unexpected("'name'");
    std::string v = current().value;
    next();
    return v;
  }
  void expect_block_end() {
    if (current().type != TokenType::BlockEnd) fail_eof_or_unexpected("'end of statement block'");
    next();
  }

  // ---- statements ----

  Body subparse(const std::vector<std::string>& end_tokens) {
    // Collects statements until Eof or a block whose first name is one of end_tokens. On a match
    // it returns with the cursor on that name, so the caller can read it (for and if look for else
    // or elif there) and consume it.
    Body body;
    while (current().type != TokenType::Eof) {
      const Token& tok = current();
      if (tok.type == TokenType::Data) {
        auto s = make_stmt(StmtType::Output, tok.line);
        s->text = tok.value;
        body.push_back(std::move(s));
        next();
      } else if (tok.type == TokenType::VariableBegin) {
        next();
        auto s = make_stmt(StmtType::Print, current().line);
        // Conditional expressions and bare commas are allowed, so `{{ a, b }}` prints a tuple.
        s->expr = parse_tuple(false, true, {}, false);
        if (current().type != TokenType::VariableEnd) fail_eof_or_unexpected("'end of print statement'");
        next();
        body.push_back(std::move(s));
      } else if (tok.type == TokenType::BlockBegin) {
        next();
        // End tags are checked only right after a block opener, and only by name, so `{% endfor
        // %}` closes the loop but the word endfor inside an expression does not.
        if (!end_tokens.empty() && current().type == TokenType::Name &&
            std::find(end_tokens.begin(), end_tokens.end(), current().value) != end_tokens.end()) {
          return body;
        }
        body.push_back(parse_statement());
        // Each statement parser leaves the cursor on the closing `%}`, which is consumed here.
        if (current().type != TokenType::BlockEnd) fail_eof_or_unexpected("'end of statement block'");
        next();
      } else {
        fail("unexpected " + lex::quoted(lex::describe(tok)));
      }
    }
    // Eof while end tags are pending means a block was never closed; the name passed is empty and
    // ignored in this branch.
    if (!end_tokens.empty()) fail_unknown_tag("", true);
    return body;
  }

  // Lists the innermost block's end tags, so {"endfor", "else"} becomes `'endfor' or 'else'`.
  // Callers reach it only when end_stack_ is not empty.
  std::string expected_list() const {
    std::string out;
    const auto& ends = end_stack_.back();
    for (std::size_t i = 0; i < ends.size(); ++i) {
      if (i) out += " or ";
      out += "'" + ends[i] + "'";
    }
    return out;
  }

  // When the unknown name closes some outer block it is a nesting mistake: in `{% for x in y %}{%
  // if x %}{% endfor %}` the if body sees endfor, which is absent from {elif, else, endif} but
  // present in the for's list, so the message says 'if' still needs closing.
  [[noreturn]] void fail_unknown_tag(const std::string& name, bool eof) const {
    std::string message;
    if (eof) {
      message = "Unexpected end of template.";
    } else {
      message = "Encountered unknown tag '" + name + "'.";
    }
    if (!end_stack_.empty()) {
      bool known_elsewhere = false;
      for (const auto& ends : end_stack_)
        if (std::find(ends.begin(), ends.end(), name) != ends.end()) known_elsewhere = true;
      if (!eof && known_elsewhere) {
        message += " You probably made a nesting mistake. Jinja is expecting this tag, but currently looking for " +
                   expected_list() + ".";
      } else {
        message += " Jinja was looking for the following tags: " + expected_list() + ".";
      }
      message += " The innermost block that needs to be closed is '" + tag_stack_.back() + "'.";
    }
    fail(message);
  }

  // Pushes the tag and its end tags before reading the body so errors inside it can name them.
  // They are popped only on a normal return; an error ends the whole parse.
  Body parse_body(const std::string& tag, std::vector<std::string> ends) {
    tag_stack_.push_back(tag);
    end_stack_.push_back(ends);
    expect_block_end();
    Body body = subparse(ends);
    end_stack_.pop_back();
    tag_stack_.pop_back();
    return body;
  }

  StmtPtr parse_statement() {
    // Each nested statement counts toward the shared depth bound.
    DepthGuard guard(*this);
    const Token& tok = current();
    if (tok.type != TokenType::Name) fail("tag name expected");
    const std::string name = tok.value;
    int line = tok.line;
    if (name == "for") return parse_for();
    if (name == "if") return parse_if();
    if (name == "set") return parse_set();
    if (name == "macro") return parse_macro();
    if (name == "call") return parse_call_block();
    if (name == "filter") return parse_filter_block();
    if (name == "with") return parse_with();
    if (name == "block") return parse_block();
    if (name == "autoescape") return parse_autoescape();
    if (name == "break" || name == "continue") {
      // break and continue are accepted only while loop_depth_ is above zero; macro and call
      // bodies reset it, so a break in a macro defined inside a loop is rejected as an unknown
      // tag.
      if (loop_depth_ == 0) fail_unknown_tag(name, false);
      next();
      return make_stmt(name == "break" ? StmtType::Break : StmtType::Continue, line);
    }
    fail_unknown_tag(name, false);
  }

  StmtPtr parse_for() {
    auto s = make_stmt(StmtType::For, current().line);
    next();
    // "in" is an extra end word so a tuple target like `k, v in` stops before it.
    s->target = parse_assign_target(true, {"in"}, false);
    expect_name("in");
    // The iterable stops at "recursive" so that keyword is left for the flag below.
    s->expr = parse_tuple(false, false, {"recursive"}, false);
    if (skip_name("if")) s->filter = parse_expression(true);
    s->recursive = skip_name("recursive");
    // The depth is raised only around the main body, so break inside the loop's else body is
    // rejected.
    ++loop_depth_;
    s->body = parse_body("for", {"endfor", "else"});
    --loop_depth_;
    if (skip_name("else")) {
      s->else_body = parse_body("for", {"endfor"});
    }
    // The cursor is on the endfor name, whichever body returned last; subparse then checks the
    // `%}` after it.
    next();  // endfor
    return s;
  }

  StmtPtr parse_if() {
    auto s = make_stmt(StmtType::If, current().line);
    next();
    s->expr = parse_tuple(false, false, {}, false);
    // Each elif becomes its own If node in elifs rather than being nested in the else body.
    s->body = parse_body("if", {"elif", "else", "endif"});
    while (true) {
      if (is_name("elif")) {
        auto e = make_stmt(StmtType::If, current().line);
        next();
        e->expr = parse_tuple(false, false, {}, false);
        e->body = parse_body("if", {"elif", "else", "endif"});
        s->elifs.push_back(std::move(e));
        continue;
      }
      if (skip_name("else")) {
        s->else_body = parse_body("if", {"endif"});
      }
      break;
    }
    // After the loop the cursor is on endif, the only name the last body can have stopped on.
    next();  // endif
    return s;
  }

  StmtPtr parse_set() {
    int line = current().line;
    next();
    // Namespace targets are allowed here, so `{% set ns.count = 1 %}` assigns an attribute.
    ExprPtr target = parse_assign_target(true, {}, true);
    if (skip_op("=")) {
      auto s = make_stmt(StmtType::Set, line);
      s->target = std::move(target);
      s->expr = parse_tuple(false, true, {}, false);
      return s;
    }
    // Without `=`, the statement captures its body until endset.
    auto s = make_stmt(StmtType::SetBlock, line);
    s->target = std::move(target);
    // The filter chain is built with a null operand where the value it filters would be.
    if (is_op("|")) s->filter = parse_filter(nullptr, false);
    s->body = parse_body("set", {"endset"});
    next();
    return s;
  }

  // Defaults fill only the trailing params: once one param has a default, every later one needs
  // one, so `(a, b=1, c)` fails at c. The empty-params check means the first param takes no comma,
  // and `(a,)` ends at the second `)` check.
  void parse_signature(Stmt& s) {
    expect_op("(");
    while (!is_op(")")) {
      if (!s.params.empty()) expect_op(",");
      if (is_op(")")) break;
      ExprPtr arg = parse_assign_target(false, {}, false, true);
      std::string pname = arg->name;
      if (skip_op("=")) {
        s.defaults.push_back(parse_expression(true));
      } else if (!s.defaults.empty()) {
        fail("non-default argument follows default argument");
      }
      s.params.push_back(pname);
    }
    expect_op(")");
  }

  StmtPtr parse_macro() {
    auto s = make_stmt(StmtType::Macro, current().line);
    next();
    s->text = expect_any_name();
    parse_signature(*s);
    // Saving and zeroing loop_depth_ keeps break and continue inside the macro body from binding
    // to a loop outside it.
    int saved = loop_depth_;
    loop_depth_ = 0;
    s->body = parse_body("macro", {"endmacro"});
    loop_depth_ = saved;
    next();
    return s;
  }

  StmtPtr parse_call_block() {
    auto s = make_stmt(StmtType::CallBlock, current().line);
    next();
    // An optional leading signature, as in `{% call(item) list(items) %}`, declares the params the
    // block's body takes.
    if (is_op("(")) parse_signature(*s);
    s->expr = parse_expression(true);
    // The error points at the tag's line, not where the expression ended.
    if (s->expr->type != ExprType::Call) fail("expected call", s->line);
    int saved = loop_depth_;
    loop_depth_ = 0;
    s->body = parse_body("call", {"endcall"});
    loop_depth_ = saved;
    next();
    return s;
  }

  StmtPtr parse_filter_block() {
    auto s = make_stmt(StmtType::FilterBlock, current().line);
    next();
    // start_inline is true because the tag has no leading `|`, as in `{% filter upper %}`.
    s->filter = parse_filter(nullptr, true);
    s->body = parse_body("filter", {"endfilter"});
    next();
    return s;
  }

  StmtPtr parse_with() {
    auto s = make_stmt(StmtType::With, current().line);
    next();
    // with_targets and with_values grow together, so the value at each index belongs to the target
    // at the same index.
    while (current().type != TokenType::BlockEnd) {
      if (!s->with_targets.empty()) expect_op(",");
      s->with_targets.push_back(parse_assign_target(true, {}, false));
      expect_op("=");
      s->with_values.push_back(parse_expression(true));
    }
    s->body = parse_body("with", {"endwith"});
    next();
    return s;
  }

  StmtPtr parse_autoescape() {
    auto s = make_stmt(StmtType::AutoEscape, current().line);
    next();
    s->expr = parse_expression(true);
    s->body = parse_body("autoescape", {"endautoescape"});
    next();
    return s;
  }

  StmtPtr parse_block() {
    // The block's name and its scoped and required modifiers are read but not stored in the node.
    auto s = make_stmt(StmtType::Scope, current().line);
    next();
    std::string name = expect_any_name();
    if (is_name("scoped")) next();
    if (is_name("required")) next();
    s->body = parse_body("block", {"endblock"});
    next();
    // After endblock an optional repeat of the name is consumed; a different name is left behind
    // and fails the `%}` check in subparse.
    skip_name(name.c_str());
    return s;
  }

  // ---- expressions ----

  ExprPtr parse_assign_target(bool with_tuple, const std::vector<std::string>& extra_end, bool with_namespace,
                              bool name_only = false) {
    ExprPtr target;
    // `ns.attr` becomes a stored Getattr over a Name that is read, not assigned; this path skips
    // mark_store since the base stays a load.
    if (with_namespace && current().type == TokenType::Name && peek().type == TokenType::Operator && peek().value == ".") {
      int line = current().line;
      std::string ns = current().value;
      next();
      next();
      std::string attr = expect_any_name();
      auto ref = make_expr(ExprType::Getattr, line);
      auto base = make_expr(ExprType::Name, line);
      base->name = ns;
      base->value = Value::undefined("'" + ns + "' is undefined");
      ref->items.push_back(std::move(base));
      ref->name = attr;
      ref->is_store = true;
      return seal(std::move(ref));
    }
    // name_only serves macro parameters, which must be bare names.
    if (name_only) {
      int line = current().line;
      target = make_expr(ExprType::Name, line);
      target->name = expect_any_name();
      target->value = Value::undefined("'" + target->name + "' is undefined");
    } else if (with_tuple) {
      // Tuple targets are built from primaries only, so `a.b` or `a[0]` cannot be a loop or set
      // target.
      target = parse_tuple(true, false, extra_end, false);
    } else {
      target = parse_primary();
    }
    mark_store(*target);
    return target;
  }

  // Only names, and tuples made only of names, can be stored into; constant names are refused, and
  // anything else is reported by the kind of its node.
  void mark_store(Expr& e) {
    if (e.type == ExprType::Name) {
      if (e.name == "true" || e.name == "false" || e.name == "none" || e.name == "True" || e.name == "False" ||
          e.name == "None")
        fail("can't assign to 'Const'", e.line);
      e.is_store = true;
      return;
    }
    if (e.type == ExprType::Tuple) {
      for (auto& item : e.items) mark_store(*item);
      return;
    }
    // The table is indexed by the numeric value of the node kind, so its order has to follow
    // ExprType's declaration order.
    static const char* names[] = {"const", "name", "tuple", "list", "dict", "getattr", "getitem", "slice", "call",
                                  "filter", "test", "not", "neg", "pos", "binexpr", "and", "or", "compare", "condexpr"};
    std::string kind = names[static_cast<int>(e.type)];
    // Arithmetic nodes are named by operator, so `{% set (a + b) = 1 %}` fails with "can't assign
    // to 'add'".
    if (e.type == ExprType::Binary) {
      kind = e.name == "+" ? "add" : e.name == "-" ? "sub" : e.name == "*" ? "mul" : e.name == "/" ? "div"
           : e.name == "//" ? "floordiv" : e.name == "%" ? "mod" : e.name == "**" ? "pow" : "concat";
    }
    fail("can't assign to '" + kind + "'", e.line);
  }

  // A tuple ends at `}}`, `%}`, Eof, `)` or one of the caller's stop words.
  bool is_tuple_end(const std::vector<std::string>& extra_end) const {
    const Token& t = current();
    if (t.type == TokenType::VariableEnd || t.type == TokenType::BlockEnd || t.type == TokenType::Eof) return true;
    if (t.type == TokenType::Operator && t.value == ")") return true;
    if (t.type == TokenType::Name && std::find(extra_end.begin(), extra_end.end(), t.value) != extra_end.end())
      return true;
    return false;
  }

  // A single item without a comma is returned as itself, so `(a)` is a but `a,` is a one-item
  // tuple. An empty tuple is accepted only inside explicit parentheses, so `()` is one while `{{
  // }}` fails.
  ExprPtr parse_tuple(bool simplified, bool with_condexpr, const std::vector<std::string>& extra_end,
                      bool explicit_parentheses) {
    int line = current().line;
    std::vector<ExprPtr> args;
    bool is_tuple = false;
    while (true) {
      if (!args.empty()) expect_op(",");
      if (is_tuple_end(extra_end)) break;
      args.push_back(simplified ? parse_primary() : parse_expression(with_condexpr));
      if (is_op(",")) {
        is_tuple = true;
      } else {
        break;
      }
      line = current().line;
    }
    if (!is_tuple) {
      if (!args.empty()) return std::move(args[0]);
      if (!explicit_parentheses) fail("Expected an expression, got " + lex::quoted(lex::describe(current())));
    }
    auto t = make_expr(ExprType::Tuple, line);
    t->items = std::move(args);
    return seal(std::move(t));
  }

  ExprPtr parse_expression(bool with_condexpr) {
    // Every expression entry point counts toward the depth bound.
    DepthGuard guard(*this);
    return with_condexpr ? parse_condexpr() : parse_or();
  }

  // `a if b else c` becomes items [b, a, c]; without else the third item is null. A further `if`
  // wraps the whole result again, so `a if b if c` tests c first.
  ExprPtr parse_condexpr() {
    int line = current().line;
    ExprPtr expr1 = parse_or();
    while (skip_name("if")) {
      ExprPtr expr2 = parse_or();
      ExprPtr expr3;
      if (skip_name("else")) {
        // The else branch recurses instead of looping, so it is guarded separately.
        DepthGuard guard(*this);
        expr3 = parse_condexpr();
      }
      auto c = make_expr(ExprType::CondExpr, line);
      c->items.push_back(std::move(expr2));
      c->items.push_back(std::move(expr1));
      c->items.push_back(std::move(expr3));
      expr1 = seal(std::move(c));
      line = current().line;
    }
    return expr1;
  }

  // op_code turns the operator text into the code stored in op; And and Or nodes pass empty text.
  ExprPtr binary(ExprType type, ExprPtr left, ExprPtr right, int line, std::string op = {}) {
    auto e = make_expr(type, line);
    e->op = op_code(op);
    e->name = std::move(op);
    e->items.push_back(std::move(left));
    e->items.push_back(std::move(right));
    return seal(std::move(e));
  }

  ExprPtr parse_or() {
    int line = current().line;
    ExprPtr left = parse_and();
    while (skip_name("or")) left = binary(ExprType::Or, std::move(left), parse_and(), line);
    return left;
  }

  ExprPtr parse_and() {
    int line = current().line;
    ExprPtr left = parse_not();
    while (skip_name("and")) left = binary(ExprType::And, std::move(left), parse_not(), line);
    return left;
  }

  ExprPtr parse_not() {
    // `not not x` recurses once per not, each guarded.
    if (is_name("not")) {
      DepthGuard guard(*this);
      int line = current().line;
      next();
      auto e = make_expr(ExprType::Not, line);
      e->items.push_back(parse_not());
      return seal(std::move(e));
    }
    return parse_compare();
  }

  // A chain such as `a < b <= c` is one node with items [a, b, c] and ops ["<", "<="]; `not in` is
  // stored as "notin". A `not` not followed by `in` ends the chain.
  ExprPtr parse_compare() {
    int line = current().line;
    ExprPtr expr = parse_math1();
    std::vector<std::string> ops;
    std::vector<ExprPtr> operands;
    while (true) {
      const Token& t = current();
      if (t.type == TokenType::Operator &&
          (t.value == "==" || t.value == "!=" || t.value == "<" || t.value == "<=" || t.value == ">" || t.value == ">=")) {
        ops.push_back(t.value);
        next();
        operands.push_back(parse_math1());
      } else if (is_name("in")) {
        next();
        ops.push_back("in");
        operands.push_back(parse_math1());
      } else if (is_name("not") && peek().type == TokenType::Name && peek().value == "in") {
        next();
        next();
        ops.push_back("notin");
        operands.push_back(parse_math1());
      } else {
        break;
      }
      line = current().line;
    }
    if (ops.empty()) return expr;
    auto c = make_expr(ExprType::Compare, line);
    c->items.push_back(std::move(expr));
    for (auto& o : operands) c->items.push_back(std::move(o));
    for (const auto& op : ops) c->compare_codes.push_back(op_code(op));
    c->compare_ops = std::move(ops);
    return seal(std::move(c));
  }

  // Left-associative: `a - b - c` builds (a - b) - c.
  ExprPtr parse_math1() {
    int line = current().line;
    ExprPtr left = parse_concat();
    while (is_op("+") || is_op("-")) {
      std::string op = current().value;
      next();
      left = binary(ExprType::Binary, std::move(left), parse_concat(), line, op);
      line = current().line;
    }
    return left;
  }

  // A run of `~` is one node with every operand, as Jinja2 parses it, so a long run of
  // concatenations makes a wide node instead of a deep tree.
  ExprPtr parse_concat() {
    int line = current().line;
    ExprPtr first = parse_math2();
    if (!is_op("~")) return first;
    auto e = make_expr(ExprType::Binary, line);
    e->name = "~";
    e->op = Op::Concat;
    e->items.push_back(std::move(first));
    while (skip_op("~")) e->items.push_back(parse_math2());
    return seal(std::move(e));
  }

  // Binds tighter than `~` and `+`/`-`: `a ~ b * c` concatenates a with the product.
  ExprPtr parse_math2() {
    int line = current().line;
    ExprPtr left = parse_pow();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      std::string op = current().value;
      next();
      left = binary(ExprType::Binary, std::move(left), parse_pow(), line, op);
      line = current().line;
    }
    return left;
  }

  // The loop makes `**` left-associative: `2 ** 3 ** 2` builds (2 ** 3) ** 2, which is 64.
  // Operands are parsed with filters, so `a ** b|f` applies f to b.
  ExprPtr parse_pow() {
    int line = current().line;
    ExprPtr left = parse_unary(true);
    while (skip_op("**")) {
      left = binary(ExprType::Binary, std::move(left), parse_unary(true), line, "**");
      line = current().line;
    }
    return left;
  }

  // Bounds recursion, so that a hostile template fails with an error, not a stack overflow.
  // The descent's depth and the height of the trees it builds share one bound: a chain of
  // one operator (`1 + 1 + ...`, `x|trim|trim...`, `a.b.c...`) is parsed by a loop but
  // builds a tree as deep as it is long, and everything that later walks the tree
  // (compiling, rendering, discovery of undeclared names, destruction) recurses that deep.
  struct DepthGuard {
    Parser& parser;
    explicit DepthGuard(Parser& p) : parser(p) {
      if (++parser.depth_ > kMaxDepth) parser.fail("template nested too deeply");
    }
    ~DepthGuard() { --parser.depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
  };
  // The same bound limits nested statements, nested expressions and tree height.
  static constexpr int kMaxDepth = 400;

  // Records the height of a finished node and refuses one that, below the statements and
  // expressions being parsed around it, would make the tree too deep.
  ExprPtr seal(ExprPtr e) {
    int below = 0;
    auto take = [&](const ExprPtr& child) {
      if (child) below = std::max(below, child->height);
    };
    for (const auto& item : e->items) take(item);
    for (const auto& [_, value] : e->kwargs) take(value);
    take(e->dyn_args);
    take(e->dyn_kwargs);
    // A node's height is one more than its tallest child; a node built from two plain operands is
    // one above them.
    e->height = below + 1;
    // depth_ counts the guards still open, so a node is refused when the frames around it plus its
    // own height pass kMaxDepth.
    if (depth_ + e->height > kMaxDepth) fail("template nested too deeply");
    return e;
  }

  ExprPtr parse_unary(bool with_filter) {
    DepthGuard guard(*this);
    int line = current().line;
    ExprPtr node;
    if (is_op("-") || is_op("+")) {
      bool neg = is_op("-");
      next();
      node = make_expr(neg ? ExprType::Neg : ExprType::Pos, line);
      // The sign's operand is parsed without filters, so filters take the signed value: `-2|abs`
      // applies abs to -2 and yields 2.
      node->items.push_back(parse_unary(false));
      node = seal(std::move(node));
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  ExprPtr parse_primary() {
    const Token& t = current();
    int line = t.line;
    ExprPtr node;
    if (t.type == TokenType::Name) {
      const std::string& v = t.value;
      if (v == "true" || v == "True" || v == "false" || v == "False") {
        node = make_expr(ExprType::Const, line);
        node->value = Value(v == "true" || v == "True");
      } else if (v == "none" || v == "None") {
        node = make_expr(ExprType::Const, line);
        node->value = Value::none();
      } else {
        node = make_expr(ExprType::Name, line);
        node->name = v;
        // What reading the name yields when nothing binds it, made once here rather than
        // on every render that reads it unbound (templates often test `x is defined`).
        node->value = Value::undefined("'" + v + "' is undefined");
      }
      next();
    } else if (t.type == TokenType::String) {
      // Adjacent string literals join into one constant: `"a" "b"` gives "ab".
      std::string buf = t.value;
      next();
      while (current().type == TokenType::String) {
        buf += current().value;
        next();
      }
      node = make_expr(ExprType::Const, line);
      node->value = Value(std::move(buf));
    } else if (t.type == TokenType::Integer || t.type == TokenType::Float) {
      node = make_expr(ExprType::Const, line);
      node->value = t.number;
      next();
    } else if (is_op("(")) {
      next();
      // Explicit parentheses let `()` be an empty tuple; `(a)` is just a.
      node = parse_tuple(false, true, {}, true);
      expect_op(")");
    } else if (is_op("[")) {
      next();
      node = make_expr(ExprType::List, line);
      while (!is_op("]")) {
        if (!node->items.empty()) expect_op(",");
        if (is_op("]")) break;
        node->items.push_back(parse_expression(true));
      }
      expect_op("]");
      node = seal(std::move(node));
    } else if (is_op("{")) {
      next();
      node = make_expr(ExprType::Dict, line);
      while (!is_op("}")) {
        if (!node->items.empty()) expect_op(",");
        if (is_op("}")) break;
        // Dict items alternate key and value: `{a: 1, b: 2}` gives [a, 1, b, 2]. Trailing commas
        // are accepted here and in lists.
        node->items.push_back(parse_expression(true));
        expect_op(":");
        node->items.push_back(parse_expression(true));
      }
      expect_op("}");
      node = seal(std::move(node));
    } else {
      fail("unexpected " + lex::quoted(lex::describe(t)));
    }
    return node;
  }

  ExprPtr parse_postfix(ExprPtr node) {
    while (true) {
      // Attribute access, subscripts and calls chain freely: `a.b[0](x)` applies them left to
      // right.
      if (is_op(".") || is_op("[")) {
        node = parse_subscript(std::move(node));
      } else if (is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  // Runs after postfix, so in `x.y|f` the filter takes x.y; a `(` after a filter or test calls its
  // result.
  ExprPtr parse_filter_expr(ExprPtr node) {
    while (true) {
      if (is_op("|")) {
        node = parse_filter(std::move(node), false);
      } else if (is_name("is")) {
        node = parse_test(std::move(node));
      } else if (is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  ExprPtr parse_subscript(ExprPtr node) {
    int line = current().line;
    if (skip_op(".")) {
      const Token& t = current();
      if (t.type == TokenType::Name) {
        auto e = make_expr(ExprType::Getattr, line);
        e->name = t.value;
        e->items.push_back(std::move(node));
        next();
        return seal(std::move(e));
      }
      // `.0` is a Getitem with an integer key rather than an attribute.
      if (t.type != TokenType::Integer) fail("expected name or number", t.line);
      auto e = make_expr(ExprType::Getitem, line);
      auto key = make_expr(ExprType::Const, line);
      key->value = t.number;
      e->items.push_back(std::move(node));
      e->items.push_back(std::move(key));
      next();
      return seal(std::move(e));
    }
    expect_op("[");
    std::vector<ExprPtr> args;
    while (!is_op("]")) {
      if (!args.empty()) {
        expect_op(",");
        if (is_op("]")) break;
      }
      args.push_back(parse_subscribed());
    }
    expect_op("]");
    auto e = make_expr(ExprType::Getitem, line);
    e->items.push_back(std::move(node));
    // `[a]` and `[a,]` give a plain key; `[a, b]` gives a Tuple key, and `[]` an empty one.
    if (args.size() == 1) {
      e->items.push_back(std::move(args[0]));
    } else {
      auto t = make_expr(ExprType::Tuple, line);
      t->items = std::move(args);
      e->items.push_back(seal(std::move(t)));
    }
    return seal(std::move(e));
  }

  ExprPtr parse_subscribed() {
    int line = current().line;
    // A slice always has three parts, start, stop and step, with null for any left out. `[1:]`
    // gives [1, null, null]; `[::2]` gives [null, null, 2].
    std::vector<ExprPtr> parts;
    if (is_op(":")) {
      next();
      parts.push_back(nullptr);
    } else {
      ExprPtr node = parse_expression(true);
      if (!is_op(":")) return node;
      next();
      parts.push_back(std::move(node));
    }
    if (is_op(":")) {
      parts.push_back(nullptr);
    } else if (!is_op("]") && !is_op(",")) {
      parts.push_back(parse_expression(true));
    } else {
      parts.push_back(nullptr);
    }
    if (is_op(":")) {
      next();
      if (!is_op("]") && !is_op(",")) {
        parts.push_back(parse_expression(true));
      } else {
        parts.push_back(nullptr);
      }
    } else {
      parts.push_back(nullptr);
    }
    auto s = make_expr(ExprType::Slice, line);
    s->items = std::move(parts);
    return seal(std::move(s));
  }

  // Positional arguments go into items after the callee or filtered value. They must come before
  // keywords, `*args` and `**kwargs`, and keywords must come before `**kwargs`, so `f(a=1, 2)`
  // fails.
  void parse_call_args(Expr& call) {
    expect_op("(");
    bool require_comma = false;
    while (!is_op(")")) {
      if (require_comma) {
        expect_op(",");
        if (is_op(")")) break;
      }
      if (is_op("*")) {
        next();
        call.dyn_args = parse_expression(true);
      } else if (is_op("**")) {
        next();
        call.dyn_kwargs = parse_expression(true);
      } else if (current().type == TokenType::Name && peek().type == TokenType::Operator && peek().value == "=") {
        if (call.dyn_kwargs) fail("invalid syntax for function call expression");
        std::string key = current().value;
        next();
        next();
        call.kwargs.emplace_back(key, parse_expression(true));
      } else {
        if (call.dyn_args || call.dyn_kwargs || !call.kwargs.empty()) fail("invalid syntax for function call expression");
        call.items.push_back(parse_expression(true));
      }
      require_comma = true;
    }
    expect_op(")");
  }

  ExprPtr parse_call(ExprPtr node) {
    auto e = make_expr(ExprType::Call, current().line);
    e->items.push_back(std::move(node));
    parse_call_args(*e);
    return seal(std::move(e));
  }

  // Dotted names let filters and tests be written as `a.b`.
  std::string parse_dotted_name() {
    std::string name = expect_any_name();
    while (is_op(".")) {
      next();
      name += "." + expect_any_name();
    }
    return name;
  }

  // Each filter wraps the node so far: `x|a|b` builds b(a(x)).
  ExprPtr parse_filter(ExprPtr node, bool start_inline) {
    while (is_op("|") || start_inline) {
      if (!start_inline) next();
      start_inline = false;
      int line = current().line;
      auto f = make_expr(ExprType::Filter, line);
      f->name = parse_dotted_name();
      f->items.push_back(std::move(node));
      if (is_op("(")) parse_call_args(*f);
      node = seal(std::move(f));
    }
    return node;
  }

  ExprPtr parse_test(ExprPtr node) {
    int line = current().line;
    next();  // is
    // `is not` builds the test and then wraps it in Not.
    bool negated = skip_name("not");
    auto t = make_expr(ExprType::Test, line);
    t->name = parse_dotted_name();
    t->items.push_back(std::move(node));
    const Token& c = current();
    if (is_op("(")) {
      parse_call_args(*t);
    } else if ((c.type == TokenType::Name || c.type == TokenType::String || c.type == TokenType::Integer ||
                c.type == TokenType::Float || is_op("[") || is_op("{")) &&
               !(is_name("else") || is_name("or") || is_name("and"))) {
      // A second `is` here would be read as the argument, so it is refused with its own message.
      if (is_name("is")) fail("You cannot chain multiple tests with is");
      ExprPtr arg = parse_postfix(parse_primary());
      t->items.push_back(std::move(arg));
    }
    t = seal(std::move(t));
    if (!negated) return t;
    auto n = make_expr(ExprType::Not, line);
    n->items.push_back(std::move(t));
    return seal(std::move(n));
  }

  // The token stream and cursor; tag_stack_ and end_stack_ grow together, one entry per open
  // block.
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::vector<std::string> tag_stack_;
  std::vector<std::vector<std::string>> end_stack_;
  // Open for loops that break and continue may bind to; zeroed inside macro and call bodies.
  int loop_depth_ = 0;
  // Open DepthGuards; seal adds node heights to it.
  int depth_ = 0;
};

}  // namespace

// Tokenizing runs first, so lexer errors surface before any parsing begins.
std::shared_ptr<ast::TemplateNode> parse_template(std::string_view source, const EnvironmentOptions& options) {
  return Parser(lex::tokenize(source, options)).run();
}

}  // namespace jinja
