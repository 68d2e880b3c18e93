/*
 * Demangles a type's name with the C++ ABI demangler, falling back to the raw name when that
 * fails, then keeps only the part after the last scope separator.
 */
#include "vorn_rizurodez/utils/class_name.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace vorn_rizurodez::utils {

std::string unqualified_class_name(const std::type_info& type) {
  const char* mangled = type.name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // The text after the last "::" outside template arguments.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    // Only a "::" outside angle brackets moves the start, so "ns::Outer<a::B>::Summarizer" gives
    // "Summarizer", not "B>::Summarizer".
    if (depth == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

}  // namespace vorn_rizurodez::utils
