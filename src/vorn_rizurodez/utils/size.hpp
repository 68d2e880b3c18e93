#pragma once
// How large a value's payload is, in bytes or binary kilo-, mega- or gigabytes.
//
//   double megabytes = get_size(messages, SizeUnit::MB);   // the request's inline payload
//
// The size is that of the value's payload as it would travel: the bytes of an
// attachment's data, the UTF-8 bytes of a text, the compact JSON text of structured
// values (tool calls and results, thinking, metadata), summed over lists and messages.
// It is not the value's footprint in memory. A value that cannot be written as JSON (a
// text with invalid UTF-8 inside structured data) fails with RizurodezValueError.

#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/message.hpp"

namespace vorn_rizurodez::utils {

using Json = nlohmann::ordered_json;

// The exponent of 1024 that a unit stands for.
enum class SizeUnit : int { BYTES = 0, KB = 1, MB = 2, GB = 3 };

std::size_t payload_size(std::string_view text);
std::size_t payload_size(const Json& value);
std::size_t payload_size(const schema::Attachment& attachment);
std::size_t payload_size(const schema::MessageContent& content);
std::size_t payload_size(const schema::Message& message);
template <class T>
std::size_t payload_size(const std::vector<T>& values) {
  std::size_t total = 0;
  for (const auto& value : values) total += payload_size(value);
  return total;
}

namespace detail {
// ValueError "Invalid value 7 for SizeUnit. Valid values: 0, 1, 2, 3" for a unit outside the set.
void validate_size_unit(SizeUnit unit);
double in_unit(std::size_t bytes, SizeUnit unit);
[[noreturn]] void throw_size_failure(std::exception_ptr cause);
}  // namespace detail

// The payload size in `unit`, never rounded. RizurodezValueError "Failed to measure the
// size of the object. ..." (the cause attached) when the payload cannot be measured.
template <class T>
double get_size(const T& value, SizeUnit unit = SizeUnit::BYTES) {
  detail::validate_size_unit(unit);
  std::size_t bytes = 0;
  try {
    bytes = payload_size(value);
  } catch (const std::exception&) {
    detail::throw_size_failure(std::current_exception());
  }
  return detail::in_unit(bytes, unit);
}

}  // namespace vorn_rizurodez::utils
