// The staged extraction reads the hint with the utilities package's retry-after parser, so
// both read the headers the same way.
#include "vorn_rizurodez/exceptions/extractor_strategy/retry_after_hint.hpp"

#include "vorn_rizurodez/utils/retry_after.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

std::optional<std::int64_t> retry_after_hint(const HeaderFields& headers) {
  utils::HeaderFields fields;
  fields.reserve(headers.size());
  for (const auto& [name, value] : headers) fields.emplace_back(name, utils::Json(value));
  return utils::parse_retry_after(fields);
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
