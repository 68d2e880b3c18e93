#include "vorn_rizurodez/schema/type_alias.hpp"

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
      return j.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) ? DMValue(j.get<std::int64_t>())
                                                                              : DMValue(j.get<double>());
    case Json::value_t::number_float:
      return DMValue(j.get<double>());
    case Json::value_t::string:
      return DMValue(j.get<std::string>());
    case Json::value_t::array: {
      DMValue::Sequence items;
      items.reserve(j.size());
      for (const auto& item : j) items.push_back(dm_value_from_json(item));
      return DMValue(std::move(items));
    }
    case Json::value_t::object: {
      DMValue::Mapping entries;
      entries.reserve(j.size());
      for (const auto& [key, item] : j.items()) entries.emplace_back(key, dm_value_from_json(item));
      return DMValue(std::move(entries));
    }
    default:
      throw std::invalid_argument("A binary JSON value is no decision value");
  }
}

}  // namespace vorn_rizurodez::schema
