/*
 * Builds the default extractor from the cross-provider strategy alone, and gives the registry one
 * class object, made on first use by a function-local static and shared after that.
 */
#include "vorn_rizurodez/exceptions/error_extractor/common_extractor.hpp"

#include "vorn_rizurodez/exceptions/extractor_strategy/common_strategy.hpp"

namespace vorn_rizurodez::exceptions::error_extractor {

CommonErrorExtractor::CommonErrorExtractor()
    : BaseErrorExtractor(StrategyList{std::make_shared<const extractor_strategy::CommonExtractionStrategy>()}) {}

const ExtractorClassPtr& CommonErrorExtractor::extractor_class() {
  static const ExtractorClassPtr the_class = std::make_shared<const ExtractorClass>(
      "CommonErrorExtractor", [] { return std::make_unique<CommonErrorExtractor>(); });
  return the_class;
}

}  // namespace vorn_rizurodez::exceptions::error_extractor
