#include "vorn_rizurodez/exceptions/extractor_strategy/strategy_support.hpp"

#include <cstdint>
#include <limits>

namespace vorn_rizurodez::exceptions::extractor_strategy {

std::optional<int> integer_status(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(number);
  }
  const auto number = value->get<std::int64_t>();
  if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(number);
}

HeaderFields header_fields(const Json* headers) {
  HeaderFields fields;
  if (headers == nullptr || !headers->is_object()) return fields;
  for (const auto& [name, value] : headers->items()) {
    fields.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
  }
  return fields;
}

RawErrorNames::AttributeFiller status_code_and_body_attributes() {
  return [](RawProviderErrorArgs& args, std::optional<TransportFailure> transport) {
    if (transport) return;
    args.attributes["status_code"] = *args.status_code;
    args.attributes["body"] = args.body;
  };
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
