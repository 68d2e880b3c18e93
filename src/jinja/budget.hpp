#pragma once
// What a render may spend besides its output: steps of work, how deep the engine recurses
// on the native stack, and how many bytes of values it builds. A render runs on one
// thread, so all are kept per thread.
//
//   budget::RenderScope scope(env.options, env.globals);  // for one render
//   ...
//   budget::step();                                       // a step of the evaluator
//   budget::step(1 + items.size() / 16);                  // before a scan of many items
//   budget::check(budget::times(count, piece.size()));   // before building a large text
//   budget::RecursionGuard guard;                         // in every recursive step
//
// Steps count the evaluator's work (expressions, statements, loop iterations) and the work
// inside operations that grows with their operands (comparing, showing or serialising
// nested values, scanning or shifting a long list), so that no template runs for long.
//
// The evaluator (each expression, statement, macro call and recursive loop call) and the
// walks over nested values (comparison, repr, JSON) draw on the one recursion count, so
// recursion through a macro and recursion through a nested expression add up instead of
// each having a bound of its own.
//
// Every string, list and dict the render makes is charged as it is made, and whatever
// builds a value whose size a template chooses (a repeat, a padding width, a join) checks
// the size it is about to build before it allocates. What is freed is not given back: the
// budget bounds the work of building values as much as the memory they hold at once.
//
// The scope also keeps the containers the render made. Lists and dicts are shared by
// reference, so a template can make one hold itself; when the render ends, the scope
// empties every container of its own that nothing outside the render can still reach,
// which frees such cycles. It keeps them without owning them: each container knows the
// scope and the slot it was registered in, and clears its slot when it is freed, so the
// bookkeeping costs no reference counts and no lookups.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "jinja/error.hpp"

namespace jinja {

class Value;
struct ListData;
struct DictData;

namespace budget {

// Levels of native recursion a thread may be in. A level takes up to about 700 bytes of
// stack in an optimised build, so a render needs up to 1.4 MB of stack (about 8 MB with
// AddressSanitizer, whose frames are five times larger). A macro recursing through one
// statement spends three or four levels a call: several times the depth Jinja2 allows.
inline constexpr int kMaxRecursion = 2000;

inline thread_local int recursion_depth = 0;

class RecursionGuard {
 public:
  [[gnu::always_inline]] explicit RecursionGuard(const char* message = "maximum recursion depth exceeded") {
    if (++recursion_depth > kMaxRecursion) too_deep(message);
  }
  [[gnu::always_inline]] ~RecursionGuard() { --recursion_depth; }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;

 private:
  [[noreturn, gnu::noinline, gnu::cold]] static void too_deep(const char* message) {
    --recursion_depth;
    throw TemplateRuntimeError(message);
  }
};

// What one value costs beyond its contents: the shared block that holds it.
inline constexpr std::size_t kTextCost = 48;
inline constexpr std::size_t kContainerCost = 48;
std::size_t item_cost();   // one item of a list
std::size_t entry_cost();  // one key and value of a dict

// `count * unit`, saturating instead of wrapping, for sizes a template chooses.
inline std::size_t times(std::size_t count, std::size_t unit) {
  std::size_t product;
  return __builtin_mul_overflow(count, unit, &product) ? static_cast<std::size_t>(-1) : product;
}

class RenderScope;
inline thread_local RenderScope* current = nullptr;

// Throws BudgetExceededError unless the render on this thread may still build `bytes`.
// Outside a render there is no budget.
void check(std::size_t bytes);
// Checks, then counts `bytes` as built.
void charge(std::size_t bytes);
// Counts `count` steps of work; BudgetExceededError past the render's step budget.
void step(std::uint64_t count = 1);
// Whether the render running on this thread is the one `scope` names (see adopt).
bool render_owns(std::uint64_t scope);

// A container made while a render runs on this thread; and the same container being
// freed (it clears its slot in the scope that registered it, if that scope still runs).
// Frees what values kept past their render made of the JSON they read in place (see
// Value::view_json), as a render ends.
void drop_detached_json_views();

void adopt(ListData& list);
void adopt(DictData& dict);
void forget(std::uint64_t scope, std::uint32_t slot);

class RenderScope {
 public:
  // `options`: the environment's (its memory and step budgets); `globals`: its globals (a
  // map of names to values), which the scope reads only if containers of the render
  // outlive it.
  template <class Options, class Globals>
  RenderScope(const Options& options, const Globals& globals)
      : limit_(options.max_memory_bytes), max_steps_(options.max_steps), previous_(current), id_(next_id()) {
    for_each_global_ = [&globals](const std::function<void(const Value&)>& visit) {
      for (const auto& [name, value] : globals) visit(value);
    };
    take_spare_slots();
    current = this;
  }
  ~RenderScope();
  RenderScope(const RenderScope&) = delete;
  RenderScope& operator=(const RenderScope&) = delete;

  // Values from outside the render (the caller's own variables): what they reach is kept.
  void add_root(const Value& value) { roots_.push_back(&value); }
  void reserve_roots(std::size_t count) { roots_.reserve(count); }
  // Forgets what was charged so far (converting the caller's variables is not the
  // template's doing).
  void forgive() { used_ = 0; }

  // The lists and dicts the render made of the caller's JSON as it read it in place (see
  // Value::view_json), kept until the render ends.
  std::shared_ptr<void> json_views;

 private:
  struct Slot {
    void* container;  // nullptr once freed
    bool is_dict;
  };
  friend void check(std::size_t);
  friend void charge(std::size_t);
  friend void step(std::uint64_t);
  friend bool render_owns(std::uint64_t);
  friend void adopt(ListData&);
  friend void adopt(DictData&);
  friend void forget(std::uint64_t, std::uint32_t);
  static std::uint64_t next_id();
  static std::vector<Slot>& spare_slots();
  [[noreturn]] void exceeded() const;
  [[noreturn]] void out_of_steps() const;
  void take_spare_slots();
  void release_unreachable();

  std::size_t limit_;
  std::size_t used_ = 0;
  std::uint64_t max_steps_;
  std::uint64_t steps_ = 0;
  RenderScope* previous_;
  std::uint64_t id_;  // unique across threads and time, as containers may be freed anywhere
  std::function<void(const std::function<void(const Value&)>&)> for_each_global_;
  std::vector<const Value*> roots_;
  std::vector<Slot> slots_;
};

inline void check(std::size_t bytes) {
  if (current != nullptr && bytes > current->limit_ - current->used_) current->exceeded();
}

inline void charge(std::size_t bytes) {
  if (current == nullptr) return;
  if (bytes > current->limit_ - current->used_) current->exceeded();
  current->used_ += bytes;
}

[[gnu::always_inline]] inline void step(std::uint64_t count) {
  if (current == nullptr) return;
  if (count > current->max_steps_ - current->steps_) current->out_of_steps();
  current->steps_ += count;
}

inline bool render_owns(std::uint64_t scope) { return current != nullptr && current->id_ == scope; }

}  // namespace budget
}  // namespace jinja
