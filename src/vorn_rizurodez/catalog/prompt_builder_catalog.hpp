#pragma once
// Named prompt builders loaded at once, one per record with the columns "name", "system",
// "user" and "kwargs" (a JSON object of the builder's other settings).
//
//   auto prompts = PromptBuilderCatalog::from_records({Json{
//       {"name", "answer_question"}, {"system", "Answer from {context}."}, {"user", "{query}"},
//       {"kwargs", R"({"key_defaults": {"context": "<default context>"}, "use_jinja": false})"}}});
//   prompts["answer_question"]->format(Json{{"query", "Why?"}});

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "vorn_rizurodez/catalog/catalog.hpp"
#include "vorn_rizurodez/prompt_builder/prompt_builder.hpp"

namespace vorn_rizurodez::catalog {

inline const std::set<std::string, std::less<>> PROMPT_BUILDER_REQUIRED_COLUMNS = {"name", "system", "user", "kwargs"};

class PromptBuilderCatalog : public BaseCatalog<PromptBuilderCatalog, prompt_builder::PromptBuilder> {
 public:
  // Checks the columns, then builds the record's prompt builder: the two templates and the
  // settings of "kwargs" (none when the cell is empty or no JSON). Throws the column
  // check's error, RizurodezTypeError for settings that are no mapping or not the
  // builder's, and the builder's own errors (both templates empty).
  static std::pair<std::string, std::shared_ptr<prompt_builder::PromptBuilder>> _init_component(
      const CatalogRecord& data, const Objects* objects = nullptr);
};

}  // namespace vorn_rizurodez::catalog
