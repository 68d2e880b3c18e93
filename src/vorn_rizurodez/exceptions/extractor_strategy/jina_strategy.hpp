#pragma once
// Errors of the Jina HTTP interface by their HTTP status alone: the `status` attribute, else
// the status of the response the error carries. Every server status resolves to a server-side
// error; 502, 503, 504 and the statuses the shared table marks as overloaded to
// ProviderOverloadedError.

#include <array>
#include <optional>

#include "vorn_rizurodez/exceptions/extractor_strategy/extractor_strategy.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/raw_error_names.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

inline constexpr int HTTP_SERVER_ERROR_MIN = 500;
inline constexpr int HTTP_SERVER_ERROR_MAX = 600;  // excluded
inline constexpr std::array<int, 3> HTTP_OVERLOADED_STATUSES{502, 503, 504};

const ErrorTable& JINA_STATUS_CODE_MAPPING();
// How our Jina client names its failures; transport failures keep the HTTP client's names,
// which the common strategy resolves.
const RawErrorNames& JINA_RAW_ERROR_NAMES();

class JinaExtractionStrategy : public BaseExtractionStrategy {
 public:
  VORN_EXTRACTION_STRATEGY(JinaExtractionStrategy)

  const ErrorTable& status_code_mapping() const override;
  // `status` when present and not null (an integer, else no status); otherwise the status of
  // the error's response.
  std::optional<int> extract_status_code(const RaisedError& error) const override;
};

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
