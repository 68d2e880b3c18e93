#pragma once
// Keeps only streamed events of chosen base types, with their start and end events.
//
//   EventFilterOutputTransformer filter({"thinking"});
//   // passes "thinking", "thinking_start", "thinking_end"; drops everything else
//
// The final output is not touched. Matching is exact and case-sensitive.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vorn_rizurodez/output_transformer/identity_output_transformer.hpp"

namespace vorn_rizurodez::output_transformer {

class EventFilterOutputTransformer : public IdentityOutputTransformer {
 public:
  // Throws RizurodezValueError when an entry is empty, blank, or only a suffix.
  explicit EventFilterOutputTransformer(const std::vector<std::string>& event_types);

  std::unordered_set<std::string> allowed_event_types;

  // "thinking_start" and "thinking_end" give "thinking"; at most one suffix is removed.
  static std::string extract_base_event_type(std::string_view event_type);

 protected:
  std::vector<EventPtr> transform_single_event(const EventPtr& event) override;

 private:
  static std::unordered_set<std::string> build_allowed_event_types(const std::vector<std::string>& event_types);
};

}  // namespace vorn_rizurodez::output_transformer
