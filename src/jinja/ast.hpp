#pragma once
// Syntax tree of a parsed template. Built once by the parser, read-only afterwards.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jinja/value.hpp"

namespace jinja::ast {

struct Expr;
struct Stmt;
using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

// A frame a name may be bound in, found when the template is compiled: `hops` frames up
// from the one the expression runs in, at index `slot` of that frame's values.
struct SlotRef {
  std::uint32_t hops;
  std::uint32_t slot;
};

enum class ExprType {
  Const,      // value
  Name,       // name
  Tuple,      // items
  List,       // items
  Dict,       // items as key, value pairs
  Getattr,    // items[0] . name
  Getitem,    // items[0] [ items[1] ]
  Slice,      // start, stop, step in items (null when absent)
  Call,       // items[0] ( items[1..], kwargs, dyn_args, dyn_kwargs )
  Filter,     // name, items[0] subject (null inside filter blocks), items[1..] args
  Test,       // name, items[0] subject, items[1..] args
  Not,
  Neg,
  Pos,
  Binary,     // op: + - * / // % ** ~
  And,
  Or,
  Compare,    // items[0], then compare_ops[i] with items[i+1]
  CondExpr,   // items: test, then-expr, else-expr (may be null)
};

// An operator of a Binary or Compare node, decoded when parsed so that the evaluator
// decides the common cases without reading the operator's text. `Other` is any operator
// the evaluator leaves to the general operators (ops::binary, ops::compare).
enum class Op : std::uint8_t { Other, Eq, Ne, Lt, Le, Gt, Ge, Add, Sub, Mul, Mod, Concat };

inline Op op_code(std::string_view op) {
  if (op == "==") return Op::Eq;
  if (op == "!=") return Op::Ne;
  if (op == "<") return Op::Lt;
  if (op == "<=") return Op::Le;
  if (op == ">") return Op::Gt;
  if (op == ">=") return Op::Ge;
  if (op == "+") return Op::Add;
  if (op == "-") return Op::Sub;
  if (op == "*") return Op::Mul;
  if (op == "%") return Op::Mod;
  if (op == "~") return Op::Concat;
  return Op::Other;
}

struct Expr {
  ExprType type;
  int line = 0;
  std::string name;  // Name, Getattr attribute, Filter/Test name, Binary operator
  Value value;       // Const
  std::vector<ExprPtr> items;
  std::vector<std::pair<std::string, ExprPtr>> kwargs;
  ExprPtr dyn_args;
  ExprPtr dyn_kwargs;
  std::vector<std::string> compare_ops;
  // Binary: its operator; Compare: compare_ops decoded (see Op).
  Op op = Op::Other;
  std::vector<Op> compare_codes;
  // Names are stored ("store") as for/set targets, or read ("load").
  bool is_store = false;
  // Levels of the subtree this node roots (1 for a leaf). The parser bounds it, so every
  // walk over a tree, and its destruction, recurses a bounded number of levels.
  int height = 1;
  // Name, resolved when compiled. A name that is read: the frames that may bind it,
  // innermost first, then its index among the names the template reads from its context
  // (the variables, then the globals). A name that is assigned: its slot in the frame
  // it is assigned in.
  std::vector<SlotRef> scopes;
  std::uint32_t context = 0;
  std::uint32_t slot = 0;
  // Getattr, when compiled: whether the attribute is a `__dunder__` or a method of a dict
  // (either is looked up on the object rather than among the dict's keys).
  bool attr_on_dict_object = false;
  // Getattr of a name that is no method or `__dunder__` of a dict, and Getitem with a
  // constant text key, when compiled: the key, for reading the entry of a dict directly.
  const std::string* entry_key = nullptr;
  // Filter and Test, when compiled: the node's index among the template's filter and test
  // nodes, where a render keeps the function the name stands for (kNoSite: none).
  static constexpr std::uint32_t kNoSite = 0xFFFFFFFF;
  std::uint32_t site = kNoSite;
};

enum class StmtType {
  Output,       // text
  Print,        // expr
  If,           // expr, body, elifs (If nodes), else_body
  For,          // target, expr (iterable), filter_test, body, else_body, recursive
  Set,          // target, expr
  SetBlock,     // target, filter (optional), body
  Macro,        // name, params, defaults, body
  CallBlock,    // expr (call), params, defaults, body
  FilterBlock,  // filter, body
  With,         // targets/values, body
  Break,
  Continue,
  Scope,        // a block tag or other plain container: body
  Do,           // expr
  AutoEscape,   // expr (escaping on or off), body
};

struct Stmt {
  StmtType type;
  int line = 0;
  std::string text;  // Output text, Macro name
  ExprPtr expr;
  ExprPtr target;
  ExprPtr filter;  // For's `if` test, FilterBlock/SetBlock filter chain
  Body body;
  Body else_body;
  std::vector<StmtPtr> elifs;
  bool recursive = false;
  std::vector<std::string> params;
  std::vector<ExprPtr> defaults;  // aligned to the last params
  std::vector<ExprPtr> with_targets;
  std::vector<ExprPtr> with_values;
  // Macro and call-block bodies: which of the implicit names they read (set when compiled).
  bool reads_varargs = false;
  bool reads_kwargs = false;
  bool reads_caller = false;
  // Values of the frame the statement opens, when compiled: the loop body's for For, the
  // body's for Macro and CallBlock, the inner frame for With, Scope, SetBlock, FilterBlock
  // and AutoEscape.
  std::uint32_t slots = 0;
  // For: the frames of its `if` test and of its else body, and where `loop` is kept.
  std::uint32_t test_slots = 0;
  std::uint32_t else_slots = 0;
  std::uint32_t loop_slot = 0;
  // Macro: the slot of its name in the frame it is defined in. Macro and CallBlock: the
  // slots of the parameters and of the implicit names in the body's frame.
  std::uint32_t name_slot = 0;
  std::vector<std::uint32_t> param_slots;
  std::uint32_t varargs_slot = 0;
  std::uint32_t kwargs_slot = 0;
  std::uint32_t caller_slot = 0;
};

struct TemplateNode {
  Body body;
  // Values of the top-level frame, and the names the template may read from its context
  // (indexed by Expr::context), when compiled.
  std::uint32_t slots = 0;
  std::vector<std::string> context_names;
  // Filter and Test nodes, when compiled (see Expr::site).
  std::uint32_t sites = 0;
};

}  // namespace jinja::ast
