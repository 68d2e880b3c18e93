/*
 * Converts between JSON and DMValue in both directions, recursively. Objects and arrays keep their
 * order, and attachments and shared links appear only on the way out.
 */
#include "vorn_rizurodez/schema/type_alias.hpp"

#include "vorn_rizurodez/schema/message.hpp"

namespace vorn_rizurodez::schema {

DMValue dm_value_from_json(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return DMValue(nullptr);
    case Json::value_t::boolean:
      return DMValue(j.get<bool>());
    case Json::value_t::number_integer:
      return DMValue(j.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      // An unsigned value up to INT64_MAX stays an integer, and anything larger becomes a double.
      // For example, 2^63 is read as 9.223372036854776e18.
      return j.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) ? DMValue(j.get<std::int64_t>())
                                                                              : DMValue(j.get<double>());
    case Json::value_t::number_float:
      return DMValue(j.get<double>());
    case Json::value_t::string:
      return DMValue(j.get_ref<const std::string&>());
    case Json::value_t::array: {
      DMValue::Sequence items;
      items.reserve(j.size());
      // Each item is converted recursively, so nesting depth follows the JSON.
      for (const auto& item : j) items.push_back(dm_value_from_json(item));
      return DMValue(std::move(items));
    }
    case Json::value_t::object: {
      DMValue::Mapping entries;
      entries.reserve(j.size());
      // The object's own entries, not items(): its proxies cost more than the copy.
      for (const auto& [key, item] : j.get_ref<const Json::object_t&>()) entries.emplace_back(key, dm_value_from_json(item));
      return DMValue(std::move(entries));
    }
    // Any other kind, binary included, throws std::invalid_argument.
    default:
      throw std::invalid_argument("A binary JSON value is no decision value");
  }
}

Json dm_value_to_json(const DMValue& value) {
  return std::visit(
      [](const auto& item) -> Json {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, std::shared_ptr<Attachment>>) {
          // A null attachment pointer is written as JSON null.
          return item ? attachment_to_json(*item) : Json(nullptr);
        } else if constexpr (std::is_same_v<T, DMValue::Mapping>) {
          Json out = Json::object();
          // On an ordered_json object, a repeated key keeps its first position and takes the last
          // value.
          for (const auto& [key, entry] : item) out[key] = dm_value_to_json(entry);
          return out;
        } else if constexpr (std::is_same_v<T, DMValue::Sequence>) {
          Json out = Json::array();
          for (const auto& entry : item) out.push_back(dm_value_to_json(entry));
          return out;
        } else if constexpr (std::is_same_v<T, DMValue::Shared>) {
          // A link is written as the value it shares, so the JSON never shows sharing, and reading
          // it back gives an unshared copy.
          return dm_value_to_json(*item);
        } else {
          // The scalar kinds left here (null, bool, int64, double and string) map directly onto
          // JSON.
          return Json(item);
        }
      },
      value.value);
}

}  // namespace vorn_rizurodez::schema
