/*
 * Checks the arithmetic, parsing, comparison, rounding and double conversion of Decimal against
 * results written out by hand. Most checks compare String(), which writes neither an exponent nor
 * trailing zeros and so pins the exact value. D(), FromDouble() and Pow2() build the inputs;
 * Pow2() gives exact binary fractions, which the conversion test needs to hit the midpoints
 * between neighbouring doubles.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using base::Decimal;

// A text that does not parse fails the test but lets it go on with zero, so one bad input does not
// hide later checks.
Decimal D(std::string_view text) {
  auto d = Decimal::FromString(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal());
}

// value() throws for NaN and infinity, so tests of those inputs call Decimal::FromDouble directly.
Decimal FromDouble(double x) { return Decimal::FromDouble(x).value(); }

// 2^power as an exact decimal (negative powers as 5^n x 10^-n).
Decimal Pow2(int power) {
  // For power -3 the loop gives 125, and 125 x 10^-3 is 0.125, exactly 2^-3.
  Decimal::Coefficient c = 1;
  if (power >= 0) return Decimal(c << power, 0);
  for (int i = 0; i < -power; ++i) c *= 5;
  return Decimal(c, power);
}

TEST(Decimal, ExactArithmetic) {
  // The double nearest to 12.3 is not exactly 12.3. FromDouble takes its shortest decimal text
  // instead of its binary value, which is why the product is exactly 1.23.
  EXPECT_EQ((FromDouble(12.3) * FromDouble(0.1)).String(), "1.23");
  EXPECT_EQ((FromDouble(12.3) * FromDouble(0.1)).ToDouble(), 1.23);
  EXPECT_EQ((FromDouble(0.1) + FromDouble(0.2)).String(), "0.3");
  EXPECT_EQ((FromDouble(0.1) + FromDouble(0.2)).ToDouble(), 0.3);  // 0.1 + 0.2 != 0.3 in floats
  EXPECT_EQ((D("1.5") - D("2.25")).String(), "-0.75");
  EXPECT_EQ((D("1e3") + D("0.001")).String(), "1000.001");
  EXPECT_EQ((D("-1.3") * D("0.5")).String(), "-0.65");
  EXPECT_EQ((D("0") - D("7.5")).String(), "-7.5");
  EXPECT_EQ((-D("7.5")).String(), "-7.5");
}

TEST(Decimal, IntegersOfEveryKindAreExact) {
  EXPECT_EQ(Decimal(int8_t{-128}).String(), "-128");
  EXPECT_EQ(Decimal(int16_t{-32768}).String(), "-32768");
  EXPECT_EQ(Decimal(INT32_MIN).String(), "-2147483648");
  EXPECT_EQ(Decimal(INT64_MIN).String(), "-9223372036854775808");
  EXPECT_EQ(Decimal(uint8_t{255}).String(), "255");
  EXPECT_EQ(Decimal(uint16_t{65535}).String(), "65535");
  EXPECT_EQ(Decimal(UINT32_MAX).String(), "4294967295");
  EXPECT_EQ(Decimal(UINT64_MAX).String(), "18446744073709551615");
  // 2^64 - 1 needs 64 significant bits and a double has 53, so it rounds up to 2^64. INT64_MIN is
  // a power of two and converts exactly.
  EXPECT_EQ(Decimal(UINT64_MAX).ToDouble(), 18446744073709551616.0);
  EXPECT_EQ(Decimal(INT64_MIN).ToDouble(), -9223372036854775808.0);
  // Where int64_t is long, long long is a distinct type; both must be accepted without an
  // ambiguous call.
  EXPECT_EQ(Decimal(static_cast<long long>(-5)).String(), "-5");
  EXPECT_EQ(Decimal(static_cast<unsigned long long>(5)).String(), "5");
  EXPECT_EQ(Decimal(UINT64_MAX) + Decimal(1), D("18446744073709551616"));
}

TEST(Decimal, FloatsBecomeTheirShortestDecimal) {
  EXPECT_EQ(Decimal::FromFloat(0.1f)->String(), "0.1");
  // 2^24 + 1 has no float of its own, so the literal is already 16777216 before Decimal sees it.
  EXPECT_EQ(Decimal::FromFloat(16777217.0f)->String(), "16777216");
  // Widening keeps the float's value, but a double needs more digits to name it. This is why
  // floats have a conversion of their own.
  EXPECT_EQ(Decimal::FromDouble(static_cast<double>(0.1f))->String(), "0.10000000149011612");
  EXPECT_EQ(FromDouble(0.1).String(), "0.1");
  EXPECT_EQ(FromDouble(-2.5e-7).String(), "-0.00000025");
  EXPECT_EQ(FromDouble(1e21).String(), "1000000000000000000000");
  // The smallest subnormal double: 323 zeros after the point, then the 5.
  EXPECT_EQ(FromDouble(5e-324).String(), std::string("0.") + std::string(323, '0') + "5");
  EXPECT_EQ(FromDouble(0.0).String(), "0");
  EXPECT_EQ(FromDouble(-0.0).String(), "0");
  EXPECT_EQ(FromDouble(std::numeric_limits<double>::max()).ToDouble(),
            std::numeric_limits<double>::max());
  EXPECT_FALSE(Decimal::FromDouble(std::nan("")));
  EXPECT_FALSE(Decimal::FromDouble(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(Decimal::FromFloat(-std::numeric_limits<float>::infinity()));
}

TEST(Decimal, ParsesLeadingZerosAsDecimalDigits) {
  EXPECT_EQ(D("010").String(), "10");
  EXPECT_EQ(D("09").String(), "9");
  EXPECT_EQ(D("-007.50").String(), "-7.5");
  // Leading zeros must not use up any limit on digits.
  EXPECT_EQ(D("0000000000000000000000000012345678901234567890").String(), "12345678901234567890");
  EXPECT_EQ(D("1.5E+3").String(), "1500");
  EXPECT_EQ(D("25e-3").String(), "0.025");
  EXPECT_EQ(D(".5").String(), "0.5");
  // The last entry is well formed, but its exponent is too large to be accepted.
  for (const char* bad : {"", "-", ".", "1x", "1e", "1e+", "e5", "1.2.3", "1e99999999999999"}) {
    EXPECT_FALSE(Decimal::FromString(bad)) << bad;
  }
}

TEST(Decimal, ComparesAcrossExponents) {
  EXPECT_EQ(D("1.50"), D("1.5"));
  // Zero equals zero whatever exponent it was built with.
  EXPECT_EQ(Decimal(Decimal::Coefficient(0), 7), Decimal());
  EXPECT_LT(D("0.999"), D("1"));
  EXPECT_LT(D("-1"), D("-0.999"));
  EXPECT_GT(D("1e30"), D("999999999999999999999999999999.9"));
  EXPECT_LT(D("-1e30"), D("-999999999999999999999999999999.9"));
  EXPECT_LE(D("10"), D("1e1"));
  EXPECT_GE(D("10"), D("1e1"));
  EXPECT_NE(D("10"), D("10.0000000000000000000000000001"));
  EXPECT_LT(D("-0.5"), Decimal());
  // As doubles, 1e-400 would be 0 and 1e400 infinity, so these comparisons fail if they go through
  // double.
  EXPECT_GT(D("1e-400"), Decimal());
  EXPECT_LT(D("1e-400"), D("1e400"));
  EXPECT_GT(D("-1e-400"), D("-1e400"));
  // values that an estimate from digit counts alone cannot tell apart
  EXPECT_LT(D("99999"), D("100000"));
  EXPECT_LT(D("9.9999e4"), D("0.1e6"));
  EXPECT_EQ(D("100000"), D("0.1e6"));
}

TEST(Decimal, RoundsHalvesAwayFromZero) {
  struct Case {
    const char* value;
    int32_t places;
    const char* want;
  };
  // Negative places round left of the point: -1250 at -2 lies halfway between -1200 and -1300 and
  // goes away from zero. 2.344999 must give 2.34; rounding digit by digit would first make 2.345
  // and then 2.35. The extreme places check that the lowest int32 gives zero and the highest
  // leaves the value as it is.
  const Case cases[] = {
      {"2.345", 2, "2.35"},
      {"-2.345", 2, "-2.35"},
      {"2.344999", 2, "2.34"},
      {"12.345", 2, "12.35"},
      {"-12.345", 2, "-12.35"},
      {"1.25", 1, "1.3"},
      {"0.5", 0, "1"},
      {"-0.5", 0, "-1"},
      {"0.49", 0, "0"},
      {"7", 3, "7"},
      {"1234.5", -1, "1230"},
      {"1235", -1, "1240"},
      {"-1250", -2, "-1300"},
      {"149", -2, "100"},
      {"49", -2, "0"},
      {"50", -2, "100"},
      {"999.9", -3, "1000"},
      {"123", -2147483647 - 1, "0"},
      {"1e400", -2147483647 - 1, "0"},
      {"1.5", 2147483647, "1.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.value).Round(c.places).String(), c.want) << c.value << " @" << c.places;
  }
  EXPECT_EQ((FromDouble(1.25).Round(1) * FromDouble(0.5)).ToDouble(), 0.65);
}

TEST(Decimal, DivisionRoundsToPlaces) {
  struct Case {
    const char* a;
    const char* b;
    int32_t places;
    const char* want;
  };
  // Places count the quotient's decimals, and halves go away from zero here too: 1/8 is 0.125 and
  // gives 0.13, -1/8 gives -0.13. With -2 places 1250 becomes 1300.
  const Case cases[] = {
      {"1", "3", 16, "0.3333333333333333"},
      {"2", "3", 16, "0.6666666666666667"},
      {"-2", "3", 16, "-0.6666666666666667"},
      {"2", "-3", 2, "-0.67"},
      {"-2", "-3", 2, "0.67"},
      {"1", "8", 2, "0.13"},
      {"-1", "8", 2, "-0.13"},
      {"5", "10", 16, "0.5"},
      {"15", "10", 0, "2"},
      {"12.5", "0.05", 0, "250"},
      {"1e-20", "3", 16, "0"},
      {"0", "7", 3, "0"},
      {"123456789", "1e-10", 0, "1234567890000000000"},
      {"1250", "1", -2, "1300"},
  };
  for (const auto& c : cases) {
    auto q = D(c.a).DivRound(D(c.b), c.places);
    // Stops the test here, because the next line dereferences the result.
    ASSERT_TRUE(q) << c.a << "/" << c.b;
    EXPECT_EQ(q->String(), c.want) << c.a << "/" << c.b;
  }
  // A zero divisor gives no value, also when it is written with decimals.
  EXPECT_FALSE(D("1").DivRound(D("0.000"), 16));
}

TEST(Decimal, ToDoubleIsCorrectlyRounded) {
  // This is 2^-1074, so Pow2(-1075) below is exactly half of it and ties with zero, which counts
  // as even.
  const double minSub = std::numeric_limits<double>::denorm_min();
  const double maxD = std::numeric_limits<double>::max();
  const double inf = std::numeric_limits<double>::infinity();
  // Far smaller than the gap between any two doubles. Added to an exact midpoint it must still
  // decide the rounding, so a conversion that cuts off the digits early fails.
  const Decimal tiny = D("1e-2000");
  struct Case {
    Decimal value;
    double want;
  };
  // 9007199254740993 is 2^53 + 1, midway between two doubles, and goes down to the even 2^53.
  // 9007199254740995 is midway between the doubles ending in 994 and 996 and goes up, as there the
  // upper one is even.
  const Case cases[] = {
      // halfway between 2^53 and 2^53 + 2: ties to even, anything above rounds up
      {D("9007199254740993"), 9007199254740992.0},
      {D("9007199254740993") + tiny, 9007199254740994.0},
      {D("9007199254740995"), 9007199254740996.0},
      // halfway between 1 and the next float: 1 + 2^-53, with 53 decimal places
      {Decimal(1) + Pow2(-53), 1.0},
      {Decimal(1) + Pow2(-53) + tiny, std::nextafter(1.0, 2.0)},
      {Decimal(1) + Pow2(-53) - tiny, 1.0},
      // half the smallest subnormal (751 significant digits) and just above it
      {Pow2(-1075), 0.0},
      {Pow2(-1075) + tiny, minSub},
      {-(Pow2(-1075) + tiny), -minSub},
      {D("2.2250738585072011e-308"), 2.2250738585072011e-308},
      {D("1.7976931348623157e308"), maxD},
      {D("1.7976931348623158e308"), maxD},
      {D("1.8e308"), inf},
      {D("-1e400"), -inf},
      {D("1e-400"), 0.0},
      {D("123456789012345678901234567890"), 1.2345678901234568e29},
      {D("0.3"), 0.3},
  };
  for (const auto& c : cases) {
    // Values that include `tiny` have about 2000 decimals, so the failure message shows only the
    // start.
    EXPECT_EQ(c.value.ToDouble(), c.want) << c.value.String().substr(0, 40);
  }
  // the largest finite float (2^1024 - 2^971) plus half an ulp goes to infinity, just below it
  // stays finite
  EXPECT_EQ((Pow2(1024) - Pow2(971)).ToDouble(), maxD);
  // The step below 2^1024 is 2^971, so the maximum plus half a step is 2^1024 - 2^970. The maximum
  // has an odd significand, so this tie goes up and overflows; one less is below the midpoint and
  // goes back to the maximum.
  const Decimal halfUlpAboveMax = Pow2(1024) - Pow2(970);
  EXPECT_EQ(halfUlpAboveMax.ToDouble(), inf);
  EXPECT_EQ((halfUlpAboveMax - Decimal(1)).ToDouble(), maxD);
}

}  // namespace
