#pragma once
// Which error extractor translates the raw errors of each model provider.
//
//   auto extractor = (*get_error_extractor(ModelProvider::OPENAI))();   // make it once, keep it
//   get_error_extractor(ModelProvider::GROQ)->name();                 // "CommonErrorExtractor"
//   EXTRACTOR_MAP().set(ModelProvider::GROQ, make_provider_extractor(strategy_class<MyStrategy>()));
//
// EXTRACTOR_MAP is shared, mutable state: every access goes through its lock, so lookups,
// changes and listings may run on any threads at once. Changes apply to later lookups;
// extractors made earlier keep their strategies.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_rizurodez/exceptions/error_extractor/error_extractor.hpp"
#include "vorn_rizurodez/schema/model_provider.hpp"

namespace vorn_rizurodez::exceptions::error_extractor {

using schema::ModelProvider;

// An ordered map from provider (by its value, so "openai" and ModelProvider::OPENAI are one
// key) to extractor class, guarded by a reader-writer lock.
class ExtractorMap {
 public:
  using Entry = std::pair<std::string, ExtractorClassPtr>;

  ExtractorMap() = default;
  explicit ExtractorMap(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  ExtractorMap(const ExtractorMap&) = delete;
  ExtractorMap& operator=(const ExtractorMap&) = delete;

  // The class registered for the provider, or null.
  ExtractorClassPtr get(std::string_view provider) const;
  ExtractorClassPtr get(ModelProvider provider) const { return get(to_string(provider)); }
  // Inserts at the end, or replaces in place.
  void set(std::string provider, ExtractorClassPtr extractor_class);
  void set(ModelProvider provider, ExtractorClassPtr extractor_class) {
    set(std::string(to_string(provider)), std::move(extractor_class));
  }
  bool erase(std::string_view provider);
  bool erase(ModelProvider provider) { return erase(to_string(provider)); }

  // A copy of the entries in order, taken under the lock.
  std::vector<Entry> entries() const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
};

// The registry, built on first use from the providers' strategies.
ExtractorMap& EXTRACTOR_MAP();

// The extractor class for the provider, or CommonErrorExtractor's when it has no entry
// (also for no provider at all). Returns the class; the caller makes one instance.
ExtractorClassPtr get_error_extractor(ModelProvider provider);
ExtractorClassPtr get_error_extractor(std::string_view provider);
ExtractorClassPtr get_error_extractor(std::optional<ModelProvider> provider);

// One new instance of every registered extractor, in the map's order.
std::vector<std::unique_ptr<BaseErrorExtractor>> get_all_provider_extractors();

}  // namespace vorn_rizurodez::exceptions::error_extractor
