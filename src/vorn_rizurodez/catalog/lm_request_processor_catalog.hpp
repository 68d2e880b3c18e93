#pragma once
// Named request processors loaded at once, one per record: the invoker's cells as the LM
// invoker catalog reads them ("model_id", "credentials", "config") and the prompt's
// ("system_template", "user_template", "prompt_builder_kwargs"), built by
// `build_lm_request_processor`.
//
//   auto processors = LMRequestProcessorCatalog::from_csv("processors.csv");
//   auto output = co_await processors["answer_question"]->process({.prompt_kwargs = {{"query", "Why?"}}});

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "vorn_rizurodez/catalog/catalog.hpp"
#include "vorn_rizurodez/request_processor/lm_request_processor.hpp"

namespace vorn_rizurodez::catalog {

inline const std::set<std::string, std::less<>> LM_REQUEST_PROCESSOR_REQUIRED_COLUMNS = {
    "name", "model_id", "credentials", "config", "system_template", "user_template", "prompt_builder_kwargs"};

class LMRequestProcessorCatalog
    : public BaseCatalog<LMRequestProcessorCatalog, request_processor::LMRequestProcessor> {
 public:
  static std::pair<std::string, std::shared_ptr<request_processor::LMRequestProcessor>> _init_component(
      const CatalogRecord& data, const Objects* objects = nullptr);
};

}  // namespace vorn_rizurodez::catalog
