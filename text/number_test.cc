/*
 * Pins the exact texts of FormatFloat in each form and of FormatFloatJSON. Checks that
 * AppendFloatPlain appends the same text as FormatFloat with 'f', and that ParseNumber accepts
 * only whole texts in range.
 */
#include "text/number.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace bw::text {
namespace {

TEST(FormatFloat, ShortestForms) {
  struct Case {
    double v;
    const char *g, *f, *json;
  } cases[] = {
      {0, "0", "0", "0"},
      {1, "1", "1", "1"},
      {-2.5, "-2.5", "-2.5", "-2.5"},
      {0.1, "0.1", "0.1", "0.1"},
      {123456, "123456", "123456", "123456"},
      {1e6, "1e+06", "1000000", "1000000"},
      {1234567, "1.234567e+06", "1234567", "1234567"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001", "0.00001"},
      {1.5e-7, "1.5e-07", "0.00000015", "1.5e-7"},
      {1e21, "1e+21", "1000000000000000000000", "1e+21"},
      {1e100, "1e+100", nullptr, "1e+100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, 'g'), c.g);
    // A null 'f' text skips the plain check for 1e100; that case is checked separately below as a
    // one followed by a hundred zeros.
    if (c.f) {
      EXPECT_EQ(FormatFloat(c.v, 'f'), c.f);
    }
    EXPECT_EQ(FormatFloatJSON(c.v), c.json);
  }
  EXPECT_EQ(FormatFloat(1e100, 'f'), "1" + std::string(100, '0'));
  // A value whose shortest form needs seventeen digits must keep all of them in plain form.
  EXPECT_EQ(FormatFloat(0.30000000000000004, 'f'), "0.30000000000000004");
  EXPECT_EQ(FormatFloat(std::nan(""), 'g'), "NaN");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity(), 'f'), "-Inf");
  EXPECT_EQ(FormatFloat(1e6, 'e'), "1e+06");
}

TEST(AppendFloatPlain, TheFormOfFormatFloatF) {
  // The list covers signed zero, the smallest subnormal, the largest finite double and non-finite
  // values, which AppendFloatPlain hands on to FormatFloat.
  for (double v : {0.0, -0.0, 1.0, -2.5, 0.1, 1e6, 1.5e-7, 1e21, 1e100, 18446744073709551615.0, 1e23, 5e-324,
                   1.7976931348623157e308, std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    AppendFloatPlain(out, v);
    EXPECT_EQ(out, "x" + FormatFloat(v, 'f')) << v;
  }
}

// Only a whole text is a number: what a server cell, a file name or an
// option holds is taken or refused as a whole.
TEST(ParseNumber, TheWholeTextOrNothing) {
  const std::optional<uint64_t> none;
  EXPECT_EQ(ParseNumber<uint64_t>("18446744073709551615"), std::optional<uint64_t>(UINT64_MAX));
  EXPECT_EQ(ParseNumber<uint64_t>("18446744073709551616"), none) << "out of range";
  // Refused inputs include surrounding spaces, trailing text, any sign on an unsigned type, and
  // "0x1", where the x stops base-10 parsing after the 0.
  for (std::string_view bad : {"", " 1", "1 ", "12x", "-1", "+1", "0x1"}) {
    EXPECT_EQ(ParseNumber<uint64_t>(bad), none) << bad;
  }
  EXPECT_EQ(ParseNumber<int64_t>("-42"), std::optional<int64_t>(-42));
  EXPECT_EQ(ParseNumber<uint16_t>("65536"), std::optional<uint16_t>()) << "out of range";
  EXPECT_EQ(ParseNumber<uint32_t>("ff", 16), std::optional<uint32_t>(255));
  EXPECT_EQ(ParseNumber<double>("1.5e3"), std::optional<double>(1500));
  EXPECT_EQ(ParseNumber<double>("-0.25"), std::optional<double>(-0.25));
  // A second point ends the number early, and the leftover text causes it to be refused.
  EXPECT_EQ(ParseNumber<double>("1.5."), std::optional<double>());
  EXPECT_EQ(ParseNumber<double>(""), std::optional<double>());
}

}  // namespace
}  // namespace bw::text
