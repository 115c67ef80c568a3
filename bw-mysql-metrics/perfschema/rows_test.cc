/*
 * Table-driven checks of the two cell parsers. Each case pairs an input with its expected value,
 * or with nullopt where the parser must fail. A failed Result is turned into nullopt so both
 * outcomes compare the same way.
 */
#include "bw-mysql-metrics/perfschema/rows.h"

#include <gtest/gtest.h>

namespace bw::bw_mysql_metrics::perfschema {
namespace {

// Covers the 64-bit edge: 2^64-1 parses and 2^64 fails. A sign, a fraction, an exponent, empty
// text and a leading space all fail.
TEST(Rows, CountersAreExactUnsignedNumbers) {
  struct Case {
    const char* in;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = parseUint64(c.in);
    EXPECT_EQ(v ? std::optional<uint64_t>(*v) : std::nullopt, c.want) << c.in;
  }
}

// Both sides of the dot need digits, so "1." and ".5" fail. Only six fraction digits count, so
// "0.1234567" gives 123456.
TEST(Rows, DividedTimersComeBackAsExactPicoseconds) {
  struct Case {
    const char* in;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0.0000", 0},
      {"1234.5678", 1234567800},
      {"12", 12000000},
      {"0.1234567", 123456},  // digits past the sixth are cut
      // SUM_TIMER_WAIT at its largest, divided by 10^6 with four digits.
      {"18446744073709.5516", 18446744073709551600ULL},
      {"18446744073709.551616", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"1.2x", std::nullopt},
      {"-0.5", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = parseMillionths(c.in);
    EXPECT_EQ(v ? std::optional<uint64_t>(*v) : std::nullopt, c.want) << c.in;
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::perfschema
