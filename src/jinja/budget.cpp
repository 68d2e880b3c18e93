#include "jinja/budget.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "jinja/value.hpp"

namespace jinja::budget {

std::size_t item_cost() { return sizeof(Value); }
std::size_t entry_cost() { return 2 * sizeof(Value); }

void RenderScope::exceeded() const {
  throw BudgetExceededError("the template ran past its memory budget of " + std::to_string(limit_) + " bytes");
}

// Drops the entries of containers already freed, once the lists have doubled since the
// last time: a render that makes a million short-lived lists keeps a bounded registry.
void RenderScope::compact() {
  std::erase_if(lists_, [](const auto& weak) { return weak.expired(); });
  std::erase_if(dicts_, [](const auto& weak) { return weak.expired(); });
  compact_at_ = std::max<std::size_t>(1024, 2 * (lists_.size() + dicts_.size()));
}

void adopt(const std::shared_ptr<ListData>& list) {
  if (current == nullptr) return;
  current->lists_.emplace_back(list);
  if (current->lists_.size() + current->dicts_.size() >= current->compact_at_) current->compact();
}

void adopt(const std::shared_ptr<DictData>& dict) {
  if (current == nullptr) return;
  current->dicts_.emplace_back(dict);
  if (current->lists_.size() + current->dicts_.size() >= current->compact_at_) current->compact();
}

RenderScope::~RenderScope() {
  current = previous_;
  try {
    release_unreachable();
  } catch (const std::bad_alloc&) {
    // Without memory to trace them, cycles among the render's containers stay allocated.
  }
}

// Every container of the render still alive when it ends is held by a cycle or from
// outside the render. Those the outside (the environment's globals, the caller's own
// variables) can reach are kept; the others are emptied, which frees their cycles. All of
// them are held while they are emptied, so nothing is freed before every one is empty and
// no free recurses.
void RenderScope::release_unreachable() {
  std::vector<std::shared_ptr<ListData>> lists;
  std::vector<std::shared_ptr<DictData>> dicts;
  for (const auto& weak : lists_)
    if (auto list = weak.lock()) lists.push_back(std::move(list));
  for (const auto& weak : dicts_)
    if (auto dict = weak.lock()) dicts.push_back(std::move(dict));
  lists_.clear();
  dicts_.clear();
  if (lists.empty() && dicts.empty()) return;

  std::unordered_set<const void*> reachable;
  std::vector<const Value*> pending(roots_.begin(), roots_.end());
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
  for (const auto& list : lists)
    if (reachable.count(list.get()) == 0) list->items.clear();
  for (const auto& dict : dicts)
    if (reachable.count(dict.get()) == 0) dict->entries.clear();
}

}  // namespace jinja::budget
