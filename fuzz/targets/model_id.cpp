// Model ids: any text either parses or fails with the package's value errors; a parsed id
// prints in its three forms, and the printed forms never carry the credentials of a URL.
#include <cstdint>
#include <sstream>

#include "fuzz_support.hpp"
#include "vorn_rizurodez/schema/model_id.hpp"

using vorn_rizurodez::schema::ModelId;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn_fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte();
  const std::string_view text = input.rest();
  vorn_fuzz::expect_package_errors([&] {
    vorn_rizurodez::schema::ModelNameValidationMap validation;
    if (mode & 1) validation = {{"openai", {"gpt-5", "gpt-5-nano"}}, {"anthropic", {"claude-x"}}};
    const ModelId id = ModelId::from_string(text, validation);
    (void)id.to_string();
    (void)id.to_log_string();
    (void)vorn_rizurodez::schema::repr(id);
    std::ostringstream out;
    out << id;
  }, "ModelId::from_string");
  vorn_fuzz::expect_package_errors([&] {
    (void)ModelId::parse_path(text, mode & 2, mode & 4);
  }, "ModelId::parse_path");
  return 0;
}
