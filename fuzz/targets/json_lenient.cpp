// The lenient reader of model-written JSON: it takes any text and answers a value or
// nothing, never an error; what it answers must write out.
#include <cstdint>

#include "fuzz_support.hpp"
#include "pystyle/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<pystyle::Json> value;
  try {
    value = pystyle::loads_lenient(text);
  } catch (...) {
    vorn_fuzz::report_escape(std::current_exception(), "pystyle::loads_lenient");
  }
  if (value) vorn_fuzz::expect_package_errors([&] { (void)pystyle::dumps(*value); }, "pystyle::dumps");
  return 0;
}
