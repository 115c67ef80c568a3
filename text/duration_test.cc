/*
 * Table tests for FormatDuration and ParseDuration: expected texts, round trips from a parsed
 * value back through text, and the exact error messages for rejected input.
 */
#include "text/duration.h"

#include <gtest/gtest.h>

namespace bw::text {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Duration, Formats) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {milliseconds(500), "500ms"},
      {milliseconds(5500), "5.5s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {minutes(2), "2m0s"},
      {hours(1), "1h0m0s"},
      {-seconds(3), "-3s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // The INT64_MIN case exercises the unsigned magnitude path: 2^63 ns splits into 2562047 hours,
  // 47 minutes and 16.854775808 seconds.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// 9223372036854775807ns is the largest positive total; one more is rejected in the test below.
TEST(Duration, ParsesAndRoundTrips) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"500ms", milliseconds(500)},
      {"1h2m3.5s", hours(1) + minutes(2) + milliseconds(3500)},
      {"-1.5h", -minutes(90)},
      {"+5s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"10us", microseconds(10)},
      {"10\xC2\xB5s", microseconds(10)},
      {"2h45m", hours(2) + minutes(45)},
      {"9223372036854775807ns", Duration(INT64_MAX)},
  };
  // Each parsed value must also pass through FormatDuration and parse back equal, so the two
  // functions stay inverses on these inputs.
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_EQ(*ParseDuration(FormatDuration(*got)), *got);
  }
}

TEST(Duration, RejectsWithMessages) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"x1s", "time: invalid duration \"x1s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
  };
  // Every rejection is checked by its full text, so the three message forms and their quoting must
  // stay exactly as written.
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace bw::text
