/*
 * Stores a provider client's error with its type name, response parts and attributes, and splits
 * the type name at its last dot into module and class.
 */
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"

#include <stdexcept>

namespace vorn_rizurodez::exceptions {

// The base is built before the members, so args.type_name is copied into the base's context before
// type_name_ moves it; null attributes become an empty object.
RawProviderError::RawProviderError(RawProviderErrorArgs args)
    : BaseError(std::move(args.message), Json{{"type_name", args.type_name}}),
      type_name_(std::move(args.type_name)),
      status_code_(args.status_code),
      headers_(std::move(args.headers)),
      body_(std::move(args.body)),
      attributes_(args.attributes.is_null() ? Json::object() : std::move(args.attributes)) {
  // Any other non-object, such as an array, is rejected.
  if (!attributes_.is_object()) {
    throw std::invalid_argument("RawProviderError attributes must be a JSON object");
  }
}

std::string_view RawProviderError::class_name() const noexcept {
  const std::string_view name = type_name_;
  const auto dot = name.rfind('.');
  // "openai.RateLimitError" has its last dot at 6, giving "RateLimitError"; a name without a dot
  // is returned whole.
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

std::string_view RawProviderError::module_name() const noexcept {
  const std::string_view name = type_name_;
  const auto dot = name.rfind('.');
  // "a.b.C" gives "a.b".
  return dot == std::string_view::npos ? std::string_view{} : name.substr(0, dot);
}

const Json* RawProviderError::attribute(std::string_view name) const noexcept {
  const auto found = attributes_.find(name);
  return found == attributes_.end() ? nullptr : &*found;
}

}  // namespace vorn_rizurodez::exceptions
