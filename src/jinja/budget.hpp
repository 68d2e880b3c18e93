#pragma once
// What a render may spend besides its steps and its output: how deep the engine recurses
// on the native stack. A render runs on one thread, so the count is kept per thread.
//
//   Value repr_of(const Value& v) {
//     budget::RecursionGuard guard;   // throws TemplateRuntimeError past the bound
//     ...recurse into the items of v...
//   }
//
// The evaluator (each expression, statement, macro call and recursive loop call) and the
// walks over nested values (comparison, repr, JSON) draw on the one count, so recursion
// through a macro and recursion through a nested expression add up instead of each
// having a bound of its own.

#include "jinja/error.hpp"

namespace jinja::budget {

// Levels of native recursion a thread may be in. A level takes up to about 700 bytes of
// stack in an optimised build, so a render needs up to 1.4 MB of stack (about 8 MB with
// AddressSanitizer, whose frames are five times larger). A macro recursing through one
// statement spends three or four levels a call: several times the depth Jinja2 allows.
inline constexpr int kMaxRecursion = 2000;

inline thread_local int recursion_depth = 0;

class RecursionGuard {
 public:
  explicit RecursionGuard(const char* message = "maximum recursion depth exceeded") {
    if (++recursion_depth > kMaxRecursion) {
      --recursion_depth;
      throw TemplateRuntimeError(message);
    }
  }
  ~RecursionGuard() { --recursion_depth; }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace jinja::budget
