#include "jinja/budget.hpp"

#include <atomic>
#include <string>
#include <unordered_set>

#include "jinja/value.hpp"

namespace jinja::budget {
std::size_t item_cost() { return sizeof(Value); }
std::size_t entry_cost() { return 2 * sizeof(Value); }

std::uint64_t RenderScope::next_id() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void RenderScope::out_of_steps() const {
  throw BudgetExceededError("the template ran past its budget of " + std::to_string(max_steps_) + " steps");
}

void RenderScope::exceeded() const {
  throw BudgetExceededError("the template ran past its memory budget of " + std::to_string(limit_) + " bytes");
}

// The slot list of the last render that ended on this thread, kept for the next one, so
// that a render registers its containers without allocating.
std::vector<RenderScope::Slot>& RenderScope::spare_slots() {
  thread_local std::vector<Slot> spare;
  return spare;
}

void RenderScope::take_spare_slots() { slots_.swap(spare_slots()); }

void adopt(ListData& list) {
  if (current == nullptr) return;
  list.scope = current->id_;
  list.slot = static_cast<std::uint32_t>(current->slots_.size());
  current->slots_.push_back({&list, false});
}

void adopt(DictData& dict) {
  if (current == nullptr) return;
  dict.scope = current->id_;
  dict.slot = static_cast<std::uint32_t>(current->slots_.size());
  current->slots_.push_back({&dict, true});
}

void forget(std::uint64_t scope, std::uint32_t slot) {
  for (RenderScope* s = current; s != nullptr; s = s->previous_) {
    if (s->id_ == scope) {
      s->slots_[slot].container = nullptr;
      return;
    }
  }
}

RenderScope::~RenderScope() {
  try {
    release_unreachable();
  } catch (const std::bad_alloc&) {
    // Without memory to trace them, cycles among the render's containers stay allocated.
  }
  current = previous_;
  if (previous_ == nullptr) drop_detached_json_views();
  slots_.clear();
  if (slots_.capacity() <= 4096 && spare_slots().capacity() < slots_.capacity()) slots_.swap(spare_slots());
}

// Every container of the render still alive when it ends is held by a cycle or from
// outside the render. Those the outside (the environment's globals, the caller's own
// variables) can reach are kept; the others are emptied, which frees their cycles. What
// they held is moved out first and freed after all are empty, so nothing is freed while
// it is being emptied and no free recurses.
void RenderScope::release_unreachable() {
  std::vector<Slot> alive;
  for (const Slot& slot : slots_)
    if (slot.container != nullptr) alive.push_back(slot);
  if (alive.empty()) return;

  std::unordered_set<const void*> reachable;
  std::vector<const Value*> pending(roots_.begin(), roots_.end());
  for_each_global_([&](const Value& value) { pending.push_back(&value); });
  while (!pending.empty()) {
    const Value* value = pending.back();
    pending.pop_back();
    if (value->is_sequence_kind()) {
      if (!reachable.insert(&value->as_list()).second) continue;
      for (const auto& item : value->as_list().items) pending.push_back(&item);
    } else if (value->is_dict()) {
      if (!reachable.insert(&value->as_dict()).second) continue;
      for (const auto& [key, item] : value->as_dict().entries) {
        pending.push_back(&key);
        pending.push_back(&item);
      }
    }
  }
  std::vector<std::vector<Value>> held_items;
  std::vector<std::vector<std::pair<Value, Value>>> held_entries;
  for (const Slot& slot : alive) {
    if (reachable.count(slot.container) != 0) continue;
    if (slot.is_dict) {
      held_entries.push_back(std::move(static_cast<DictData*>(slot.container)->entries));
    } else {
      held_items.push_back(std::move(static_cast<ListData*>(slot.container)->items));
    }
  }
}

}  // namespace jinja::budget
