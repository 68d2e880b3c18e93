/*
 * Readers that turn provider JSON into statuses and header fields, plus the attribute filler for
 * clients that record the status and body. Each reader answers nothing, or an empty list, for a
 * value of the wrong kind rather than throwing.
 */
#include "vorn_rizurodez/exceptions/extractor_strategy/strategy_support.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace vorn_rizurodez::exceptions::extractor_strategy {

std::optional<std::int64_t> digit_status_code(const Json& value) {
  // Checked first, so a boolean never counts as a status.
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // Unsigned values above the int64 maximum cannot be held and give nothing.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  std::int64_t status = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    // Refuses the next digit before it can overflow: with status 922337203685477580 and digit 8,
    // (max - 8) / 10 is 922337203685477579, so the text is refused, while digit 7 is still
    // accepted and yields the maximum.
    if (status > (std::numeric_limits<std::int64_t>::max() - (digit - '0')) / 10) return std::nullopt;
    status = status * 10 + (digit - '0');
  }
  return status;
}

std::optional<int> integer_status(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(number);
  }
  const auto number = value->get<std::int64_t>();
  // Signed values outside int give nothing rather than wrapping.
  if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(number);
}

HeaderFields header_fields(const Json* headers) {
  HeaderFields fields;
  if (headers == nullptr || !headers->is_object()) return fields;
  for (const auto& [name, value] : headers->items()) {
    // Text values are kept as they are; numbers, booleans and nested values become their JSON
    // text, so 7 becomes "7".
    fields.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
  }
  return fields;
}

RawErrorNames::AttributeFiller status_code_and_body_attributes() {
  return [](RawProviderErrorArgs& args, std::optional<TransportFailure> transport) {
    // A transport failure has no response, so nothing is recorded; otherwise status_code must be
    // set, since it is dereferenced.
    if (transport) return;
    args.attributes["status_code"] = *args.status_code;
    args.attributes["body"] = args.body;
  };
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
