#pragma once
// Binds a factory's settings map to an invoker class's options struct by option name, for
// the three invoker factories (included by their sources only).
//
//   VORN_OPTION_BINDINGS(OpenAIEMInvoker, model_name, api_key, base_url, retry_config)
//   auto options = bind_options(std::type_identity<OpenAIEMInvoker>{}, config, "OpenAIEMInvoker");
//
// A JSON value is read as the option's JSON form; a live object (`KwargValue::object`) is
// taken when it is exactly the option's type (or one alternative of it). A name the class
// does not take, or a value of the wrong type, is a RizurodezTypeError.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/utils/build_invoker.hpp"

namespace vorn_rizurodez::utils::option_binding {

template <class T>
struct is_variant_with_json : std::false_type {};
template <class... Alternatives>
struct is_variant_with_json<std::variant<Alternatives...>>
    : std::bool_constant<(std::same_as<Alternatives, Json> || ...)> {};

template <class T>
struct is_variant_with_text : std::false_type {};
template <class... Alternatives>
struct is_variant_with_text<std::variant<Alternatives...>>
    : std::bool_constant<(std::same_as<Alternatives, std::string> || ...)> {};

template <class T>
struct is_vector : std::false_type {};
template <class Item>
struct is_vector<std::vector<Item>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class Item>
struct is_optional<std::optional<Item>> : std::true_type {};

[[noreturn]] inline void wrong_type(std::string_view class_name, std::string_view key) {
  throw exceptions::RizurodezTypeError("Invalid value for `" + std::string(key) + "` of " + std::string(class_name) +
                                       ". Pass a value of the setting's type and retry.");
}

[[noreturn]] inline void unexpected_keyword(std::string_view class_name, std::string_view key) {
  throw exceptions::RizurodezTypeError(std::string(class_name) + "() got an unexpected keyword argument " +
                                       pystyle::repr(key));
}

// One element of a list setting whose items are variants with a JSON form (tools,
// transformers): texts stay texts where the item takes one, the rest is JSON.
template <class Item>
std::optional<Item> item_from_json(const Json& json) {
  if constexpr (is_variant_with_text<Item>::value) {
    if (json.is_string()) return Item(std::in_place_type<std::string>, json.get<std::string>());
  }
  if constexpr (is_variant_with_json<Item>::value) {
    return Item(std::in_place_type<Json>, json);
  } else if constexpr (std::same_as<Item, std::string>) {
    if (json.is_string()) return json.get<std::string>();
  } else if constexpr (std::same_as<Item, Json>) {
    return json;
  }
  return std::nullopt;
}

// A live object given as one alternative of a variant option (a client configuration
// record for an option that also takes its JSON form).
template <class T>
std::optional<T> alternative_held(const KwargValue& value) {
  if constexpr (requires { std::variant_size<T>::value; }) {
    return [&]<std::size_t... Index>(std::index_sequence<Index...>) {
      std::optional<T> found;
      ((found ? void() : [&] {
         using Alternative = std::variant_alternative_t<Index, T>;
         if (const Alternative* held = value.object_if<Alternative>()) found.emplace(std::in_place_index<Index>, *held);
       }()), ...);
      return found;
    }(std::make_index_sequence<std::variant_size_v<T>>{});
  } else {
    return std::nullopt;
  }
}

template <class T>
T take(const KwargValue& value, std::string_view key, std::string_view class_name) {
  if (const T* held = value.object_if<T>()) return *held;
  if (auto alternative = alternative_held<T>(value)) return std::move(*alternative);
  if (const Json* json = value.json()) {
    if constexpr (std::same_as<T, Json>) {
      return *json;
    } else if constexpr (is_variant_with_json<T>::value) {
      if constexpr (is_variant_with_text<T>::value) {
        if (json->is_string()) return T(std::in_place_type<std::string>, json->get<std::string>());
      }
      return T(std::in_place_type<Json>, *json);
    } else if constexpr (std::same_as<T, std::string>) {
      if (json->is_string()) return json->get<std::string>();
    } else if constexpr (std::same_as<T, bool>) {
      if (json->is_boolean()) return json->get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (json->is_number_integer()) return json->get<T>();
    } else if constexpr (std::is_floating_point_v<T>) {
      if (json->is_number()) return json->get<T>();
    } else if constexpr (is_vector<T>::value) {
      if (json->is_array()) {
        T items;
        for (const auto& element : *json) {
          auto item = item_from_json<typename T::value_type>(element);
          if (!item) wrong_type(class_name, key);
          items.push_back(std::move(*item));
        }
        return items;
      }
    }
  }
  wrong_type(class_name, key);
}

// Writes one setting into an option field; null clears an optional field.
template <class Field>
void assign(Field& field, const KwargValue& value, std::string_view key, std::string_view class_name) {
  if constexpr (is_optional<Field>::value) {
    if (const Json* json = value.json(); json && json->is_null()) {
      field.reset();
      return;
    }
    if (const Field* held = value.object_if<Field>()) {
      field = *held;
      return;
    }
    field = take<typename Field::value_type>(value, key, class_name);
  } else {
    field = take<Field>(value, key, class_name);
  }
}

}  // namespace vorn_rizurodez::utils::option_binding

#define VORN_OPTION_BINDING_EXPAND(...) __VA_ARGS__
#define VORN_OPTION_BINDING_FIELD(field)                                                        \
  if (key == #field) {                                                                           \
    ::vorn_rizurodez::utils::option_binding::assign(options.field, value, #field, class_name); \
    continue;                                                                                    \
  }
#define VORN_OPTION_BINDING_PARENS ()
#define VORN_OPTION_BINDING_FOR_EACH(macro, ...) \
  __VA_OPT__(VORN_OPTION_BINDING_E5(VORN_OPTION_BINDING_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define VORN_OPTION_BINDING_FOR_EACH_STEP(macro, first, ...) \
  macro(first) __VA_OPT__(VORN_OPTION_BINDING_FOR_EACH_AGAIN VORN_OPTION_BINDING_PARENS(macro, __VA_ARGS__))
#define VORN_OPTION_BINDING_FOR_EACH_AGAIN() VORN_OPTION_BINDING_FOR_EACH_STEP
#define VORN_OPTION_BINDING_E5(...) VORN_OPTION_BINDING_E4(VORN_OPTION_BINDING_E4(VORN_OPTION_BINDING_E4(__VA_ARGS__)))
#define VORN_OPTION_BINDING_E4(...) VORN_OPTION_BINDING_E3(VORN_OPTION_BINDING_E3(VORN_OPTION_BINDING_E3(__VA_ARGS__)))
#define VORN_OPTION_BINDING_E3(...) VORN_OPTION_BINDING_E2(VORN_OPTION_BINDING_E2(VORN_OPTION_BINDING_E2(__VA_ARGS__)))
#define VORN_OPTION_BINDING_E2(...) VORN_OPTION_BINDING_E1(VORN_OPTION_BINDING_E1(VORN_OPTION_BINDING_E1(__VA_ARGS__)))
#define VORN_OPTION_BINDING_E1(...) __VA_ARGS__

// Defines `bind_options(std::type_identity<Invoker>, config, class_name)` in the current
// namespace: every named field of `Invoker::Options` is bound; any other name is refused.
#define VORN_OPTION_BINDINGS(Invoker, ...)                                                             \
  [[maybe_unused]] typename Invoker::Options bind_options(std::type_identity<Invoker>,                 \
                                                          const ::vorn_rizurodez::utils::InvokerConfig& config, \
                                                          std::string_view class_name) {                 \
    typename Invoker::Options options;                                                                 \
    for (const auto& [key, value] : config) {                                                          \
      VORN_OPTION_BINDING_FOR_EACH(VORN_OPTION_BINDING_FIELD, __VA_ARGS__)                             \
      ::vorn_rizurodez::utils::option_binding::unexpected_keyword(class_name, key);                    \
    }                                                                                                  \
    return options;                                                                                    \
  }
