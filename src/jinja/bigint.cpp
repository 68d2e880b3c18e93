/*
 * Signed integers of any size, kept as a sign and a magnitude of 32-bit limbs, least significant
 * first and with no leading zero limbs. The unnamed-namespace helpers work on magnitudes alone;
 * each BigInt operation picks which helper to call and what sign the result gets. Every magnitude
 * passes through the private constructor, which trims it and clears the sign of zero, so
 * limbs_compare and compare may trust the size of a magnitude and zero has one form. Division is
 * truncated on magnitudes, then corrected to floor division in divmod.
 */
#include "jinja/bigint.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace jinja {
namespace {

using Limbs = std::vector<std::uint32_t>;
constexpr std::uint64_t kLimbBase = std::uint64_t{1} << 32;

void limbs_trim(Limbs& x) {
  while (!x.empty() && x.back() == 0) x.pop_back();
}

// Magnitudes are trimmed, so the longer one is the larger and only equal lengths need comparing
// limb by limb from the top.
int limbs_compare(const Limbs& a, const Limbs& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

Limbs limbs_add(const Limbs& a, const Limbs& b) {
  const Limbs& longer = a.size() >= b.size() ? a : b;
  const Limbs& shorter = a.size() >= b.size() ? b : a;
  // One limb more than the longer operand holds the final carry, which trimming drops when it is
  // zero.
  Limbs out(longer.size() + 1);
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < longer.size(); ++i) {
    std::uint64_t sum = carry + longer[i] + (i < shorter.size() ? shorter[i] : 0);
    out[i] = static_cast<std::uint32_t>(sum);
    carry = sum >> 32;
  }
  out[longer.size()] = static_cast<std::uint32_t>(carry);
  limbs_trim(out);
  return out;
}

// a - b for a >= b.
Limbs limbs_subtract(const Limbs& a, const Limbs& b) {
  Limbs out(a.size());
  std::int64_t borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Precondition a >= b, so no borrow is left after the top limb; a negative difference takes
    // 2^32 back from the next limb.
    std::int64_t difference = static_cast<std::int64_t>(a[i]) - borrow - (i < b.size() ? b[i] : 0);
    borrow = difference < 0 ? 1 : 0;
    out[i] = static_cast<std::uint32_t>(difference + (borrow ? static_cast<std::int64_t>(kLimbBase) : 0));
  }
  limbs_trim(out);
  return out;
}

Limbs limbs_multiply(const Limbs& a, const Limbs& b) {
  if (a.empty() || b.empty()) return {};
  Limbs out(a.size() + b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      // Schoolbook multiplication: (2^32-1)^2 plus two 32-bit addends still fits in 64 bits. The
      // cell out[i + b.size()] has not been written by earlier rows, so assigning the carry there
      // loses nothing.
      std::uint64_t t = static_cast<std::uint64_t>(a[i]) * b[j] + out[i + j] + carry;
      out[i + j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    out[i + b.size()] = static_cast<std::uint32_t>(carry);
  }
  limbs_trim(out);
  return out;
}

// Divides in place by a single limb; returns the remainder.
std::uint32_t limbs_divide_small(Limbs& x, std::uint32_t divisor) {
  std::uint64_t remainder = 0;
  for (std::size_t i = x.size(); i-- > 0;) {
    // The divisor must not be zero; since remainder < divisor, current / divisor always fits in
    // one limb.
    std::uint64_t current = (remainder << 32) | x[i];
    x[i] = static_cast<std::uint32_t>(current / divisor);
    remainder = current % divisor;
  }
  limbs_trim(x);
  return static_cast<std::uint32_t>(remainder);
}

void limbs_multiply_add_small(Limbs& x, std::uint32_t factor, std::uint32_t addend) {
  // With an empty x (zero), the addend alone becomes the single limb, or nothing when it is zero,
  // so the result stays trimmed.
  std::uint64_t carry = addend;
  for (auto& limb : x) {
    std::uint64_t t = static_cast<std::uint64_t>(limb) * factor + carry;
    limb = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  if (carry != 0) x.push_back(static_cast<std::uint32_t>(carry));
}

Limbs limbs_shift_left(const Limbs& x, std::size_t bits) {
  if (x.empty()) return {};
  std::size_t whole = bits / 32;
  unsigned part = bits % 32;
  // One limb more catches the bits shifted out of the top limb; with part == 0 that limb stays
  // zero and is trimmed.
  Limbs out(x.size() + whole + 1, 0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::uint64_t shifted = static_cast<std::uint64_t>(x[i]) << part;
    out[i + whole] |= static_cast<std::uint32_t>(shifted);
    out[i + whole + 1] |= static_cast<std::uint32_t>(shifted >> 32);
  }
  limbs_trim(out);
  return out;
}

// Long division of magnitudes (Knuth's algorithm D); `v` is not zero.
void limbs_divide(const Limbs& u, const Limbs& v, Limbs& quotient, Limbs& remainder) {
  if (limbs_compare(u, v) < 0) {
    quotient.clear();
    remainder = u;
    return;
  }
  // A one-limb divisor takes the simpler per-limb path; the general path below needs at least two
  // divisor limbs for vn[n - 2].
  if (v.size() == 1) {
    quotient = u;
    std::uint32_t r = limbs_divide_small(quotient, v[0]);
    remainder = r == 0 ? Limbs{} : Limbs{r};
    return;
  }
  const std::size_t n = v.size();
  const std::size_t m = u.size() - n;
  // Shifting both operands so the divisor's top bit is set makes each quotient-digit estimate from
  // the top two limbs at most two too large.
  const int shift = std::countl_zero(v.back());
  Limbs vn(n), un(u.size() + 1);
  for (std::size_t i = n; i-- > 0;) {
    std::uint64_t high = static_cast<std::uint64_t>(v[i]) << shift;
    std::uint64_t low = i > 0 && shift > 0 ? static_cast<std::uint64_t>(v[i - 1]) >> (32 - shift) : 0;
    vn[i] = static_cast<std::uint32_t>(high | low);
  }
  un[u.size()] = shift > 0 ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(u.back()) >> (32 - shift)) : 0;
  for (std::size_t i = u.size(); i-- > 0;) {
    std::uint64_t high = static_cast<std::uint64_t>(u[i]) << shift;
    std::uint64_t low = i > 0 && shift > 0 ? static_cast<std::uint64_t>(u[i - 1]) >> (32 - shift) : 0;
    un[i] = static_cast<std::uint32_t>(high | low);
  }
  quotient.assign(m + 1, 0);
  for (std::size_t j = m + 1; j-- > 0;) {
    std::uint64_t numerator = (static_cast<std::uint64_t>(un[j + n]) << 32) | un[j + n - 1];
    std::uint64_t qhat = numerator / vn[n - 1];
    std::uint64_t rhat = numerator % vn[n - 1];
    // The estimate from the top limbs is lowered while it exceeds a limb or overshoots against the
    // divisor's second limb; once rhat reaches 2^32 the test can no longer fail, so the loop
    // stops.
    while (qhat >= kLimbBase || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >= kLimbBase) break;
    }
    std::int64_t borrow = 0;
    std::int64_t t = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t product = qhat * vn[i];
      t = static_cast<std::int64_t>(un[i + j]) - borrow - static_cast<std::int64_t>(product & 0xFFFFFFFFu);
      un[i + j] = static_cast<std::uint32_t>(t);
      // The borrow carries the high half of qhat * vn[i] plus whatever the low subtraction took
      // from the next limb.
      borrow = static_cast<std::int64_t>(product >> 32) - (t >> 32);
    }
    t = static_cast<std::int64_t>(un[j + n]) - borrow;
    un[j + n] = static_cast<std::uint32_t>(t);
    quotient[j] = static_cast<std::uint32_t>(qhat);
    if (t < 0) {
      // qhat was one too large: add the divisor back.
      --quotient[j];
      std::uint64_t carry = 0;
      for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t sum = static_cast<std::uint64_t>(un[i + j]) + vn[i] + carry;
        un[i + j] = static_cast<std::uint32_t>(sum);
        carry = sum >> 32;
      }
      un[j + n] = static_cast<std::uint32_t>(un[j + n] + carry);
    }
  }
  remainder.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // The remainder is still scaled by the normalising shift; shifting each limb right by it, with
    // the bits of the limb above, undoes that.
    std::uint64_t low = static_cast<std::uint64_t>(un[i]) >> shift;
    std::uint64_t high = shift > 0 ? static_cast<std::uint64_t>(un[i + 1]) << (32 - shift) : 0;
    remainder[i] = static_cast<std::uint32_t>(low | high);
  }
  limbs_trim(quotient);
  limbs_trim(remainder);
}

}  // namespace

BigInt::BigInt(bool negative, Limbs magnitude) : negative_(negative), magnitude_(std::move(magnitude)) {
  limbs_trim(magnitude_);
  // No negative zero: compare and operator== depend on zero always having a clear sign.
  if (magnitude_.empty()) negative_ = false;
}

BigInt BigInt::from_uint(std::uint64_t v) {
  return BigInt(false, Limbs{static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32)});
}

BigInt BigInt::from_int(std::int64_t v) {
  // Negating in unsigned arithmetic keeps INT64_MIN exact: its magnitude becomes 2^63.
  std::uint64_t magnitude = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  BigInt out = from_uint(magnitude);
  out.negative_ = v < 0;
  return out;
}

std::optional<BigInt> BigInt::parse(std::string_view digits, int base) {
  if (digits.empty() || base < 2 || base > 36) return std::nullopt;
  Limbs magnitude;
  for (char c : digits) {
    // Any character outside 0-9, a-z and A-Z maps to 99, at or above every allowed base, so it is
    // refused. For "ff" in base 16: 15, then 15 * 16 + 15 = 255.
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'z' ? c - 'a' + 10
                : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                       : 99;
    if (digit >= base) return std::nullopt;
    limbs_multiply_add_small(magnitude, static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(digit));
  }
  return BigInt(false, std::move(magnitude));
}

BigInt BigInt::from_double(double d) {
  d = std::trunc(d);
  int exponent = 0;
  double mantissa = std::frexp(std::fabs(d), &exponent);  // |d| = mantissa * 2^exponent
  if (mantissa == 0) return BigInt();
  // frexp gives a mantissa in [0.5, 1), so scaling by 2^53 yields the whole 53-bit significand as
  // an integer. For 6: mantissa 0.75, exponent 3, bits 3 * 2^51, and shifting right by 50 gives 6.
  auto bits = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
  BigInt out = from_uint(bits);
  if (exponent >= 53) {
    out = out.shifted_left(static_cast<std::size_t>(exponent - 53));
  } else {
    // After trunc, a nonzero |d| is at least 1, so exponent is at least 1 and the shift is below
    // 53.
    out = from_uint(bits >> (53 - exponent));
  }
  out.negative_ = d < 0 && !out.is_zero();
  return out;
}

std::size_t BigInt::bit_length() const {
  if (magnitude_.empty()) return 0;
  // For magnitude {0, 1}: 32 * 1 + 1 = 33 bits.
  return 32 * (magnitude_.size() - 1) + (32 - static_cast<std::size_t>(std::countl_zero(magnitude_.back())));
}

std::optional<std::int64_t> BigInt::to_int64() const {
  if (magnitude_.size() > 2) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (std::size_t i = magnitude_.size(); i-- > 0;) magnitude = (magnitude << 32) | magnitude_[i];
  if (negative_) {
    // A negative value may reach magnitude 2^63, which ~magnitude + 1 turns into INT64_MIN.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<std::int64_t>(~magnitude + 1);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> BigInt::to_double() const {
  std::size_t bits = bit_length();
  double value;
  if (bits <= 64) {
    std::uint64_t magnitude = 0;
    for (std::size_t i = magnitude_.size(); i-- > 0;) magnitude = (magnitude << 32) | magnitude_[i];
    value = static_cast<double>(magnitude);
  } else {
    // The top 64 bits, with every lower bit folded into the last one, round as the whole does.
    std::size_t shift = bits - 64;
    std::uint64_t top = 0;
    for (std::size_t bit = bits; bit-- > shift;)
      top = (top << 1) | ((magnitude_[bit / 32] >> (bit % 32)) & 1u);
    bool sticky = false;
    for (std::size_t i = 0; i < shift / 32 && !sticky; ++i) sticky = magnitude_[i] != 0;
    if (!sticky && shift % 32 != 0) sticky = (magnitude_[shift / 32] & ((1u << (shift % 32)) - 1)) != 0;
    if (sticky) top |= 1;
    // A shift past 2000 puts the value above 2^2063, far beyond the largest double, so it is
    // refused without calling ldexp.
    if (shift > 2000) return std::nullopt;
    value = std::ldexp(static_cast<double>(top), static_cast<int>(shift));
  }
  if (std::isinf(value)) return std::nullopt;
  return negative_ ? -value : value;
}

std::string BigInt::to_string(int base) const {
  if (magnitude_.empty()) return "0";
  // Largest power of the base in one limb, to divide by it a chunk of digits at a time.
  std::uint32_t chunk = static_cast<std::uint32_t>(base);
  int chunk_digits = 1;
  // For base 10 the chunk becomes 10^9 with 9 digits, so each division by a single limb yields
  // nine digits at once.
  while (static_cast<std::uint64_t>(chunk) * static_cast<std::uint64_t>(base) < kLimbBase) {
    chunk *= static_cast<std::uint32_t>(base);
    ++chunk_digits;
  }
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  Limbs rest = magnitude_;
  std::string reversed;
  while (!rest.empty()) {
    std::uint32_t part = limbs_divide_small(rest, chunk);
    // Chunks below the top one are padded to chunk_digits with zeros; the top chunk stops at its
    // last nonzero digit. For 10^9: the first chunk is 0 with rest {1}, giving nine zeros, then
    // "1".
    for (int i = 0; i < chunk_digits && (part != 0 || !rest.empty()); ++i) {
      reversed += digits[part % static_cast<std::uint32_t>(base)];
      part /= static_cast<std::uint32_t>(base);
    }
  }
  if (negative_) reversed += '-';
  return std::string(reversed.rbegin(), reversed.rend());
}

BigInt BigInt::operator-() const { return BigInt(!negative_, magnitude_); }

BigInt BigInt::abs() const { return BigInt(false, magnitude_); }

BigInt operator+(const BigInt& a, const BigInt& b) {
  // Same signs add magnitudes; otherwise the smaller magnitude is subtracted from the larger,
  // whose sign the result takes. For 3 + -5: 5 - 3 = 2 with b's sign, so -2.
  if (a.negative_ == b.negative_) return BigInt(a.negative_, limbs_add(a.magnitude_, b.magnitude_));
  int order = limbs_compare(a.magnitude_, b.magnitude_);
  if (order == 0) return BigInt();
  if (order > 0) return BigInt(a.negative_, limbs_subtract(a.magnitude_, b.magnitude_));
  return BigInt(b.negative_, limbs_subtract(b.magnitude_, a.magnitude_));
}

BigInt operator-(const BigInt& a, const BigInt& b) { return a + (-b); }

BigInt operator*(const BigInt& a, const BigInt& b) {
  return BigInt(a.negative_ != b.negative_, limbs_multiply(a.magnitude_, b.magnitude_));
}

void BigInt::divmod(const BigInt& a, const BigInt& b, BigInt& quotient, BigInt& remainder) {
  Limbs q, r;
  limbs_divide(a.magnitude_, b.magnitude_, q, r);
  quotient = BigInt(a.negative_ != b.negative_, std::move(q));
  remainder = BigInt(a.negative_, std::move(r));
  // Truncated division to floor division: the remainder takes the divisor's sign.
  if (!remainder.is_zero() && remainder.negative_ != b.negative_) {
    quotient = quotient - from_int(1);
    remainder = remainder + b;
  }
}

BigInt BigInt::pow(const BigInt& base, std::uint64_t exponent) {
  BigInt result = from_int(1);
  BigInt square = base;
  // Square and multiply: exponent 5 (binary 101) multiplies in base^1 and base^4. Exponent 0 gives
  // 1 for any base, zero included. The last squaring is skipped since it would go unused.
  while (exponent > 0) {
    if (exponent & 1) result = result * square;
    exponent >>= 1;
    if (exponent > 0) square = square * square;
  }
  return result;
}

BigInt BigInt::shifted_left(std::size_t bits) const { return BigInt(negative_, limbs_shift_left(magnitude_, bits)); }

int compare(const BigInt& a, const BigInt& b) {
  // Zero is never negative, so differing signs settle the order; for two negatives the larger
  // magnitude is the smaller value.
  if (a.negative_ != b.negative_) return a.negative_ ? -1 : 1;
  int order = limbs_compare(a.magnitude_, b.magnitude_);
  return a.negative_ ? -order : order;
}

}  // namespace jinja
