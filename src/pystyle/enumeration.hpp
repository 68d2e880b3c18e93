// String enumerations declared from one (NAME, "value") table.
//
//   namespace vorn_rizurodez::schema {
//   VORN_STRING_ENUM(BatchStatus, (CANCELING, "canceling"), (COMPLETED, "completed"))
//   }
//
//   using Traits = pystyle::enum_traits<BatchStatus>;
//   to_string(BatchStatus::CANCELING);          // "canceling" (the value)
//   Traits::name(BatchStatus::CANCELING);       // "CANCELING"
//   Traits::class_name;                         // "BatchStatus"
//   Traits::from_value("completed");            // std::optional<BatchStatus>
//   Traits::from_name("COMPLETED");             // std::optional<BatchStatus>
//   for (BatchStatus s : Traits::members()) {}  // declaration order
//   Traits::values();                           // {"canceling", "completed"}
//   BatchStatus::CANCELING == "canceling";      // true (both orders)
//   pystyle::repr(BatchStatus::CANCELING);      // <BatchStatus.CANCELING: 'canceling'> (repr.hpp)
//   Json j = BatchStatus::COMPLETED;            // "completed"; j.get<BatchStatus>() looks up by value
//
// Looking a member up by value and raising a package error when it is unknown is done by
// the caller, which owns the error and its message:
//
//   auto status = Traits::from_value(text);
//   if (!status) throw RizurodezValueError("Unknown batch status: " + std::string(text));
//
// `pystyle::enum_from_value<E>(text)` does the same with the host's own error text
// ("'x' is not a valid BatchStatus", as std::invalid_argument); JSON reading uses it.
//
// The macro must be used at namespace scope (any namespace). It supports up to 128 members.
// Members are numbered from 0 in declaration order, so a member's index is its position in
// the table and `to_string` is an array read.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace pystyle {

struct EnumEntry {
  std::string_view name;
  std::string_view value;
};

template <class E>
struct EnumTable {
  std::string_view class_name;
  std::span<const EnumEntry> entries;
};

// True for enumerations declared with VORN_STRING_ENUM (found through ADL).
template <class E>
concept StringEnum = std::is_enum_v<E> && requires(E e) {
  { vorn_enum_table(e) } -> std::same_as<EnumTable<E>>;
};

// Iterates the members of an enumeration in declaration order.
template <class E>
class EnumMembers {
 public:
  class iterator {
   public:
    using value_type = E;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    constexpr iterator() = default;
    constexpr explicit iterator(std::size_t index) : index_(index) {}
    constexpr E operator*() const { return static_cast<E>(index_); }
    constexpr iterator& operator++() {
      ++index_;
      return *this;
    }
    constexpr iterator operator++(int) {
      iterator before = *this;
      ++index_;
      return before;
    }
    constexpr bool operator==(const iterator&) const = default;

   private:
    std::size_t index_ = 0;
  };

  constexpr explicit EnumMembers(std::size_t count) : count_(count) {}
  constexpr iterator begin() const { return iterator(0); }
  constexpr iterator end() const { return iterator(count_); }
  constexpr std::size_t size() const { return count_; }

 private:
  std::size_t count_;
};

template <StringEnum E>
struct enum_traits {
  static constexpr EnumTable<E> table = vorn_enum_table(E{});
  static constexpr std::string_view class_name = table.class_name;

  static constexpr std::size_t size() { return table.entries.size(); }
  static constexpr EnumMembers<E> members() { return EnumMembers<E>(size()); }

  // All values (or names) in declaration order, e.g. for "must be one of ..." messages.
  static std::vector<std::string_view> values() {
    std::vector<std::string_view> out;
    for (const auto& item : table.entries) out.push_back(item.value);
    return out;
  }
  static std::vector<std::string_view> names() {
    std::vector<std::string_view> out;
    for (const auto& item : table.entries) out.push_back(item.name);
    return out;
  }

  static constexpr std::string_view value(E e) { return entry(e).value; }
  static constexpr std::string_view name(E e) { return entry(e).name; }

  static constexpr std::optional<E> from_value(std::string_view text) {
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
      if (table.entries[i].value == text) return static_cast<E>(i);
    }
    return std::nullopt;
  }
  static constexpr std::optional<E> from_name(std::string_view text) {
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
      if (table.entries[i].name == text) return static_cast<E>(i);
    }
    return std::nullopt;
  }

 private:
  static constexpr const EnumEntry& entry(E e) {
    const auto index = static_cast<std::size_t>(e);
    if (index >= table.entries.size()) throw std::out_of_range("enumeration value out of range");
    return table.entries[index];
  }
};

// Looks a member up by value; an unknown value throws std::invalid_argument with the host's
// text, e.g. "'x' is not a valid BatchStatus".
std::string enum_unknown_value_message(std::string_view value, std::string_view class_name);

template <StringEnum E>
E enum_from_value(std::string_view text) {
  if (auto found = enum_traits<E>::from_value(text)) return *found;
  throw std::invalid_argument(enum_unknown_value_message(text, enum_traits<E>::class_name));
}

template <StringEnum E, class BasicJson>
E enum_from_json(const BasicJson& j) {
  if (!j.is_string()) {
    throw std::invalid_argument(enum_unknown_value_message(j.dump(), enum_traits<E>::class_name));
  }
  return enum_from_value<E>(j.template get_ref<const typename BasicJson::string_t&>());
}

}  // namespace pystyle

// --- preprocessor machinery: apply a macro to each (NAME, "value") pair -----------------
#define VORN_PP_PARENS ()
#define VORN_PP_EXPAND(...) VORN_PP_EXPAND3(VORN_PP_EXPAND3(VORN_PP_EXPAND3(VORN_PP_EXPAND3(__VA_ARGS__))))
#define VORN_PP_EXPAND3(...) VORN_PP_EXPAND2(VORN_PP_EXPAND2(VORN_PP_EXPAND2(VORN_PP_EXPAND2(__VA_ARGS__))))
#define VORN_PP_EXPAND2(...) VORN_PP_EXPAND1(VORN_PP_EXPAND1(VORN_PP_EXPAND1(VORN_PP_EXPAND1(__VA_ARGS__))))
#define VORN_PP_EXPAND1(...) VORN_PP_EXPAND0(VORN_PP_EXPAND0(__VA_ARGS__))
#define VORN_PP_EXPAND0(...) __VA_ARGS__
#define VORN_PP_FOR_EACH(macro, ...) __VA_OPT__(VORN_PP_EXPAND(VORN_PP_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define VORN_PP_FOR_EACH_STEP(macro, first, ...) \
  macro first __VA_OPT__(VORN_PP_FOR_EACH_AGAIN VORN_PP_PARENS(macro, __VA_ARGS__))
#define VORN_PP_FOR_EACH_AGAIN() VORN_PP_FOR_EACH_STEP

#define VORN_ENUM_MEMBER_(name, value) name,
#define VORN_ENUM_ENTRY_(name, value) ::pystyle::EnumEntry{#name, value},

#define VORN_STRING_ENUM(Type, ...)                                                             \
  enum class Type { VORN_PP_FOR_EACH(VORN_ENUM_MEMBER_, __VA_ARGS__) };                         \
  inline constexpr ::pystyle::EnumEntry vorn_enum_entries_##Type##_[] = {                       \
      VORN_PP_FOR_EACH(VORN_ENUM_ENTRY_, __VA_ARGS__)};                                         \
  constexpr ::pystyle::EnumTable<Type> vorn_enum_table(Type) {                                  \
    return {#Type, vorn_enum_entries_##Type##_};                                                \
  }                                                                                             \
  constexpr std::string_view to_string(Type e) { return ::pystyle::enum_traits<Type>::value(e); } \
  constexpr bool operator==(Type e, std::string_view text) { return to_string(e) == text; }     \
  inline std::ostream& operator<<(std::ostream& out, Type e) { return out << to_string(e); }    \
  template <class BasicJson>                                                                    \
  void to_json(BasicJson& j, Type e) {                                                          \
    j = to_string(e);                                                                           \
  }                                                                                             \
  template <class BasicJson>                                                                    \
  void from_json(const BasicJson& j, Type& e) {                                                 \
    e = ::pystyle::enum_from_json<Type>(j);                                                     \
  }
