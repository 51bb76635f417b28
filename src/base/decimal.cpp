#include "base/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace base {

namespace {

using Coefficient = Decimal::Coefficient;

constexpr uint64_t kPow10[] = {1ull,
                               10ull,
                               100ull,
                               1000ull,
                               10000ull,
                               100000ull,
                               1000000ull,
                               10000000ull,
                               100000000ull,
                               1000000000ull,
                               10000000000ull,
                               100000000000ull,
                               1000000000000ull,
                               10000000000000ull,
                               100000000000000ull,
                               1000000000000000ull,
                               10000000000000000ull,
                               100000000000000000ull,
                               1000000000000000000ull,
                               10000000000000000000ull};
constexpr uint64_t kMaxPowIndex = 19;
// Far beyond any float's range; larger exponents would only invite runaway scaling.
constexpr int64_t kMaxTextExponent = 100000;

// c *= 10^k, by machine-word steps so small scalings stay in the inline storage.
void MulPow10(Coefficient& c, uint64_t k) {
  while (k > kMaxPowIndex) {
    c *= kPow10[kMaxPowIndex];
    k -= kMaxPowIndex;
  }
  if (k > 0) c *= kPow10[k];
}

Coefficient Pow10(uint64_t k) {
  Coefficient c = 1;
  MulPow10(c, k);
  return c;
}

static_assert(sizeof(boost::multiprecision::limb_type) == sizeof(uint64_t));

// Bit length of |c| (0 for zero), read from the sign-magnitude limbs without a copy.
int64_t BitLength(const Coefficient& c) {
  const auto& b = c.backend();
  const unsigned top = b.size() - 1;
  const uint64_t high = b.limbs()[top];
  if (high == 0) return 0;
  return int64_t{64} * top + (64 - __builtin_clzll(high));
}

// Bounds on the number of decimal digits of a non-zero |c|, from its bit length alone.
struct DigitRange {
  int64_t lo;
  int64_t hi;
};
DigitRange Digits(const Coefficient& c) {
  const int64_t bits = BitLength(c);
  // 2^(bits-1) <= |c| < 2^bits; log10(2) = 0.30103 rounded down, 0.30103 + 1e-5 up.
  const int64_t lo = (bits - 1) * 30102 / 100000 + 1;
  const int64_t hi = bits * 30104 / 100000 + 1;
  return {lo, hi};
}

// |c| in decimal digits; `buf` serves coefficients below 2^64 without allocating.
std::string_view AbsDigits(const Coefficient& c, char (&buf)[24], std::string& big) {
  if (BitLength(c) <= 64) {
    const uint64_t u = c.backend().limbs()[0];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    return {buf, static_cast<size_t>(r.ptr - buf)};
  }
  big = Coefficient(boost::multiprecision::abs(c)).str();
  return big;
}

// Reads the output of to_chars in scientific format ("-1.2345e-05") as a decimal.
Decimal FromScientific(const char* p, const char* end) {
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  uint64_t digits = 0;
  int64_t fraction = 0;
  bool inFraction = false;
  for (; p != end && *p != 'e'; ++p) {
    if (*p == '.') {
      inFraction = true;
      continue;
    }
    digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    if (inFraction) ++fraction;
  }
  int exp = 0;
  if (p != end) {
    ++p;  // 'e'
    if (*p == '+') ++p;
    std::from_chars(p, end, exp);
  }
  Coefficient c = digits;
  if (negative) c = -c;
  return Decimal(std::move(c), exp - fraction);
}

template <class F>
std::optional<Decimal> FromFloating(F f) {
  if (!std::isfinite(f)) return std::nullopt;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  return FromScientific(buf, r.ptr);
}

// Aligns two exponents: returns the coefficients scaled to the smaller exponent.
void Align(const Decimal& a, const Decimal& b, Coefficient& ca, Coefficient& cb, int64_t& exp) {
  ca = a.coefficient();
  cb = b.coefficient();
  exp = std::min(a.exponent(), b.exponent());
  if (a.exponent() > exp) MulPow10(ca, static_cast<uint64_t>(a.exponent() - exp));
  if (b.exponent() > exp) MulPow10(cb, static_cast<uint64_t>(b.exponent() - exp));
}

// |n| / |d| rounded half away from zero.
Coefficient DivHalfAway(const Coefficient& n, const Coefficient& d) {
  Coefficient q;
  Coefficient r;
  boost::multiprecision::divide_qr(n, d, q, r);
  r *= 2;
  if (r >= d) ++q;
  return q;
}

}  // namespace

std::optional<Decimal> Decimal::FromDouble(double d) { return FromFloating(d); }

std::optional<Decimal> Decimal::FromFloat(float f) { return FromFloating(f); }

std::optional<Decimal> Decimal::FromString(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  Coefficient c;
  uint64_t chunk = 0;
  uint64_t chunkLen = 0;
  int64_t fraction = 0;
  int64_t digitCount = 0;
  bool inFraction = false;
  for (; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '.' && !inFraction) {
      inFraction = true;
      continue;
    }
    if (ch < '0' || ch > '9') break;
    // Digits are accumulated numerically, so "010" is ten and "09" nine.
    chunk = chunk * 10 + static_cast<uint64_t>(ch - '0');
    if (++chunkLen == kMaxPowIndex) {
      c *= kPow10[chunkLen];
      c += chunk;
      chunk = 0;
      chunkLen = 0;
    }
    ++digitCount;
    if (inFraction) ++fraction;
  }
  if (digitCount == 0) return std::nullopt;
  if (chunkLen > 0) {
    c *= kPow10[chunkLen];
    c += chunk;
  }
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && text[i] == '+') ++i;
    auto r = std::from_chars(text.data() + i, text.data() + text.size(), exp);
    if (r.ec != std::errc() || exp > kMaxTextExponent || exp < -kMaxTextExponent) {
      return std::nullopt;
    }
    i = static_cast<size_t>(r.ptr - text.data());
  }
  if (i != text.size()) return std::nullopt;
  if (negative) c = -c;
  return Decimal(std::move(c), exp - fraction);
}

Decimal operator+(const Decimal& a, const Decimal& b) {
  if (a.IsZero()) return b;
  if (b.IsZero()) return a;
  if (a.exp_ == b.exp_) return Decimal(a.coef_ + b.coef_, a.exp_);
  Coefficient ca;
  Coefficient cb;
  int64_t exp;
  Align(a, b, ca, cb, exp);
  ca += cb;
  return Decimal(std::move(ca), exp);
}

Decimal operator-(const Decimal& a, const Decimal& b) { return a + (-b); }

Decimal operator*(const Decimal& a, const Decimal& b) {
  return Decimal(a.coef_ * b.coef_, a.exp_ + b.exp_);
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  const int sa = a.Sign();
  const int sb = b.Sign();
  if (sa != sb || sa == 0) return sa <=> sb;
  if (a.exp_ == b.exp_) return a.coef_.compare(b.coef_) <=> 0;
  // Same sign, both non-zero: numbers of different magnitude are told apart by their digit
  // counts, which also keeps far-apart exponents from being scaled.
  const DigitRange da = Digits(a.coef_);
  const DigitRange db = Digits(b.coef_);
  if (da.hi + a.exp_ < db.lo + b.exp_)
    return sa > 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  if (da.lo + a.exp_ > db.hi + b.exp_)
    return sa > 0 ? std::strong_ordering::greater : std::strong_ordering::less;
  Coefficient ca;
  Coefficient cb;
  int64_t exp;
  Align(a, b, ca, cb, exp);
  return ca.compare(cb) <=> 0;
}

std::optional<Decimal> Decimal::DivRound(const Decimal& divisor, int32_t places) const {
  if (divisor.IsZero()) return std::nullopt;
  if (IsZero()) return Decimal(Coefficient(0), -int64_t{places});
  // this / divisor = (ca / cb) x 10^(ea - eb); the result's coefficient is that x 10^places.
  const int64_t k = exp_ - divisor.exp_ + places;
  Coefficient n = boost::multiprecision::abs(coef_);
  Coefficient d = boost::multiprecision::abs(divisor.coef_);
  if (k >= 0) {
    MulPow10(n, static_cast<uint64_t>(k));
  } else {
    MulPow10(d, static_cast<uint64_t>(-k));
  }
  Coefficient q = DivHalfAway(n, d);
  if (Sign() != divisor.Sign()) q = -q;
  return Decimal(std::move(q), -int64_t{places});
}

Decimal Decimal::Round(int32_t places) const {
  const int64_t target = -int64_t{places};
  if (exp_ >= target || IsZero()) return *this;
  const auto shift = static_cast<uint64_t>(target - exp_);
  // |coef| < 10^(shift - 1) is below half a unit of the target place: zero, without building a
  // power of ten as large as a hostile place count would ask for.
  if (static_cast<int64_t>(shift) > Digits(coef_).hi + 1) return Decimal();
  Coefficient q = DivHalfAway(boost::multiprecision::abs(coef_), Pow10(shift));
  if (Sign() < 0) q = -q;
  return Decimal(std::move(q), target);
}

double Decimal::ToDouble() const {
  if (IsZero()) return 0.0;
  const bool negative = Sign() < 0;
  // A coefficient below 2^53 and a power of ten up to 10^22 are both exact doubles, so one
  // multiplication or division rounds correctly: the common case needs no digits.
  if (BitLength(coef_) <= 53 && exp_ >= -22 && exp_ <= 22) {
    static constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const auto c = static_cast<double>(coef_.backend().limbs()[0]);
    const double d = exp_ >= 0 ? c * kExact[exp_] : c / kExact[-exp_];
    return negative ? -d : d;
  }
  const double inf = std::numeric_limits<double>::infinity();
  char small[24];
  std::string big;
  const std::string_view digits = AbsDigits(coef_, small, big);
  // The value lies in [10^(adjusted-1), 10^adjusted).
  const int64_t adjusted = static_cast<int64_t>(digits.size()) + exp_;
  if (adjusted > 310) return negative ? -inf : inf;
  if (adjusted < -324) return negative ? -0.0 : 0.0;  // below half the smallest subnormal

  // Digits and exponent are handed to from_chars, which rounds correctly however many digits.
  char expText[24];
  auto er = std::to_chars(expText, expText + sizeof expText, exp_);
  const std::string_view expPart(expText, static_cast<size_t>(er.ptr - expText));
  char stackBuf[64];
  std::string heapBuf;
  const char* first;
  size_t len = digits.size() + 1 + expPart.size();
  if (len <= sizeof stackBuf) {
    char* p = std::copy(digits.begin(), digits.end(), stackBuf);
    *p++ = 'e';
    std::copy(expPart.begin(), expPart.end(), p);
    first = stackBuf;
  } else {
    heapBuf.reserve(len);
    heapBuf.append(digits);
    heapBuf.push_back('e');
    heapBuf.append(expPart);
    first = heapBuf.data();
  }
  double d = 0;
  auto r = std::from_chars(first, first + len, d);
  if (r.ec == std::errc::result_out_of_range) d = adjusted > 0 ? inf : 0.0;
  return negative ? -d : d;
}

std::string Decimal::String() const {
  if (IsZero()) return "0";
  char small[24];
  std::string big;
  const std::string_view digits = AbsDigits(coef_, small, big);
  std::string out;
  if (Sign() < 0) out.push_back('-');
  if (exp_ >= 0) {
    out.append(digits);
    if (exp_ > 64) {
      out += "e+";
      out += std::to_string(exp_);
    } else {
      out.append(static_cast<size_t>(exp_), '0');
    }
    return out;
  }
  const auto places = static_cast<uint64_t>(-exp_);
  if (places >= digits.size()) {
    out += "0.";
    out.append(places - digits.size(), '0');
    out.append(digits);
  } else {
    out.append(digits.substr(0, digits.size() - places));
    out.push_back('.');
    out.append(digits.substr(digits.size() - places));
  }
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

}  // namespace base
