#pragma once
// The default extractor: the cross-provider strategy alone. Providers without an extractor
// of their own get it from the registry.

#include "vorn_rizurodez/exceptions/error_extractor/error_extractor.hpp"

namespace vorn_rizurodez::exceptions::error_extractor {

class CommonErrorExtractor : public BaseErrorExtractor {
 public:
  CommonErrorExtractor();
  std::string_view class_name() const noexcept override { return "CommonErrorExtractor"; }

  // The class object the registry hands out (always the same one).
  static const ExtractorClassPtr& extractor_class();
};

}  // namespace vorn_rizurodez::exceptions::error_extractor
