#include "jinja/budget.hpp"

#include <string>

#include "jinja/value.hpp"

namespace jinja::budget {

std::size_t item_cost() { return sizeof(Value); }
std::size_t entry_cost() { return 2 * sizeof(Value); }

void RenderScope::exceeded() const {
  throw BudgetExceededError("the template ran past its memory budget of " + std::to_string(limit_) + " bytes");
}

}  // namespace jinja::budget
