#pragma once
// How our provider clients name a failed call in the terms of the provider's own client
// library, so that the strategy tables (keyed by those names and attributes) recognise it.
//
//   const RawErrorNames& names = OPENAI_RAW_ERROR_NAMES();
//   throw RawProviderError(names.status_error(429, text, response_headers, body));
//   throw RawProviderError(names.transport_error(TransportFailure::timeout, text));
//
// Each provider's table lives beside its strategy; the strategy tests build their raw errors
// from it, so a name a client produces and a name a strategy reads cannot drift apart.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

// A call that got no response.
enum class TransportFailure { connect, timeout };

struct RawErrorNames {
  // Fills in the attributes the provider's strategy reads. Called after the type name, the
  // message, the response (status and headers) and the body are set; `transport` is the
  // failure of a call that got no response.
  using AttributeFiller = std::function<void(RawProviderErrorArgs& args, std::optional<TransportFailure> transport)>;

  std::vector<std::pair<int, std::string>> by_status;  // exact statuses first
  std::string client_error;                            // any other 4xx
  std::string server_error;                            // any other status
  std::string connection;
  std::string timeout;
  AttributeFiller fill_attributes = {};

  std::string_view name_for_status(int status) const;
  std::string_view name_for(TransportFailure failure) const;

  // The raw error for a response with a failing status.
  RawProviderErrorArgs status_error(int status, std::string message, HeaderFields headers = {},
                                    Json body = nullptr) const;
  // The raw error for a call that got no response.
  RawProviderErrorArgs transport_error(TransportFailure failure, std::string message) const;
};

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
