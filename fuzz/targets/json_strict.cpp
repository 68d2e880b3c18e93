// The strict JSON reader: a text either reads, and then writes back to a text that reads to
// the same value, or fails with JsonDecodeError.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "pystyle/json.hpp"

namespace {

// Equality where NaN equals NaN (the writer keeps NaN as NaN).
bool same(const pystyle::Json& a, const pystyle::Json& b) {
  if (a.is_number_float() && b.is_number_float() && std::isnan(a.get<double>()) && std::isnan(b.get<double>())) {
    return true;
  }
  if (a.type() != b.type() || a.size() != b.size()) return a == b;
  if (a.is_object()) {
    auto left = a.begin();
    auto right = b.begin();
    for (; left != a.end(); ++left, ++right) {
      if (left.key() != right.key() || !same(left.value(), right.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t index = 0; index < a.size(); ++index) {
      if (!same(a[index], b[index])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pystyle::Json value;
  try {
    value = pystyle::loads(text);
  } catch (const pystyle::JsonDecodeError&) {
    return 0;
  } catch (...) {
    vorn_fuzz::report_escape(std::current_exception(), "pystyle::loads");
  }
  std::string written;
  vorn_fuzz::expect_package_errors([&] { written = pystyle::dumps(value); }, "pystyle::dumps");
  pystyle::Json again;
  try {
    again = pystyle::loads(written);
  } catch (...) {
    std::fprintf(stderr, "==FUZZ== the written text does not read back: %s\n", written.c_str());
    std::abort();
  }
  if (!same(value, again)) {
    std::fprintf(stderr, "==FUZZ== the value changed through dumps: %s\n", written.c_str());
    std::abort();
  }
  return 0;
}
