// Base64 float32 vectors (`decode_float32_base64`, declared in vector_reader.hpp).
//
// A reply of a thousand vectors is megabytes of Base64, so the decoding goes straight into
// the caller's vector, 32 characters a step with AVX2 where the processor has it and one
// group of four characters a step otherwise. Both roads accept exactly the same texts: the
// standard alphabet, '=' padding only at the end with zero bits past the last byte, and a
// length in whole floats.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "provider_clients/common/vector_reader.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VORN_FLOAT32_BASE64_AVX2 1
#endif

namespace provider_clients {

namespace float32_base64_detail {

constexpr std::array<std::int8_t, 256> base64_values() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr std::array<std::int8_t, 256> kBase64Value = base64_values();

// One table per position in a group of four characters, each giving that character's bits
// already in place in the three output bytes (little-endian word), so a group decodes with
// four lookups and three ORs; a character outside the alphabet sets bits above the 24th.
constexpr std::uint32_t kBase64Invalid = 0x01000000;
constexpr std::array<std::array<std::uint32_t, 256>, 4> base64_position_tables() {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (std::size_t c = 0; c < 256; ++c) {
    const int v = kBase64Value[c];
    if (v < 0) {
      for (auto& table : tables) table[c] = kBase64Invalid;
      continue;
    }
    const auto u = static_cast<std::uint32_t>(v);
    tables[0][c] = u << 2;
    tables[1][c] = (u >> 4) | ((u & 0x0F) << 12);
    tables[2][c] = ((u >> 2) << 8) | ((u & 0x03) << 22);
    tables[3][c] = u << 16;
  }
  return tables;
}
constexpr auto kBase64Position = base64_position_tables();

// Decodes `groups` groups of four characters into three bytes each; false when a character
// is outside the alphabet.
bool decode_groups(const unsigned char* in, std::size_t groups, unsigned char* out) {
  const auto& [d0, d1, d2, d3] = kBase64Position;
  std::uint32_t invalid = 0;
  // Each group stores a whole word, one byte past its three; the last group, which may have
  // no room past it, stores its three bytes alone.
  for (; groups > 1; --groups, in += 4, out += 3) {
    const std::uint32_t word = d0[in[0]] | d1[in[1]] | d2[in[2]] | d3[in[3]];
    invalid |= word;
    std::memcpy(out, &word, sizeof(word));
  }
  if (groups == 1) {
    const std::uint32_t word = d0[in[0]] | d1[in[1]] | d2[in[2]] | d3[in[3]];
    invalid |= word;
    std::memcpy(out, &word, 3);
  }
  return invalid < kBase64Invalid;
}

#ifdef VORN_FLOAT32_BASE64_AVX2
// Decodes `blocks` blocks of 32 characters into 24 bytes each; false when a character is
// outside the alphabet. Each character's class comes from two 16-entry tables indexed by
// its low and its high nibble (a character is valid when the two entries share no bit),
// its six bits from adding an offset chosen by its high nibble ('/' shares its high nibble
// with '+' and gets its own offset); multiply-adds then join four times six bits into
// three bytes, which two shuffles pack together.
[[gnu::target("avx2")]] bool decode_blocks_avx2(const unsigned char* in, std::size_t blocks, unsigned char* out) {
  // Bits of the low-nibble table: 0x01 refuses the nibble under high nibble 2, 0x02 under
  // 3, 0x04 under 4 and 6, 0x08 under 5 and 7, 0x10 under every other high nibble.
  const __m256i low_classes = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                               0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                               0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i high_classes = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                                0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                                0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // Indexed by the high nibble, less one for '/': '/' +16, '+' +19, digits +4, 'A'-'Z' -65,
  // 'a'-'z' -71.
  const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                           -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble_mask = _mm256_set1_epi8(0x2F);  // also the code of '/'
  const __m256i join_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i join_quads = _mm256_set1_epi32(0x00011000);
  const __m256i pack_lane_bytes = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5,
                                                   4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  __m256i refused = _mm256_setzero_si256();
  for (; blocks > 0; --blocks, in += 32, out += 24) {
    const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    // Shuffles index by the low four bits, so the bit the mask keeps above them is harmless.
    const __m256i high_nibbles = _mm256_and_si256(_mm256_srli_epi32(chars, 4), nibble_mask);
    const __m256i low_nibbles = _mm256_and_si256(chars, nibble_mask);
    const __m256i classes = _mm256_and_si256(_mm256_shuffle_epi8(low_classes, low_nibbles),
                                             _mm256_shuffle_epi8(high_classes, high_nibbles));
    refused = _mm256_or_si256(refused, classes);
    const __m256i is_slash = _mm256_cmpeq_epi8(chars, nibble_mask);
    const __m256i values =
        _mm256_add_epi8(chars, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(is_slash, high_nibbles)));
    // [a b c d] six bits each -> (a << 6 | b), (c << 6 | d) -> a << 18 | b << 12 | c << 6 | d.
    const __m256i words = _mm256_madd_epi16(_mm256_maddubs_epi16(values, join_pairs), join_quads);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack_lane_bytes), pack_lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(packed, 1));
  }
  return _mm256_testz_si256(refused, refused) != 0;
}

bool cpu_has_avx2() {
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  return has_avx2;
}
#endif

}  // namespace float32_base64_detail

bool decode_float32_base64(std::string_view text, std::vector<float>& out) {
  using float32_base64_detail::kBase64Value;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  if (text.size() % 4 != 0 || (text.size() / 4 * 3 - padding) % sizeof(float) != 0) {
    out.clear();
    return false;
  }
  const std::size_t byte_count = text.size() / 4 * 3 - padding;
  static_assert(std::endian::native == std::endian::little, "float vectors are read as little-endian");
  out.resize(byte_count / sizeof(float));
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t groups = (text.size() - (padding ? 4 : 0)) / 4;
  bool valid = true;
#ifdef VORN_FLOAT32_BASE64_AVX2
  if (float32_base64_detail::cpu_has_avx2()) {
    const std::size_t blocks = groups / 8;
    valid = float32_base64_detail::decode_blocks_avx2(in, blocks, bytes);
    in += blocks * 32;
    bytes += blocks * 24;
    groups -= blocks * 8;
  }
#endif
  valid = float32_base64_detail::decode_groups(in, groups, bytes) && valid;
  in += groups * 4;
  bytes += groups * 3;
  if (valid && padding) {
    const int a = kBase64Value[in[0]], b = kBase64Value[in[1]];
    const int c = padding == 1 ? kBase64Value[in[2]] : 0;
    const std::uint32_t bits = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
    // The bits past the last byte must be zero, as strict Base64 writes them.
    valid = (a | b | c) >= 0 && (padding == 2 ? (bits & 0xFFFF) == 0 : (bits & 0xFF) == 0);
    if (valid) {
      bytes[0] = static_cast<unsigned char>(bits >> 16);
      if (padding == 1) bytes[1] = static_cast<unsigned char>(bits >> 8);
    }
  }
  if (!valid) out.clear();
  return valid;
}

}  // namespace provider_clients
