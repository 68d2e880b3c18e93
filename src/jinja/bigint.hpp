#pragma once
// Integers past 64 bits, as the host's int has them: templates compute 2 ** 64, write
// 0x1FFFFFFFFFFFFFFFF or read '123456789012345678901234567890'|int, and Jinja2 prints
// such numbers exactly.
//
//   BigInt x = BigInt::pow(BigInt::from_int(2), 64);
//   x.to_string();                    // "18446744073709551616"
//   BigInt q, r;
//   BigInt::divmod(x, BigInt::from_int(-7), q, r);   // floor division, as the host's // and %
//
// Values keep integers that fit in 64 bits as plain int64; only results past that become
// a BigInt (see Value::integer). Integers are kept exactly up to kMaxBits; arithmetic that
// would go past it is refused, since the work of multiplying grows with the square of the
// size and a template could otherwise ask for 2 ** 10 ** 9.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jinja {

class BigInt {
 public:
  static constexpr std::size_t kMaxBits = 1 << 16;

  BigInt() = default;  // zero
  static BigInt from_int(std::int64_t v);
  static BigInt from_uint(std::uint64_t v);
  // Digits of `base` (2 to 36) without sign, prefix or separators; nullopt for a character
  // that is no digit of the base.
  static std::optional<BigInt> parse(std::string_view digits, int base);
  // The integer part of a finite double, exactly.
  static BigInt from_double(double d);

  bool is_zero() const { return magnitude_.empty(); }
  bool is_negative() const { return negative_; }
  std::size_t bit_length() const;
  std::optional<std::int64_t> to_int64() const;
  // Correctly rounded (to nearest, ties to even); nullopt past the range of a double.
  std::optional<double> to_double() const;
  // Digits in `base` (2 to 36, lower-case letters), with a leading '-' when negative.
  std::string to_string(int base = 10) const;

  BigInt operator-() const;
  BigInt abs() const;
  friend BigInt operator+(const BigInt& a, const BigInt& b);
  friend BigInt operator-(const BigInt& a, const BigInt& b);
  friend BigInt operator*(const BigInt& a, const BigInt& b);
  // Floor division and the remainder with the divisor's sign, as the host's // and %.
  // `b` must not be zero.
  static void divmod(const BigInt& a, const BigInt& b, BigInt& quotient, BigInt& remainder);
  static BigInt pow(const BigInt& base, std::uint64_t exponent);
  BigInt shifted_left(std::size_t bits) const;
  // -1, 0 or 1.
  friend int compare(const BigInt& a, const BigInt& b);
  friend bool operator==(const BigInt& a, const BigInt& b) { return compare(a, b) == 0; }

 private:
  using Limbs = std::vector<std::uint32_t>;  // least significant first, no leading zeros
  BigInt(bool negative, Limbs magnitude);
  bool negative_ = false;
  Limbs magnitude_;
};

}  // namespace jinja
