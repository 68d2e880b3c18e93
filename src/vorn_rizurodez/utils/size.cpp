/*
 * Measures how many bytes a value's payload takes, with one overload per kind of content, and
 * converts a byte count into a power-of-1024 unit. get_size in the header checks the unit first,
 * then measures, and turns any exception thrown while measuring into the RizurodezValueError that
 * throw_size_failure builds, with the original exception as its cause.
 */
#include "vorn_rizurodez/utils/size.hpp"

#include <cmath>
#include <string>

#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::utils {

using exceptions::RizurodezOSError;
using exceptions::RizurodezValueError;

std::size_t payload_size(std::string_view text) { return text.size(); }

std::size_t payload_size(const Json& value) {
  // Text values count as their bytes; everything else as its compact JSON text. An
  // invalid UTF-8 text inside structured data makes the dump fail, as it would on the wire.
  if (value.is_string()) return value.get_ref<const std::string&>().size();
  return value.dump().size();
}

std::size_t payload_size(const schema::Attachment& attachment) { return attachment.data.size(); }

std::size_t payload_size(const schema::MessageContent& content) {
  // Text and attachment contents count their raw bytes, and a null attachment pointer counts zero.
  // Every other alternative is converted to JSON and counted as its compact dump.
  return std::visit(
      [](const auto& item) -> std::size_t {
        using Item = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<Item, std::string>) {
          return item.size();
        } else if constexpr (std::is_same_v<Item, std::shared_ptr<schema::Attachment>>) {
          return item ? item->data.size() : 0;
        } else {
          return Json(item).dump().size();
        }
      },
      content);
}

std::size_t payload_size(const schema::Message& message) {
  std::size_t total = payload_size(message.contents);
  // Metadata counts only when it carries something: null and {} add nothing, while [] adds its
  // 2-byte dump and the number 0 adds 1 byte.
  if (!message.metadata.is_null() && !(message.metadata.is_object() && message.metadata.empty())) {
    total += message.metadata.dump().size();
  }
  return total;
}

namespace detail {

void validate_size_unit(SizeUnit unit) {
  const int value = static_cast<int>(unit);
  // The check is on the number because a SizeUnit cast from any int can hold a value outside the
  // four enumerators, such as 7.
  if (value < 0 || value > 3) {
    throw vorn_core::ValueError("Invalid value " + std::to_string(value) +
                                " for SizeUnit. Valid values: 0, 1, 2, 3");
  }
}

double in_unit(std::size_t bytes, SizeUnit unit) {
  // For example, 3145728 bytes in MB is 3145728 / 1024^2 = 3.0, and BYTES divides by 1024^0 = 1.
  return static_cast<double>(bytes) / std::pow(1024.0, static_cast<int>(unit));
}

void throw_size_failure(std::exception_ptr cause) {
  throw vorn_core::with_cause(
      RizurodezValueError("Failed to measure the size of the object. Make sure the object can be pickled, then retry.",
                          nullptr, cause),
      cause);
}

}  // namespace detail

}  // namespace vorn_rizurodez::utils
