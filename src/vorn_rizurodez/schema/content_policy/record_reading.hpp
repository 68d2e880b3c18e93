#pragma once
// Reading constraint records from configuration mappings: wrong kinds and unknown member
// values fail as the record's ValidationError; keys the record does not declare are ignored.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pystyle/enumeration.hpp"
#include "vorn_rizurodez/schema/content_policy/constraint.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::schema::content_policy_detail {

using Json = nlohmann::ordered_json;

inline void require_object(const Json& mapping, std::string_view record) {
  if (!mapping.is_object()) throw ValidationError(record, "", "Input should be a valid dictionary");
}

inline std::optional<std::int64_t> read_int(const Json& mapping, std::string_view record, const char* field) {
  auto found = mapping.find(field);
  if (found == mapping.end() || found->is_null()) return std::nullopt;
  if (!found->is_number_integer()) throw ValidationError(record, field, "Input should be a valid integer");
  return found->get<std::int64_t>();
}

// An integer or a list of exactly two integers.
inline std::optional<SizeBound> read_bound(const Json& mapping, std::string_view record, const char* field) {
  auto found = mapping.find(field);
  if (found == mapping.end() || found->is_null()) return std::nullopt;
  if (found->is_number_integer()) return SizeBound{found->get<std::int64_t>()};
  if (found->is_array() && found->size() == 2 && (*found)[0].is_number_integer() && (*found)[1].is_number_integer()) {
    return SizeBound{PixelPair{(*found)[0].get<std::int64_t>(), (*found)[1].get<std::int64_t>()}};
  }
  throw ValidationError(record, field, "Input should be a valid integer or a tuple of two integers");
}

template <pystyle::StringEnum E>
std::optional<E> read_enum(const Json& mapping, std::string_view record, const char* field) {
  auto found = mapping.find(field);
  if (found == mapping.end() || found->is_null()) return std::nullopt;
  if (found->is_string()) {
    if (auto member = pystyle::enum_traits<E>::from_value(found->get_ref<const std::string&>())) return member;
  }
  throw ValidationError(record, field, "Input should be one of the values of " +
                                           std::string(pystyle::enum_traits<E>::class_name));
}

inline bool has_null(const Json& mapping, const char* field) {
  auto found = mapping.find(field);
  return found != mapping.end() && found->is_null();
}

// An enumeration field the record cannot do without: absent or null is "Field required".
template <pystyle::StringEnum E>
E read_required_enum(const Json& mapping, std::string_view record, const char* field) {
  auto member = read_enum<E>(mapping, record, field);
  if (!member) throw ValidationError(record, field, "Field required");
  return *member;
}

// An enumeration field with a default: absent gives nothing (the default stands), null is
// refused as no text.
template <pystyle::StringEnum E>
std::optional<E> read_defaulted_enum(const Json& mapping, std::string_view record, const char* field) {
  auto member = read_enum<E>(mapping, record, field);
  if (has_null(mapping, field)) throw ValidationError(record, field, "Input should be a valid string");
  return member;
}

}  // namespace vorn_rizurodez::schema::content_policy_detail
