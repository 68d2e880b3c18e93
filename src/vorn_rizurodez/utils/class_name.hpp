#pragma once
// The unqualified name of an object's own (most derived) class, as the host reports a
// class's `__name__`: what components report as their name in traces and messages.
//
//   class Summarizer : public UsesLM { ... };
//   dynamic_class_name(summarizer);   // "Summarizer", also through a base reference
//
// While a base constructor runs, the object is still of the base's class; call it after
// construction.

#include <string>
#include <typeinfo>

namespace vorn_rizurodez::utils {

// "ns::Outer<int>::Summarizer" -> "Summarizer".
std::string unqualified_class_name(const std::type_info& type);

template <class T>
std::string dynamic_class_name(const T& object) {
  return unqualified_class_name(typeid(object));
}

}  // namespace vorn_rizurodez::utils
