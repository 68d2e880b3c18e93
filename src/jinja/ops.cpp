/*
 * Operators, comparisons, membership, indexing, slicing, iteration and length for template values,
 * following the host language's results and error messages. binary routes each operator: `%` on
 * text goes to percent formatting, `~` to text joining, two numbers to arithmetic, and sequences
 * to concatenation or repetition. Arithmetic keeps ints exact: it works in int64 and moves to
 * BigInt when an operation overflows. Comparisons go through compare_numbers for numbers and less
 * for texts and sequences of one kind. Operations that can build large results charge the render
 * budget before allocating, so an oversized result is refused before it exists.
 */
#include "jinja/ops.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "jinja/bigint.hpp"
#include "jinja/budget.hpp"
#include "jinja/error.hpp"
#include "jinja/format.hpp"
#include "jinja/text.hpp"

namespace jinja::ops {
namespace {

// Raises the host's TypeError for an operator that neither operand's type supports, naming both
// types.
[[noreturn]] void unsupported(std::string_view op, const Value& a, const Value& b) {
  throw TypeError("unsupported operand type(s) for " + std::string(op) + ": '" + a.type_name() + "' and '" +
                  b.type_name() + "'");
}

void check_defined(const Value& v) {
  if (v.is_undefined()) v.fail_undefined();
}

// Rounds toward negative infinity: -7 // 2 gives q = -3 with remainder -1, and the signs differ,
// so the result is -4. The caller rules out b == 0 and INT64_MIN // -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The result takes the divisor's sign: -7 % 2 gives r = -1, which differs in sign from 2, so 2 is
// added and the result is 1.
std::int64_t py_mod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// The float form of py_mod. A zero result takes the divisor's sign, so 4.0 % -2.0 gives -0.0.
double py_fmod(double a, double b) {
  double r = std::fmod(a, b);
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  if (r == 0) r = std::copysign(0.0, b);
  return r;
}

// A count of zero or less gives an empty result of the same kind. The budget is charged for the
// full size before anything is built.
Value repeat(const Value& seq, std::int64_t n) {
  auto times = static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
  if (seq.is_string()) {
    const std::string& piece = seq.as_string();
    budget::check(budget::times(times, piece.size()));
    const std::size_t total = times * piece.size();
    std::string out;
    if (total > 0) {
      // Doubling what is there copies in large blocks instead of one piece at a time.
      out.reserve(total);
      // For "ab" repeated 5 times (total 10), the text grows "ab", "abab", "abababab", then stops
      // because 16 > 10, and the last append copies the first 2 characters.
      out = piece;
      while (out.size() * 2 <= total) out.append(out);
      out.append(out, 0, total - out.size());
    }
    Value v(std::move(out));
    // The repeated text keeps the safety mark of the original.
    v.mark_safe(seq.is_safe());
    return v;
  }
  const auto& source = seq.as_list().items;
  // A list is charged its item count times the per-item cost. A tuple stays a tuple.
  budget::check(budget::times(budget::times(times, source.size()), budget::item_cost()));
  std::vector<Value> items;
  items.reserve(times * source.size());
  for (std::size_t i = 0; i < times; ++i) items.insert(items.end(), source.begin(), source.end());
  return seq.is_tuple() ? Value::tuple(std::move(items)) : Value::list(std::move(items));
}

// One character of a text as a value. ASCII characters are shared, made once, so that
// walking a text character by character allocates nothing for most texts.
Value character(std::string_view c) {
  // The table is built on the first call only. The current render is detached while it is built
  // and restored afterwards, so no render is charged for it.
  static const std::vector<Value> ascii = [] {
    // Made for every render, so charged to none.
    budget::RenderScope* render = std::exchange(budget::current, nullptr);
    std::vector<Value> table;
    for (int i = 0; i < 128; ++i) table.emplace_back(std::string(1, static_cast<char>(i)));
    budget::current = render;
    return table;
  }();
  // Only a single byte below 128 uses the shared table. Multibyte UTF-8 characters get a fresh
  // value.
  if (c.size() == 1 && static_cast<unsigned char>(c[0]) < 128) return ascii[static_cast<unsigned char>(c[0])];
  return Value(std::string(c));
}


}  // namespace

// The combined size is charged to the budget before any allocation.
std::string joined_text(const std::string& a, const std::string& b) {
  budget::check(a.size() + b.size());
  std::string out;
  out.reserve(a.size() + b.size());
  out += a;
  out += b;
  return out;
}

// Replaces the five HTML-special characters, the quotes with numeric entities. The output is at
// least as long as the input.
std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string object_type_repr(const Value& v) {
  if (v.is_none()) return "None";
  if (v.is_object()) return v.as_object().qualified_type_name() + " object";
  return v.type_name() + " object";
}

namespace {

// Beyond 2**53 an int64 no longer converts to a double exactly.
constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;

// A bool counts as a small int, with as_int giving its value.
bool is_small_int(const Value& v) { return v.is_int() || v.is_bool(); }

Value big_result(const BigInt& r) { return Value::integer(r); }

// The host's divmod of floats: floor division that agrees with its modulo.
double float_floor_divide(double a, double b) {
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0 && ((b < 0) != (mod < 0))) div -= 1.0;
  if (div == 0) return std::copysign(0.0, a / b);
  double floored = std::floor(div);
  if (div - floored > 0.5) floored += 1.0;
  return floored;
}

// True division of integers, correctly rounded as the host does it for any size.
double true_divide(const BigInt& a, const BigInt& b) {
  bool negative = a.is_negative() != b.is_negative();
  BigInt x = a.abs(), y = b.abs();
  if (x.is_zero()) return negative ? -0.0 : 0.0;
  // Scale so the quotient has 55 or 56 bits: the rounding then happens once, below.
  long shift = static_cast<long>(x.bit_length()) - static_cast<long>(y.bit_length()) - 55;
  BigInt q, r;
  if (shift >= 0) {
    BigInt::divmod(x, y.shifted_left(static_cast<std::size_t>(shift)), q, r);
  } else {
    BigInt::divmod(x.shifted_left(static_cast<std::size_t>(-shift)), y, q, r);
  }
  // The quotient has at most 56 bits, so it fits an int64.
  auto bits = static_cast<std::uint64_t>(*q.to_int64());
  // Without this sticky bit, a quotient that is just above a halfway point would round as if it
  // were exactly halfway.
  if (!r.is_zero()) bits |= 1;  // what is left below the quotient's last bit
  if (shift > 2000) throw OverflowError("integer division result too large for a float");
  // Scales below -2000 underflow to zero; those above 2000 overflow, as does any result that comes
  // out infinite.
  double result = shift < -2000 ? 0.0 : std::ldexp(static_cast<double>(bits), static_cast<int>(shift));
  if (std::isinf(result)) throw OverflowError("integer division result too large for a float");
  return negative ? -result : result;
}

// Integer power with the host's rules. A BigInt exponent is treated as nonzero, and its parity is
// read from its last binary digit.
Value integer_power(const Value& a, const Value& b) {
  // A negative exponent makes a float, as in the host.
  bool negative_exponent = b.is_bigint() ? b.as_bigint().is_negative() : b.as_int() < 0;
  if (negative_exponent) {
    if (!a.is_bigint() && a.as_int() == 0) throw ZeroDivisionError("0.0 cannot be raised to a negative power");
    return Value(std::pow(a.as_float(), b.as_float()));
  }
  BigInt base = a.to_bigint();
  // 0, 1 and -1 stay small whatever the exponent.
  if (base.is_zero() || base.abs() == BigInt::from_int(1)) {
    // Zero raised to zero is 1; zero raised to any other exponent is 0.
    if (base.is_zero()) return Value(static_cast<std::int64_t>(b.is_bigint() || b.as_int() != 0 ? 0 : 1));
    bool odd = b.is_bigint() ? (b.as_bigint().to_string(2).back() == '1') : (b.as_int() & 1) != 0;
    return Value(static_cast<std::int64_t>(base.is_negative() && odd ? -1 : 1));
  }
  // Square-and-multiply in int64. For 3**5, exponent 5 is odd, so result = 3 and square = 9.
  // Exponent 2 makes square = 81, and exponent 1 makes result = 243. Any overflow falls through to
  // BigInt.
  if (!b.is_bigint() && is_small_int(a)) {
    std::int64_t result = 1, square = a.as_int(), exponent = b.as_int();
    bool overflow = false;
    while (exponent > 0 && !overflow) {
      if (exponent & 1) overflow |= __builtin_mul_overflow(result, square, &result);
      exponent >>= 1;
      if (exponent > 0) overflow |= __builtin_mul_overflow(square, square, &square);
    }
    if (!overflow) return Value(result);
  }
  // Refuse before computing what would pass the bound: the result has about
  // exponent * bits(base) bits.
  std::size_t base_bits = base.bit_length() - 1;
  // Example: 2**N needs about N × 1 bits, so an N above kMaxBits is refused. A BigInt exponent is
  // always refused here, because bases 0, 1 and -1 returned earlier.
  if (b.is_bigint() || budget::times(static_cast<std::size_t>(b.as_int()), base_bits) > BigInt::kMaxBits)
    throw OverflowError("integer too large: integers are kept exactly up to " + std::to_string(BigInt::kMaxBits) +
                        " bits");
  return big_result(BigInt::pow(base, static_cast<std::uint64_t>(b.as_int())));
}

// Raises the host's errors where pow would give a zero division, no real result, or an infinity
// from finite inputs.
Value float_power(double x, double y) {
  if (x == 0 && y < 0) throw ZeroDivisionError("0.0 cannot be raised to a negative power");
  if (x < 0 && std::isfinite(y) && y != std::floor(y))
    throw ValueError("a negative number raised to a fractional power has no real result");
  double r = std::pow(x, y);
  if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) throw OverflowError("(34, 'Numerical result out of range')");
  return Value(r);
}

// Arithmetic of two numbers with the host's rules: ints of any size stay exact, a float
// on either side makes a float.
Value arithmetic(std::string_view op, const Value& a, const Value& b) {
  // An int paired with a float is converted to a double.
  if (a.is_float() || b.is_float()) {
    double x = a.as_float(), y = b.as_float();
    if (text::same(op, "+")) return Value(x + y);
    if (text::same(op, "-")) return Value(x - y);
    if (text::same(op, "*")) return Value(x * y);
    if (text::same(op, "/")) {
      if (y == 0) throw ZeroDivisionError("float division by zero");
      return Value(x / y);
    }
    if (text::same(op, "//")) {
      if (y == 0) throw ZeroDivisionError("float floor division by zero");
      return Value(float_floor_divide(x, y));
    }
    if (text::same(op, "%")) {
      if (y == 0) throw ZeroDivisionError("float modulo");
      return Value(py_fmod(x, y));
    }
    return float_power(x, y);
  }
  if (text::same(op, "**")) return integer_power(a, b);
  bool small = is_small_int(a) && is_small_int(b);
  if (text::same(op, "/")) {
    if (b.is_bigint() ? b.as_bigint().is_zero() : b.as_int() == 0) throw ZeroDivisionError("division by zero");
    // Ints within 2**53 convert exactly, so one double division rounds once and matches the exact
    // result. Larger ints go through true_divide.
    if (small && std::abs(a.as_int()) <= kExactInDouble && std::abs(b.as_int()) <= kExactInDouble)
      return Value(static_cast<double>(a.as_int()) / static_cast<double>(b.as_int()));
    return Value(true_divide(a.to_bigint(), b.to_bigint()));
  }
  if (text::same(op, "//") || text::same(op, "%")) {
    if (b.is_bigint() ? b.as_bigint().is_zero() : b.as_int() == 0)
      throw ZeroDivisionError(text::same(op, "//") ? "integer division or modulo by zero" : "integer modulo by zero");
    // INT64_MIN // -1 is the one quotient of two int64 that does not fit.
    if (small && !(a.as_int() == INT64_MIN && b.as_int() == -1))
      return Value(text::same(op, "//") ? floor_div(a.as_int(), b.as_int()) : py_mod(a.as_int(), b.as_int()));
    BigInt quotient, remainder;
    BigInt::divmod(a.to_bigint(), b.to_bigint(), quotient, remainder);
    return big_result(text::same(op, "//") ? quotient : remainder);
  }
  if (small) {
    std::int64_t r;
    // Only +, - and * reach this point; an overflow falls through to BigInt.
    bool overflow = text::same(op, "+")   ? __builtin_add_overflow(a.as_int(), b.as_int(), &r)
                    : text::same(op, "-") ? __builtin_sub_overflow(a.as_int(), b.as_int(), &r)
                                : __builtin_mul_overflow(a.as_int(), b.as_int(), &r);
    if (!overflow) return Value(r);
  }
  BigInt x = a.to_bigint(), y = b.to_bigint();
  // A product has at most the sum of its operands' bit lengths, so it is refused before it is
  // computed.
  if (text::same(op, "*") && x.bit_length() + y.bit_length() > BigInt::kMaxBits + 1)
    throw OverflowError("integer too large: integers are kept exactly up to " + std::to_string(BigInt::kMaxBits) +
                        " bits");
  return big_result(text::same(op, "+") ? x + y : text::same(op, "-") ? x - y : x * y);
}

// The count of a repeat: Python's index of an int, which a BigInt does not fit.
std::int64_t repeat_count(const Value& n) {
  if (n.is_bigint()) throw OverflowError("cannot fit 'int' into an index-sized integer");
  return n.as_int();
}

}  // namespace

// The left operand is checked for undefined first. The right one is checked only after `%` on text
// has been handled.
Value binary(std::string_view op, const Value& a, const Value& b) {
  check_defined(a);
  // The host's text takes any value to format, an undefined one too (as empty text).
  if (text::same(op, "%") && a.is_string()) return Value(format::percent_format(a.as_string(), b));
  check_defined(b);
  // `~` converts both sides to text, whatever their types.
  if (text::same(op, "~")) return Value(joined_text(a.str(), b.str()));
  bool both_numbers = a.is_number() && b.is_number();
  if (both_numbers && (text::same(op, "+") || text::same(op, "-") || text::same(op, "*") || text::same(op, "/") || text::same(op, "//") || text::same(op, "%") || text::same(op, "**")))
    return arithmetic(op, a, b);
  if (text::same(op, "+")) {
    if (a.is_string() && b.is_string()) {
      // When only one side is safe, the other is escaped and the result is safe: safe "<b>" +
      // "<i>" gives "<b>&lt;i&gt;", marked safe.
      if (a.is_safe() != b.is_safe()) {
        Value v(joined_text(a.is_safe() ? a.as_string() : escape_html(a.as_string()),
                            b.is_safe() ? b.as_string() : escape_html(b.as_string())));
        v.mark_safe();
        return v;
      }
      Value v(joined_text(a.as_string(), b.as_string()));
      v.mark_safe(a.is_safe());
      return v;
    }
    // Only list plus list and tuple plus tuple concatenate. The result is charged per item before
    // it is built.
    if ((a.is_list() && b.is_list()) || (a.is_tuple() && b.is_tuple())) {
      const auto& first = a.as_list().items;
      const auto& second = b.as_list().items;
      budget::check(budget::times(first.size() + second.size(), budget::item_cost()));
      std::vector<Value> items;
      items.reserve(first.size() + second.size());
      items.insert(items.end(), first.begin(), first.end());
      items.insert(items.end(), second.begin(), second.end());
      return a.is_list() ? Value::list(std::move(items)) : Value::tuple(std::move(items));
    }
    if ((a.is_list() && b.is_sequence_kind()) || (a.is_tuple() && b.is_sequence_kind()))
      throw TypeError(std::string("can only concatenate ") + (a.is_list() ? "list" : "tuple") + " (not \"" +
                      b.type_name() + "\") to " + (a.is_list() ? "list" : "tuple"));
    if (a.is_string()) throw TypeError("can only concatenate str (not \"" + b.type_name() + "\") to str");
    if (a.is_list() || a.is_tuple())
      throw TypeError("can only concatenate " + a.type_name() + " (not \"" + b.type_name() + "\") to " + a.type_name());
    unsupported("+", a, b);
  }
  if (text::same(op, "*")) {
    // Repetition works with the count on either side. A BigInt count raises OverflowError through
    // repeat_count.
    if ((a.is_string() || a.is_sequence_kind()) && b.is_intlike()) return repeat(a, repeat_count(b));
    if (a.is_intlike() && (b.is_string() || b.is_sequence_kind())) return repeat(b, repeat_count(a));
    if (a.is_string() || b.is_string() || a.is_sequence_kind() || b.is_sequence_kind())
      throw TypeError("can't multiply sequence by non-int of type '" +
                      (a.is_string() || a.is_sequence_kind() ? b.type_name() : a.type_name()) + "'");
    unsupported("*", a, b);
  }
  if (text::same(op, "-") || text::same(op, "/") || text::same(op, "//") || text::same(op, "%")) unsupported(op, a, b);
  if (text::same(op, "**")) unsupported("** or pow()", a, b);
  throw TypeError("unknown operator " + std::string(op));
}

// The negation of INT64_MIN does not fit an int64, so it and any BigInt go through BigInt. A bool
// becomes a plain int.
Value negate(const Value& a) {
  check_defined(a);
  if (a.is_float()) return Value(-a.as_float());
  if (a.is_intlike()) {
    if (a.is_bigint() || a.as_int() == INT64_MIN) return big_result(-a.to_bigint());
    return Value(-a.as_int());
  }
  throw TypeError("bad operand type for unary -: '" + a.type_name() + "'");
}

// Unary plus turns a bool into an int and leaves other numbers unchanged.
Value positive(const Value& a) {
  check_defined(a);
  if (a.is_float() || a.is_bigint()) return a;
  if (a.is_int() || a.is_bool()) return Value(a.as_int());
  throw TypeError("bad operand type for unary +: '" + a.type_name() + "'");
}

// The undefined check comes after the numeric cases, which never apply to an undefined value.
Value absolute(const Value& a) {
  if (a.is_float()) return Value(std::fabs(a.as_float()));
  if (a.is_bigint() || (is_small_int(a) && a.as_int() == INT64_MIN)) return big_result(a.to_bigint().abs());
  if (is_small_int(a)) return Value(a.as_int() < 0 ? -a.as_int() : a.as_int());
  if (a.is_undefined()) a.fail_undefined();
  throw TypeError("bad operand type for abs(): '" + a.type_name() + "'");
}

// Returns -1, 0 or 1 for less, equal or greater, and 2 when a NaN makes the pair unordered.
int compare_numbers(const Value& a, const Value& b) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (a.is_float() && b.is_float()) {
    double x = a.as_float(), y = b.as_float();
    if (std::isnan(x) || std::isnan(y)) return 2;
    return sign(x, y);
  }
  if (!a.is_float() && !b.is_float()) {
    if (is_small_int(a) && is_small_int(b)) return sign(a.as_int(), b.as_int());
    return compare(a.to_bigint(), b.to_bigint());
  }
  // An int and a float compare exactly, as in the host (not by converting the int).
  bool flipped = a.is_float();
  const Value& i = flipped ? b : a;
  double d = flipped ? a.as_float() : b.as_float();
  int order;
  if (std::isnan(d)) return 2;
  if (std::isinf(d)) {
    order = d > 0 ? -1 : 1;
  } else if (is_small_int(i) && std::abs(i.as_int()) <= kExactInDouble) {
    order = sign(static_cast<double>(i.as_int()), d);
  } else {
    double floored = std::floor(d);
    order = compare(i.to_bigint(), BigInt::from_double(floored));
    // Equal floors mean d has a fractional part above the int, so the int is the smaller.
    if (order == 0 && d > floored) order = -1;
  }
  // Undoes the swap made when the float was on the left.
  return flipped ? -order : order;
}

// Texts compare bytewise. Lists and tuples compare element by element: the first unequal pair
// decides, and when one is a prefix of the other the shorter is less. The guard bounds recursion
// through nested sequences.
bool less(const Value& a, const Value& b) {
  budget::RecursionGuard guard("maximum recursion depth exceeded in comparison");
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == -1;
  if (a.is_string() && b.is_string()) return a.as_string() < b.as_string();
  if ((a.is_list() && b.is_list()) || (a.is_tuple() && b.is_tuple())) {
    const auto& x = a.as_list().items;
    const auto& y = b.as_list().items;
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      budget::step();
      if (x[i] == y[i]) continue;
      return less(x[i], y[i]);
    }
    return x.size() < y.size();
  }
  if (a.is_undefined()) a.fail_undefined();
  if (b.is_undefined()) b.fail_undefined();
  throw TypeError("'<' not supported between instances of '" + a.type_name() + "' and '" + b.type_name() + "'");
}

// `==` and `!=` never raise for mismatched types. `in` and `notin` take the container from the
// right.
bool compare(std::string_view op, const Value& a, const Value& b) {
  if (text::same(op, "==")) return a == b;
  if (text::same(op, "!=")) return !(a == b);
  if (text::same(op, "in")) return contains(b, a);
  if (text::same(op, "notin")) return !contains(b, a);
  // Numbers are compared here so that a NaN, which gives order 2, makes all four ordering
  // operators false.
  if (a.is_number() && b.is_number()) {
    int order = compare_numbers(a, b);
    if (text::same(op, "<")) return order == -1;
    if (text::same(op, ">")) return order == 1;
    if (text::same(op, "<=")) return order == -1 || order == 0;
    if (text::same(op, ">=")) return order == 1 || order == 0;
  }
  try {
    if (text::same(op, "<")) return less(a, b);
    if (text::same(op, ">")) return less(b, a);
    if (text::same(op, "<=")) return less(a, b) || (a == b && !(a.is_float() && std::isnan(a.as_float())));
    if (text::same(op, ">=")) return less(b, a) || (a == b && !(a.is_float() && std::isnan(a.as_float())));
  } catch (const TypeError&) {
    if (a.is_undefined() || b.is_undefined()) throw;
    throw TypeError("'" + std::string(op) + "' not supported between instances of '" + a.type_name() + "' and '" +
                    b.type_name() + "'");
  }
  throw TypeError("unknown comparison " + std::string(op));
}

// Text needs a text item and does a substring search. Lists and tuples scan with ==. Dicts look up
// the key. An undefined container contains nothing.
bool contains(const Value& container, const Value& item) {
  if (container.is_string()) {
    if (item.is_undefined()) item.fail_undefined();
    if (!item.is_string())
      throw TypeError("'in <string>' requires string as left operand, not " + item.type_name());
    return text::find(container.as_string(), item.as_string()) != std::string::npos;
  }
  if (container.is_sequence_kind()) {
    budget::step(1 + container.as_list().items.size() / 4);
    for (const auto& x : container.as_list().items)
      if (x == item) return true;
    return false;
  }
  if (container.is_dict()) {
    if (container.is_json_view() && item.is_string()) {
      // A dict of the caller's JSON read in place is searched where it is.
      for (const auto& [name, _] : container.json().get_ref<const Json::object_t&>())
        if (text::same(name, item.as_string())) return true;
      return false;
    }
    return container.as_dict().find(item) != nullptr;
  }
  if (container.is_undefined()) return false;
  throw TypeError("argument of type '" + container.type_name() + "' is not iterable");
}

// Negative indices count from the end, and an index out of range gives nullopt. Non-ASCII text is
// decoded first so the index counts code points, not bytes.
std::optional<Value> index(const Value& seq, std::int64_t i) {
  if (seq.is_string()) {
    const std::string& s = seq.as_string();
    if (text::is_ascii(s)) {
      auto n = static_cast<std::int64_t>(s.size());
      if (i < 0) i += n;
      if (i < 0 || i >= n) return std::nullopt;
      return character(std::string_view(s).substr(static_cast<std::size_t>(i), 1));
    }
    std::u32string u = text::decode(s);
    auto n = static_cast<std::int64_t>(u.size());
    if (i < 0) i += n;
    if (i < 0 || i >= n) return std::nullopt;
    std::string out;
    text::append_utf8(out, u[static_cast<std::size_t>(i)]);
    return Value(std::move(out));
  }
  const auto& items = seq.as_list().items;
  auto n = static_cast<std::int64_t>(items.size());
  if (i < 0) i += n;
  if (i < 0 || i >= n) return std::nullopt;
  return items[static_cast<std::size_t>(i)];
}

// None or undefined bounds take their defaults, and bool indices are accepted. The result keeps
// the input's kind, and a text slice keeps its safety mark.
Value slice(const Value& seq, const Value& start_v, const Value& stop_v, const Value& step_v) {
  auto as_index = [](const Value& v, const char* what) -> std::optional<std::int64_t> {
    if (v.is_none() || v.is_undefined()) return std::nullopt;
    if (!v.is_int() && !v.is_bool())
      throw TypeError(std::string("slice indices must be integers or None or have an __index__ method") + (what[0] ? "" : ""));
    return v.as_int();
  };
  std::int64_t step = as_index(step_v, "").value_or(1);
  if (step == 0) throw ValueError("slice step cannot be zero");
  std::u32string u;
  bool is_str = seq.is_string();
  std::int64_t n;
  if (is_str) {
    u = text::decode(seq.as_string());
    n = static_cast<std::int64_t>(u.size());
  } else if (seq.is_sequence_kind()) {
    n = static_cast<std::int64_t>(seq.as_list().items.size());
  } else {
    if (seq.is_undefined()) seq.fail_undefined();
    throw TypeError("'" + seq.type_name() + "' object is not subscriptable");
  }
  // Negative bounds count from the end. A bound still before the start becomes -1 when stepping
  // backward, so index 0 stays included, and 0 otherwise. A bound past the end becomes n - 1 when
  // stepping backward and n otherwise.
  auto clamp = [&](std::optional<std::int64_t> v, std::int64_t dflt) {
    if (!v) return dflt;
    std::int64_t x = *v;
    if (x < 0) {
      x += n;
      if (x < 0) x = step < 0 ? -1 : 0;
    } else if (x >= n) {
      x = step < 0 ? n - 1 : n;
    }
    return x;
  };
  std::int64_t start = clamp(as_index(start_v, ""), step < 0 ? n - 1 : 0);
  std::int64_t stop = clamp(as_index(stop_v, ""), step < 0 ? -1 : n);
  // The indices picked, in order: start, start + step, ... short of stop.
  std::size_t count = 0;
  // Example: n = 10, start 1, stop 8, step 3 gives (8 - 1 - 1) / 3 + 1 = 3 indices: 1, 4 and 7.
  // Start 9, stop -1, step -4 gives 9 / 4 + 1 = 3 indices: 9, 5 and 1.
  if (step > 0 && start < stop) count = static_cast<std::size_t>((stop - start - 1) / step + 1);
  if (step < 0 && start > stop)
    count = static_cast<std::size_t>(static_cast<std::uint64_t>(start - stop - 1) / (0 - static_cast<std::uint64_t>(step)) + 1);
  auto pick = [&](std::size_t k) { return static_cast<std::size_t>(start + static_cast<std::int64_t>(k) * step); };
  if (is_str) {
    std::u32string out;
    out.reserve(count);
    for (std::size_t k = 0; k < count; ++k) out += u[pick(k)];
    Value v(text::encode(out));
    v.mark_safe(seq.is_safe());
    return v;
  }
  std::vector<Value> items;
  items.reserve(count);
  const auto& src = seq.as_list().items;
  for (std::size_t k = 0; k < count; ++k) items.push_back(src[pick(k)]);
  return seq.is_tuple() ? Value::tuple(std::move(items)) : Value::list(std::move(items));
}

// Lists and tuples yield copies of their items, dicts their keys in entry order, texts one value
// per UTF-8 character, and undefined values nothing unless marked for security. Each case charges
// the budget by its size first.
std::vector<Value> iterate(const Value& v) {
  if (v.is_json_view() && v.is_list()) {
    // A list of the caller's JSON read in place: its items are made straight from the JSON.
    const auto& array = v.json().get_ref<const Json::array_t&>();
    budget::step(1 + array.size() / 4);
    std::vector<Value> items;
    items.reserve(array.size());
    for (const Json& item : array) items.push_back(Value::json_item(item));
    return items;
  }
  switch (v.kind()) {
    case Value::Kind::List:
    case Value::Kind::Tuple:
      budget::step(1 + v.as_list().items.size() / 4);
      return v.as_list().items;
    case Value::Kind::Dict: {
      budget::step(1 + v.as_dict().entries.size() / 4);
      std::vector<Value> keys;
      keys.reserve(v.as_dict().entries.size());
      for (const auto& [k, _] : v.as_dict().entries) keys.push_back(k);
      return keys;
    }
    case Value::Kind::String: {
      std::vector<Value> chars;
      const std::string& s = v.as_string();
      // One value a character: several times the text itself.
      budget::check(budget::times(s.size(), budget::item_cost()));
      for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 1;
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
        chars.push_back(character(std::string_view(s).substr(i, n)));
        i += n;
      }
      return chars;
    }
    case Value::Kind::Undefined:
      if (v.undefined_is_security()) v.fail_undefined();
      return {};
    default: throw TypeError("'" + v.type_name() + "' object is not iterable");
  }
}

// Lists and tuples count items, dicts count entries, and an undefined value has length 0.
std::int64_t length(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String: return static_cast<std::int64_t>(text::length(v.as_string()));
    case Value::Kind::List:
    case Value::Kind::Tuple: return static_cast<std::int64_t>(v.as_list().items.size());
    case Value::Kind::Dict: return static_cast<std::int64_t>(v.as_dict().entries.size());
    case Value::Kind::Undefined: return 0;
    default: throw TypeError("object of type '" + v.type_name() + "' has no len()");
  }
}

}  // namespace jinja::ops
