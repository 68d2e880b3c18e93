// Integers past 64 bits. The differential fixtures check printed results against Jinja2;
// these check the arithmetic's identities over many operands, where long division's rare
// corrections hide.

#include <gtest/gtest.h>

#include <random>

#include "jinja/bigint.hpp"

namespace {

using jinja::BigInt;

// A random integer of up to `limbs` 32-bit limbs, often with limbs of all ones or zeros
// (where carries and division corrections happen).
BigInt random_big(std::mt19937_64& rng, int limbs) {
  std::string hex;
  int count = 1 + static_cast<int>(rng() % static_cast<unsigned>(limbs));
  for (int i = 0; i < count; ++i) {
    switch (rng() % 4) {
      case 0: hex += "ffffffff"; break;
      case 1: hex += "00000000"; break;
      case 2: hex += "80000000"; break;
      default: {
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rng()));
        hex += buf;
      }
    }
  }
  BigInt value = *BigInt::parse(hex, 16);
  return rng() % 2 ? -value : value;
}

TEST(JinjaBigInt, FloorDivisionAgreesWithMultiplication) {
  std::mt19937_64 rng(20240607);
  for (int i = 0; i < 20000; ++i) {
    BigInt a = random_big(rng, 12);
    BigInt b = random_big(rng, 6);
    if (b.is_zero()) continue;
    BigInt q, r;
    BigInt::divmod(a, b, q, r);
    ASSERT_EQ(q * b + r, a) << a.to_string() << " // " << b.to_string();
    // The remainder is smaller than the divisor and has its sign, as the host's %.
    ASSERT_LT(compare(r.abs(), b.abs()), 0);
    ASSERT_TRUE(r.is_zero() || r.is_negative() == b.is_negative());
    // A product divides exactly.
    BigInt p = a * b;
    BigInt::divmod(p, b, q, r);
    ASSERT_EQ(q, a);
    ASSERT_TRUE(r.is_zero());
  }
}

TEST(JinjaBigInt, TextRoundTripsInEveryBase) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    BigInt a = random_big(rng, 10).abs();
    for (int base : {2, 8, 10, 16, 36}) {
      auto back = BigInt::parse(a.to_string(base), base);
      ASSERT_TRUE(back.has_value());
      ASSERT_EQ(*back, a) << base;
    }
  }
  EXPECT_EQ(BigInt::pow(BigInt::from_int(2), 64).to_string(), "18446744073709551616");
  EXPECT_EQ(BigInt::pow(BigInt::from_int(-3), 41).to_string(), "-36472996377170786403");
  EXPECT_FALSE(BigInt::parse("12a", 10).has_value());
}

TEST(JinjaBigInt, Int64AndDoubleConversionsAreExact) {
  for (std::int64_t v : {INT64_MIN, INT64_MIN + 1, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, INT64_MAX}) {
    EXPECT_EQ(BigInt::from_int(v).to_int64(), v);
    EXPECT_EQ(BigInt::from_int(v).to_string(), std::to_string(v));
  }
  EXPECT_FALSE((BigInt::from_int(INT64_MAX) + BigInt::from_int(1)).to_int64().has_value());
  EXPECT_FALSE((BigInt::from_int(INT64_MIN) - BigInt::from_int(1)).to_int64().has_value());
  // 2**64 + 1 rounds to 2**64; 2**53 + 1 is a tie that goes to the even neighbour.
  EXPECT_EQ((BigInt::pow(BigInt::from_int(2), 64) + BigInt::from_int(1)).to_double(), 18446744073709551616.0);
  EXPECT_EQ((BigInt::pow(BigInt::from_int(2), 53) + BigInt::from_int(1)).to_double(), 9007199254740992.0);
  EXPECT_EQ((BigInt::pow(BigInt::from_int(2), 53) + BigInt::from_int(3)).to_double(), 9007199254740996.0);
  // Just below a tie at 100 bits the sticky bits round down, just above they round up.
  BigInt tie = BigInt::pow(BigInt::from_int(2), 100) + BigInt::pow(BigInt::from_int(2), 47);
  EXPECT_EQ((tie - BigInt::from_int(1)).to_double(), std::ldexp(1.0, 100));
  EXPECT_EQ((tie + BigInt::from_int(1)).to_double(), std::ldexp(1.0, 100) + std::ldexp(1.0, 48));
  EXPECT_FALSE(BigInt::pow(BigInt::from_int(10), 400).to_double().has_value());
  EXPECT_EQ(BigInt::from_double(1e300).to_double(), 1e300);
  EXPECT_EQ(BigInt::from_double(-12345.9).to_string(), "-12345");
  EXPECT_EQ(BigInt::from_double(0.5).to_string(), "0");
}

}  // namespace
