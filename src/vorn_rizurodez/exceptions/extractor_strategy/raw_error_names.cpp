/*
 * Turns a failed call into the arguments of a raw provider error. The type name comes from the
 * status or the transport failure, and then the provider's filler, if there is one, adds the
 * attributes.
 */
#include "vorn_rizurodez/exceptions/extractor_strategy/raw_error_names.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {

std::string_view RawErrorNames::name_for_status(int status) const {
  for (const auto& [known, name] : by_status) {
    if (known == status) return name;
  }
  // Exact statuses come first. After that, 400 to 499 take client_error, and every other status
  // (302 or 500 alike) takes server_error.
  return status >= 400 && status < 500 ? client_error : server_error;
}

std::string_view RawErrorNames::name_for(TransportFailure failure) const {
  return failure == TransportFailure::timeout ? timeout : connection;
}

RawProviderErrorArgs RawErrorNames::status_error(int status, std::string message, HeaderFields headers,
                                                 Json body) const {
  RawProviderErrorArgs args{.type_name = std::string(name_for_status(status)),
                            .message = std::move(message),
                            .status_code = status,
                            .headers = std::move(headers),
                            .body = std::move(body)};
  // An empty transport tells the filler that a response exists, so status_code is set.
  if (fill_attributes) fill_attributes(args, std::nullopt);
  return args;
}

RawProviderErrorArgs RawErrorNames::transport_error(TransportFailure failure, std::string message) const {
  RawProviderErrorArgs args{.type_name = std::string(name_for(failure)), .message = std::move(message)};
  // Transport arguments leave status_code, headers and body unset.
  if (fill_attributes) fill_attributes(args, failure);
  return args;
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
