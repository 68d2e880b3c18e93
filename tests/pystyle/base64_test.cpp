/*
 * Checks the pystyle base64 functions against expected values loaded through load_fixture. Each
 * decode row names an input and three expected outcomes: lenient, strict and urlsafe. An outcome
 * is either the hex of the decoded bytes or an object holding the exact error message. Encode rows
 * give raw bytes as hex together with both expected encodings. A round-trip loop then covers
 * lengths with every remainder modulo 3.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "pystyle/base64.hpp"

namespace {

// Two lowercase hex digits per byte, high nibble first; byte 0xAB gives "ab".
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  // Reads two digits at a time; i + 1 < size drops a trailing odd digit instead of reading past
  // the end.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

template <class Decode>
void expect_decode(const nlohmann::ordered_json& expected, const std::string& input, Decode decode, const char* mode) {
  // A string expectation means decoding must succeed and give those bytes in hex.
  if (expected.is_string()) {
    EXPECT_EQ(hex(decode(input)), expected.get<std::string>()) << mode << " " << input;
    return;
  }
  try {
    // decode runs while the failure message is built, so when it throws, ADD_FAILURE never records
    // anything and the catch checks the error text instead.
    ADD_FAILURE() << mode << " accepted " << input << " as " << hex(decode(input));
  } catch (const pystyle::Base64Error& e) {
    EXPECT_EQ(std::string(e.what()), expected["error"].get<std::string>()) << mode << " " << input;
  }
}

}  // namespace

TEST(Base64, DecodesAsHost) {
  const auto cases = pystyle_test::load_fixture("base64_cases.json");
  for (const auto& row : cases["decode"]) {
    const std::string input = row["input"].get<std::string>();
    expect_decode(row["lenient"], input, [](std::string_view s) { return pystyle::b64decode(s); }, "lenient");
    expect_decode(row["strict"], input, [](std::string_view s) { return pystyle::b64decode(s, true); }, "strict");
    expect_decode(row["urlsafe"], input, [](std::string_view s) { return pystyle::urlsafe_b64decode(s); }, "urlsafe");
  }
}

TEST(Base64, EncodesAsHostAndRoundTrips) {
  const auto cases = pystyle_test::load_fixture("base64_cases.json");
  for (const auto& row : cases["encode"]) {
    const std::string raw = unhex(row[0].get<std::string>());
    EXPECT_EQ(pystyle::b64encode(raw), row[1].get<std::string>());
    EXPECT_EQ(pystyle::urlsafe_b64encode(raw), row[2].get<std::string>());
  }
  std::string all;
  // Narrowing to char keeps the low byte, giving a varied byte sequence; i = 300 gives 2101, whose
  // low byte is 53.
  for (int i = 0; i < 1000; ++i) all += static_cast<char>(i * 7 + i / 256);
  // Lengths 0 to 5 hit each padding case twice, and 63, 64 and 65 land around a multiple of three.
  for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 63u, 64u, 65u, 1000u}) {
    const std::string chunk = all.substr(0, size);
    // Strict decoding must accept everything b64encode produces.
    EXPECT_EQ(pystyle::b64decode(pystyle::b64encode(chunk), true), chunk) << size;
    EXPECT_EQ(pystyle::urlsafe_b64decode(pystyle::urlsafe_b64encode(chunk)), chunk) << size;
  }
}
