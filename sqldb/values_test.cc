/*
 * Tests the SQL value helpers against fixed cases: interpolation through a test escaper, time
 * parsing with a round trip through FormatTime, scanCell conversions, identifier quoting and the
 * number-literal check.
 */
#include "sqldb/values.h"

#include <gtest/gtest.h>

#include <limits>

#include "sqldb/rows.h"

namespace bw::sqldb {
namespace {

// Stands in for the connection's escaping: doubles quotes and backslashes.
void testEscape(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
}

TEST(Interpolate, FillsPlaceholdersOutsideQuotesAndComments) {
  using namespace std::chrono;
  // The 120 µs make FormatTime print the six-digit fraction ".000120".
  Time t = sys_days(year(2024) / 2 / 29) + hours(13) + minutes(5) + seconds(7) + microseconds(120);
  struct Case {
    std::string sql;
    std::vector<Value> args;
    std::string want;
  } cases[] = {
      {"SELECT 1", {}, "SELECT 1"},
      {"SELECT ?, ?, ?", {int64_t{-5}, uint64_t{18446744073709551615u}, nullptr},
       "SELECT -5, 18446744073709551615, NULL"},
      {"SELECT ?", {"it's \\ here"}, "SELECT 'it\\'s \\\\ here'"},
      {"SELECT ?, ?", {true, 2.5}, "SELECT 1, 2.5"},
      {"SELECT ?", {t}, "SELECT '2024-02-29 13:05:07.000120'"},
      {"SELECT '?', \"?\", `a?b`, ?", {1}, "SELECT '?', \"?\", `a?b`, 1"},
      {"SELECT 'it''s ?', 'x\\'?', ?", {2}, "SELECT 'it''s ?', 'x\\'?', 2"},
      {"SELECT /* ? */ ? -- ?\n, ? # ?", {1, 2}, "SELECT /* ? */ 1 -- ?\n, 2 # ?"},
      {"SELECT 5--?", {3}, "SELECT 5--3"},  // "--" without a blank is not a comment
  };
  // Every case must interpolate without error and match its expected text exactly.
  for (const auto& c : cases) {
    auto got = Interpolate(c.sql, c.args, testEscape);
    ASSERT_TRUE(got) << c.sql << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.sql;
  }
}

TEST(Interpolate, RefusesWrongArgumentCountsAndNonFiniteNumbers) {
  std::vector<Value> one = {1};
  std::vector<Value> none;
  std::vector<Value> nan = {std::numeric_limits<double>::quiet_NaN()};
  // Refused in turn: one argument for two placeholders, none for one, one with no placeholder at
  // all, and a NaN, which appendLiteral rejects.
  EXPECT_FALSE(Interpolate("SELECT ?, ?", one, testEscape));
  EXPECT_FALSE(Interpolate("SELECT ?", none, testEscape));
  EXPECT_FALSE(Interpolate("SELECT 1", one, testEscape));
  EXPECT_FALSE(Interpolate("SELECT ?", nan, testEscape));
}

TEST(ParseTime, ReadsDatesDateTimesAndFractions) {
  using namespace std::chrono;
  struct Case {
    std::string text;
    Time want;
  } cases[] = {
      {"2024-02-29", sys_days(year(2024) / 2 / 29)},
      {"1999-12-31 23:59:59", sys_days(year(1999) / 12 / 31) + hours(23) + minutes(59) + seconds(59)},
      {"2001-01-01 00:00:00.500000", sys_days(year(2001) / 1 / 1) + milliseconds(500)},
      {"2001-01-01 00:00:00.5", sys_days(year(2001) / 1 / 1) + milliseconds(500)},
      {"2001-01-01 00:00:00.000001", sys_days(year(2001) / 1 / 1) + microseconds(1)},
      {"0000-00-00 00:00:00", sys_days(year(1) / 1 / 1)},
      {"0000-00-00", sys_days(year(1) / 1 / 1)},
  };
  for (const auto& c : cases) {
    auto got = ParseTime(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
    // The round trip is checked only for canonical texts. Date-only and zero-date texts format
    // with a time or as year 0001, and ".5" (21 characters) formats as ".500000".
    if (c.text.size() > 10 && c.text[0] != '0' && c.text.size() != 21) {
      EXPECT_EQ(FormatTime(*got), c.text);
    }
  }
  // These fail in turn: the empty text is too short, Feb 30 is not a day, month 13, hour 24,
  // missing seconds, a dot without digits, seven fraction digits, a non-digit in the year, and a
  // time without a date.
  for (std::string bad : {"", "2024-02-30", "2024-13-01", "2024-01-01 24:00:00", "2024-01-01 10:00",
                          "2024-01-01 10:00:00.", "2024-01-01 10:00:00.1234567", "20x4-01-01", "12:00:00"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

TEST(ScanCell, ConvertsTextCellsByDestinationType) {
  using internal::scanCell;
  int64_t i64 = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  uint8_t u8 = 0;
  double d = 0;
  bool b = false;
  std::string s;
  std::optional<int64_t> oi = 7;
  // The extremes of int64 and uint64 must convert exactly.
  EXPECT_TRUE(scanCell(std::string_view("-9223372036854775808"), 0, i64));
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(scanCell(std::string_view("18446744073709551615"), 0, u64));
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(scanCell(std::string_view("1.5e3"), 0, d));
  EXPECT_EQ(d, 1500);
  EXPECT_TRUE(scanCell(std::string_view("1"), 0, b));
  EXPECT_TRUE(b);
  // NULL into an optional empties it, even one that held 7.
  EXPECT_TRUE(scanCell(std::nullopt, 0, oi));
  EXPECT_FALSE(oi.has_value());
  EXPECT_TRUE(scanCell(std::string_view("12"), 0, oi));
  EXPECT_EQ(oi, 12);

  // Failures: 2^31 does not fit int32, 256 does not fit uint8, -1 cannot go into an unsigned type,
  // "12abc" has trailing text, and "x" is no number. The column index passed (3) appears in the
  // message.
  EXPECT_FALSE(scanCell(std::string_view("2147483648"), 3, i32));
  EXPECT_FALSE(scanCell(std::string_view("256"), 3, u8));
  EXPECT_FALSE(scanCell(std::string_view("-1"), 3, u64));
  EXPECT_FALSE(scanCell(std::string_view("12abc"), 3, i64));
  EXPECT_FALSE(scanCell(std::string_view("x"), 3, d));
  // NULL into a plain string is an error rather than an empty string.
  auto null_into_string = scanCell(std::nullopt, 3, s);
  ASSERT_FALSE(null_into_string);
  EXPECT_EQ(null_into_string.error().Text(),
            "sql: Scan error on column index 3: converting NULL to string is unsupported");
}

TEST(QuoteIdentifier, BackquotesAndDoublesInnerBackquotes) {
  EXPECT_EQ(QuoteIdentifier("sales"), "`sales`");
  EXPECT_EQ(QuoteIdentifier("a`b"), "`a``b`");
  // A lone backquote is doubled and then wrapped, giving four backquotes.
  EXPECT_EQ(QuoteIdentifier("`"), "````");
  EXPECT_EQ(QuoteIdentifier(""), "``");
}

TEST(IsNumberLiteral, AcceptsPlainDecimalsOnly) {
  for (std::string ok : {"0", "300", "-1", "+2", "3.25"}) EXPECT_TRUE(IsNumberLiteral(ok)) << ok;
  // These fail: empty, a sign or a dot alone, an exponent, a second dot, hex, a trailing blank and
  // words.
  for (std::string bad : {"", "-", ".", "1e5", "1.2.3", "0x10", "1 ", "ON", "1;DROP"}) {
    EXPECT_FALSE(IsNumberLiteral(bad)) << bad;
  }
}

}  // namespace
}  // namespace bw::sqldb
