/*
 * Encodes bytes to Base64 and decodes Base64 text, in a standard and a URL-safe alphabet. Encoding
 * writes whole 4-digit groups and pads the last group with '='. Decoding uses a 256-entry lookup
 * table per alphabet and runs a quad-position state machine, with a fast path for whole digit
 * groups. In strict mode each irregular character throws, but any non-ASCII byte in the input is
 * reported first. The public functions only choose the alphabet, the table and the strictness.
 */
#include "pystyle/base64.hpp"

#include <array>
#include <cstdint>

namespace pystyle {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both markers have the 0xC0 bits set and real digits (0..63) never do; the fast path in `decode`
// relies on this.
constexpr std::uint8_t kNotDigit = 0xFF;
constexpr std::uint8_t kPad = 0xFE;

// Byte -> 6-bit value; the URL-safe table also takes the standard '+' and '/', since the host
// translates '-' and '_' and then decodes with the standard alphabet.
constexpr std::array<std::uint8_t, 256> make_table(bool url_safe) {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kNotDigit;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kStandard[i])] = i;
  if (url_safe) {
    table['-'] = 62;
    table['_'] = 63;
  }
  table['='] = kPad;
  return table;
}

constexpr auto kDecodeStandard = make_table(false);
constexpr auto kDecodeUrlSafe = make_table(true);

void encode(std::string& out, std::string_view bytes, const char* alphabet) {
  const std::size_t start = out.size();
  // Four digits for every started group of three bytes; 4 bytes need (4 + 2) / 3 * 4 = 8
  // characters.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* dst = out.data() + start;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
    *dst++ = alphabet[(v >> 18) & 63];
    *dst++ = alphabet[(v >> 12) & 63];
    *dst++ = alphabet[(v >> 6) & 63];
    *dst++ = alphabet[v & 63];
  }
  // One leftover byte gives two digits and "==", two give three digits and "=".
  if (const std::size_t rest = bytes.size() - i; rest) {
    std::uint32_t v = std::uint32_t{src[i]} << 16;
    if (rest == 2) v |= std::uint32_t{src[i + 1]} << 8;
    *dst++ = alphabet[(v >> 18) & 63];
    *dst++ = alphabet[(v >> 12) & 63];
    *dst++ = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    *dst++ = '=';
  }
}

[[noreturn]] void not_ascii() { throw Base64Error("string argument should contain only ASCII characters"); }

// The host's a2b_base64; `strict` is its strict mode (what validate=True uses).
std::string decode(std::string_view text, const std::array<std::uint8_t, 256>& table, bool strict) {
  // Checked first because the main loop would otherwise report this case as "Excess padding not
  // allowed".
  if (strict && !text.empty() && text.front() == '=') {
    for (unsigned char c : text) {
      if (c >= 0x80) not_ascii();
    }
    throw Base64Error("Leading padding not allowed");
  }
  std::string out;
  // An upper bound: at most one byte per 4/3 digits, and the 3 spare bytes cover a partial last
  // group; the string is trimmed at the end.
  out.resize(text.size() / 4 * 3 + 3);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  int quad_pos = 0;
  std::uint32_t left = 0;
  int pads = 0;
  bool padding_started = false;
  // The whole input is scanned, so a non-ASCII byte anywhere wins over the strict message.
  const auto fail_strict = [&](const char* message) {
    for (std::size_t j = 0; j < n; ++j) {
      if (src[j] >= 0x80) not_ascii();
    }
    throw Base64Error(message);
  };
  for (; i < n; ++i) {
    // Whole groups of four digits at once: the common case.
    if (quad_pos == 0 && !padding_started) {
      while (i + 4 <= n) {
        const std::uint8_t a = table[src[i]], b = table[src[i + 1]], c = table[src[i + 2]], d = table[src[i + 3]];
        // A pad, a non-digit or any byte mapped to a marker sets a high bit and drops to the
        // per-character path.
        if ((a | b | c | d) & 0xC0) break;
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        dst[0] = static_cast<unsigned char>(v >> 16);
        dst[1] = static_cast<unsigned char>(v >> 8);
        dst[2] = static_cast<unsigned char>(v);
        dst += 3;
        i += 4;
        pads = 0;
      }
      if (i >= n) break;
    }
    const unsigned char ch = src[i];
    if (ch >= 0x80) not_ascii();
    const std::uint8_t v = table[ch];
    if (v == kPad) {
      padding_started = true;
      if (strict && quad_pos == 0) fail_strict("Excess padding not allowed");
      // `pads` increases only from position 2 on: two '=' complete a group at position 2 and one
      // '=' at position 3. In lenient mode a '=' at position 0 or 1 is skipped.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
        if (strict && i + 1 < n) fail_strict("Excess data after padding");
        quad_pos = 0;  // a complete pad sequence ends the data
        ++i;
        break;
      }
      continue;
    }
    if (v == kNotDigit) {
      if (strict) fail_strict("Only base64 data is allowed");
      continue;
    }
    // `pads` is reset by each digit, so "ab=c=" does not count as two pads.
    if (strict && padding_started) fail_strict("Discontinuous padding not allowed");
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = v;
        quad_pos = 1;
        break;
      case 1:
        *dst++ = static_cast<unsigned char>((left << 2) | (v >> 4));
        left = v & 0x0F;
        quad_pos = 2;
        break;
      case 2:
        *dst++ = static_cast<unsigned char>((left << 4) | (v >> 2));
        left = v & 0x03;
        quad_pos = 3;
        break;
      default:
        *dst++ = static_cast<unsigned char>((left << 6) | v);
        quad_pos = 0;
        break;
    }
  }
  // Characters after the padding are not looked at by the host, except that a str argument
  // must still be ASCII.
  for (std::size_t j = i; j < n; ++j) {
    if (src[j] >= 0x80) not_ascii();
  }
  const std::size_t written = static_cast<std::size_t>(dst - reinterpret_cast<unsigned char*>(out.data()));
  // Five data characters leave position 1 after writing 3 bytes, so the message counts 3 / 3 * 4 +
  // 1 = 5.
  if (quad_pos == 1) {
    throw Base64Error("Invalid base64-encoded string: number of data characters (" +
                      std::to_string(written / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4");
  }
  if (quad_pos != 0) throw Base64Error("Incorrect padding");
  out.resize(written);
  return out;
}

}  // namespace

void b64encode_to(std::string& out, std::string_view bytes) { encode(out, bytes, kStandard); }

std::string b64encode(std::string_view bytes) {
  std::string out;
  encode(out, bytes, kStandard);
  return out;
}

std::string urlsafe_b64encode(std::string_view bytes) {
  std::string out;
  encode(out, bytes, kUrlSafe);
  return out;
}

std::string b64decode(std::string_view text, bool validate) { return decode(text, kDecodeStandard, validate); }

std::string urlsafe_b64decode(std::string_view text) { return decode(text, kDecodeUrlSafe, false); }

}  // namespace pystyle
