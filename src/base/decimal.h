#pragma once
// Exact decimal numbers for value conversion: an arbitrary-precision integer coefficient and a
// base-10 exponent, value = coefficient x 10^exponent.
//
// Addition, subtraction, multiplication and comparison are exact; division and rounding take a
// number of decimal places and round halves away from zero. Floats enter as the shortest decimal
// that reads back as the same float and leave as the nearest 64-bit float.
//
// The coefficient is kept inline: values below 2^128 (every product of two converted doubles)
// need no heap memory, which matters because a decimal is made per converted value.

#include <boost/multiprecision/cpp_int.hpp>
#include <compare>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base {

class Decimal {
 public:
  using Coefficient = boost::multiprecision::cpp_int;

  // Zero.
  Decimal() = default;
  // Exactly the value of an integer of any width and signedness (bool excluded).
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Decimal(I value) : coef_(value) {}  // NOLINT: implicit, an integer is a decimal
  // coefficient x 10^exponent.
  Decimal(Coefficient coefficient, int64_t exponent)
      : coef_(std::move(coefficient)), exp_(exponent) {}

  // The shortest decimal that reads back as the same 64-bit float (0.1 gives exactly 0.1).
  // No result for NaN and infinities.
  static std::optional<Decimal> FromDouble(double d);
  // The shortest decimal that reads back as the same 32-bit float (0.1f gives exactly 0.1).
  static std::optional<Decimal> FromFloat(float f);
  // Parses [+-]digits[.digits][(e|E)[+-]digits]; leading zeros are plain decimal digits. An
  // exponent beyond +-100000 is refused.
  static std::optional<Decimal> FromString(std::string_view text);

  const Coefficient& coefficient() const { return coef_; }
  int64_t exponent() const { return exp_; }
  // -1, 0 or 1.
  int Sign() const { return coef_.sign(); }
  bool IsZero() const { return coef_.is_zero(); }

  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  Decimal operator-() const { return Decimal(-coef_, exp_); }

  // Compares values, whatever the exponents (1.50 == 1.5).
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

  // this / divisor rounded to `places` decimal places, halves away from zero. No result when the
  // divisor is zero.
  std::optional<Decimal> DivRound(const Decimal& divisor, int32_t places) const;
  // Rounded to `places` decimal places, halves away from zero (2.345 -> 2.35, -2.345 -> -2.35);
  // a negative count rounds to tens, hundreds and so on.
  Decimal Round(int32_t places) const;

  // The nearest 64-bit float (ties to even); +-infinity when the magnitude is beyond the largest
  // finite float, and zero below the smallest subnormal's half.
  double ToDouble() const;

  // Plain notation without trailing fraction zeros ("1.23", "-1200", "0"); exponent notation
  // ("5e+100") only for very large exponents. For tests and diagnostics.
  std::string String() const;

 private:
  Coefficient coef_;
  int64_t exp_ = 0;
};

}  // namespace base
