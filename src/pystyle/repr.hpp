// The host's `repr` and `str` text forms of values, for messages and display texts.
//
//   pystyle::repr("it's");                      // "it's" in double quotes: "\"it's\""
//   pystyle::repr(1e-05);                       // "1e-05"
//   pystyle::repr(Json::parse(R"({"a":[1,true,null]})"));   // {'a': [1, True, None]}
//   pystyle::str_of(Json("hi"));                // hi (no quotes at the top level)
//   pystyle::repr(BatchStatus::CANCELING);      // <BatchStatus.CANCELING: 'canceling'>
//
//   pystyle::ReprBuilder("Message")
//       .field("role", role).field("contents", contents).field("metadata", Json::object())
//       .str();   // Message(role=<MessageRole.USER: 'user'>, contents=['hi'], metadata={})
//
// Strings are UTF-8. Printable non-ASCII characters are kept as they are, as the host does;
// control and other non-printable characters become \xhh, \uhhhh or \Uhhhhhhhh. A byte that
// is not part of valid UTF-8 is shown as \xhh.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pystyle/enumeration.hpp"

namespace pystyle {

using Json = nlohmann::ordered_json;

std::string repr(std::string_view text);
inline std::string repr(const char* text) { return repr(std::string_view(text)); }
inline std::string repr(const std::string& text) { return repr(std::string_view(text)); }
inline std::string repr(bool value) { return value ? "True" : "False"; }
inline std::string repr(std::nullptr_t) { return "None"; }
inline std::string repr(std::nullopt_t) { return "None"; }

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string repr(T value) {
  return std::to_string(value);
}

// Shortest text that reads back to the same double, laid out as the host does:
// 1.0, 0.1, 1e-05, 1e+16, inf, -inf, nan, -0.0.
std::string repr(double value);
inline std::string repr(float value) { return repr(static_cast<double>(value)); }

std::string repr(const Json& value);
std::string repr(const nlohmann::json& value);

// The host's `str()`: strings as they are, everything else as repr.
std::string str_of(const Json& value);

template <StringEnum E>
std::string repr(E e) {
  std::string out = "<";
  out += enum_traits<E>::class_name;
  out += '.';
  out += enum_traits<E>::name(e);
  out += ": ";
  out += repr(enum_traits<E>::value(e));
  out += '>';
  return out;
}

template <class T>
std::string repr(const std::optional<T>& value);
template <class T>
std::string repr(const std::vector<T>& items);
template <class K, class V, class C, class A>
std::string repr(const std::map<K, V, C, A>& items);
template <class... T>
std::string repr(const std::tuple<T...>& items);
template <class A, class B>
std::string repr(const std::pair<A, B>& items);

namespace detail {
// Calls repr through ADL, so that types of other namespaces with their own repr take part.
template <class T>
std::string repr_any(const T& value) {
  using pystyle::repr;
  return repr(value);
}
}  // namespace detail

template <class T>
std::string repr(const std::optional<T>& value) {
  return value ? detail::repr_any(*value) : std::string("None");
}

template <class T>
std::string repr(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += detail::repr_any(items[i]);
  }
  out += ']';
  return out;
}

template <class K, class V, class C, class A>
std::string repr(const std::map<K, V, C, A>& items) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : items) {
    if (!first) out += ", ";
    first = false;
    out += detail::repr_any(key);
    out += ": ";
    out += detail::repr_any(value);
  }
  out += '}';
  return out;
}

template <class... T>
std::string repr(const std::tuple<T...>& items) {
  std::string out = "(";
  std::apply(
      [&out](const auto&... item) {
        std::size_t index = 0;
        ((out += (index++ ? ", " : ""), out += detail::repr_any(item)), ...);
      },
      items);
  if constexpr (sizeof...(T) == 1) out += ',';
  out += ')';
  return out;
}

template <class A, class B>
std::string repr(const std::pair<A, B>& items) {
  return "(" + detail::repr_any(items.first) + ", " + detail::repr_any(items.second) + ")";
}

// Writes `Name(field=repr, other=repr)`.
class ReprBuilder {
 public:
  explicit ReprBuilder(std::string_view class_name) : text_(class_name) { text_ += '('; }

  template <class T>
  ReprBuilder& field(std::string_view name, const T& value) {
    return raw_field(name, detail::repr_any(value));
  }
  // A field whose text is already in its final form.
  ReprBuilder& raw_field(std::string_view name, std::string_view text) {
    if (has_fields_) text_ += ", ";
    has_fields_ = true;
    text_ += name;
    text_ += '=';
    text_ += text;
    return *this;
  }
  std::string str() const { return text_ + ')'; }

 private:
  std::string text_;
  bool has_fields_ = false;
};

}  // namespace pystyle
