// Base64 float32 vectors: the decoder (whose wide road takes 32 characters a step) must
// give exactly the bytes the general Base64 decoder gives for every text it accepts, and
// must accept every canonical Base64 text of whole floats.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.hpp"
#include "provider_clients/common/vector_reader.hpp"
#include "pystyle/base64.hpp"

namespace {

[[noreturn]] void differ(const char* what, std::string_view text) {
  std::fprintf(stderr, "==FUZZ== %s on: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

void check(std::string_view text) {
  std::vector<float> floats;
  bool accepted = false;
  vorn_fuzz::expect_package_errors([&] { accepted = provider_clients::decode_float32_base64(text, floats); },
                                   "decode_float32_base64");
  std::string bytes;
  bool general = true;
  try {
    bytes = pystyle::b64decode(text, /*validate=*/true);
  } catch (const std::exception&) {
    general = false;
  }
  if (accepted) {
    if (!general) differ("decode_float32_base64 accepts a text the general decoder refuses", text);
    if (bytes.size() != floats.size() * sizeof(float) ||
        (!bytes.empty() && std::memcmp(bytes.data(), floats.data(), bytes.size()) != 0)) {
      differ("decode_float32_base64 gives other bytes than the general decoder", text);
    }
  } else {
    if (!floats.empty()) differ("a refused text left floats behind", text);
    if (general && bytes.size() % sizeof(float) == 0 && pystyle::b64encode(bytes) == text) {
      differ("decode_float32_base64 refuses a canonical text of whole floats", text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn_fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte();
  // Mode 0: the rest is the text. Otherwise the rest is bytes, encoded first, so that the
  // long canonical texts of the wide road are reached, with one character changed at a
  // position taken from the mode byte when its bit 7 is set.
  if (mode == 0) {
    check(input.rest());
    return 0;
  }
  std::string raw(input.rest());
  raw.resize(raw.size() / sizeof(float) * sizeof(float));
  std::string text = pystyle::b64encode(raw);
  if ((mode & 0x80) && !text.empty()) {
    text[(mode & 0x7F) % text.size()] = static_cast<char>(input.rest().empty() ? '*' : input.rest().front());
  }
  check(text);
  return 0;
}
