/*
 * Keeps the process-wide table of LangChain model class paths and their factories behind one
 * mutex. The table is built on first use with the two built-in classes. Every register,
 * unregister, lookup and listing call holds the mutex for its whole scan. Entries stay in
 * insertion order.
 */
#include "provider_clients/langchain/registry.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "provider_clients/langchain/builtin_models.hpp"

namespace provider_clients::langchain {
namespace {

struct ModelClassTable {
  std::mutex mutex;
  std::vector<std::pair<std::string, ModelFactory>> entries;
};

ModelClassTable& model_class_table() {
  // Built once by a static local initializer, which C++ runs a single time even under concurrent
  // first calls; it is never deleted, so it stays usable during static destruction.
  static ModelClassTable* table = [] {
    auto* made = new ModelClassTable();
    made->entries.emplace_back(std::string(CHAT_OPENAI_CLASS_PATH), make_chat_openai);
    made->entries.emplace_back(std::string(OPENAI_EMBEDDINGS_CLASS_PATH), make_openai_embeddings);
    return made;
  }();
  return *table;
}

// Returns the part before the last dot: 'a.b.C' gives 'a.b', and a path without a dot gives an
// empty module.
std::string_view module_of(std::string_view class_path) {
  const auto dot = class_path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : class_path.substr(0, dot);
}

}  // namespace

void register_model_class(std::string class_path, ModelFactory factory) {
  if (class_path.empty() || !factory) throw std::invalid_argument("A model class needs a class path and a factory.");
  ModelClassTable& table = model_class_table();
  std::lock_guard lock(table.mutex);
  for (auto& [path, existing] : table.entries) {
    if (path == class_path) {
      // A second registration under the same path overwrites the factory, built-ins included, and
      // keeps the entry's place in the order.
      existing = std::move(factory);
      return;
    }
  }
  table.entries.emplace_back(std::move(class_path), std::move(factory));
}

bool unregister_model_class(std::string_view class_path) {
  ModelClassTable& table = model_class_table();
  std::lock_guard lock(table.mutex);
  for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
    if (it->first == class_path) {
      table.entries.erase(it);
      return true;
    }
  }
  return false;
}

ModelFactory find_model_class(std::string_view class_path) {
  ModelClassTable& table = model_class_table();
  std::lock_guard lock(table.mutex);
  for (const auto& [path, factory] : table.entries) {
    // A copy is returned, so the caller runs the factory after the lock is released.
    if (path == class_path) return factory;
  }
  return {};
}

bool has_model_module(std::string_view module_path) {
  ModelClassTable& table = model_class_table();
  std::lock_guard lock(table.mutex);
  for (const auto& entry : table.entries) {
    if (module_of(entry.first) == module_path) return true;
  }
  return false;
}

std::vector<std::string> registered_model_classes() {
  ModelClassTable& table = model_class_table();
  std::lock_guard lock(table.mutex);
  std::vector<std::string> paths;
  for (const auto& entry : table.entries) paths.push_back(entry.first);
  return paths;
}

}  // namespace provider_clients::langchain
