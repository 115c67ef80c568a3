#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "bw-mysql-metrics/slowlog/parser/parser.h"
#include "bw-mysql-metrics/slowlog/parser/parser_internal.h"

namespace bw::bw_mysql_metrics::slowlog::parser::internal {
namespace {

using namespace std::chrono;

TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  return TimePoint(duration_cast<system_clock::duration>(
      sys_days(year(y) / month(mo) / day(d)).time_since_epoch() + hours(h) + minutes(mi) + seconds(s) + frac));
}

TEST(ParseTimeTest, BothFormsAndWhatTheyRefuse) {
  struct Case {
    std::string text;
    std::optional<TimePoint> want;
  };
  const Case cases[] = {
      // RFC 3339, as MySQL 5.7 and 8.0 write it.
      {"2023-11-15T10:23:45.123456Z", utc(2023, 11, 15, 10, 23, 45, microseconds(123456))},
      {"2023-11-15T10:23:45Z", utc(2023, 11, 15, 10, 23, 45)},
      {"2023-11-15T10:23:45.123456789Z", utc(2023, 11, 15, 10, 23, 45, nanoseconds(123456789))},
      {"2023-11-15T12:23:45.5+02:00", utc(2023, 11, 15, 10, 23, 45, milliseconds(500))},
      {"2023-11-15T08:53:45-01:30", utc(2023, 11, 15, 10, 23, 45)},
      // The two-digit-year form of MySQL 5.6 and MariaDB.
      {"231115 10:23:45", utc(2023, 11, 15, 10, 23, 45)},
      {"261214  7:55:05", utc(2026, 12, 14, 7, 55, 5)},
      {"231115 7:55:05", utc(2023, 11, 15, 7, 55, 5)},
      {"231115 10:23:45.000123", utc(2023, 11, 15, 10, 23, 45, microseconds(123))},
      {"690101 00:00:00", utc(1969, 1, 1, 0, 0, 0)},
      {"681231 23:59:59", utc(2068, 12, 31, 23, 59, 59)},
      // Refused.
      {"", std::nullopt},
      {"2023-11-15 10:23:45", std::nullopt},
      {"2023-11-15T10:23:45", std::nullopt},
      {"2023-11-15T10:23:45.Z", std::nullopt},
      {"2023-11-15T10:23:45.1234567890Z", std::nullopt},
      {"2023-02-30T10:23:45Z", std::nullopt},
      {"2023-11-15T24:00:00Z", std::nullopt},
      {"2023-11-15T10:60:00Z", std::nullopt},
      {"2023-11-15T10:23:45Zjunk", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},  // past what the clock holds
      {"231115 10:23", std::nullopt},
      {"231115 100:23:45", std::nullopt},
      {"231115 10:23:45 ", std::nullopt},
      {"2311151 0:23:45", std::nullopt},
      {"231315 10:23:45", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseTime(c.text), c.want) << c.text;
  }
}

TEST(ParseTimeTest, TheLowerBoundIsJustAfterTheCentury) {
  EXPECT_EQ(minTime(), utc(2000, 1, 1, 1, 1, 1, nanoseconds(1)));
}

// The servers' decimals are read digit for digit: in binary floating point
// 0.000129 is a hair below, and truncating it would lose a microsecond on
// every such entry.
TEST(ParseValuesTest, SecondsBecomeNanosecondsExactly) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0.000129", 129000},   {"0.000065", 65000},       {"0.000100", 100000},        {"1.000291", 1000291000},
      {"+2.5", 2500000000},   {"3", 3000000000},         {"0.1234567891", 123456789},  {"31536000.000001", 31536000000001000},
      {"1e-4", 100000},       {"2.5e1", 25000000000},
  };
  for (const Case& c : cases) {
    const auto seconds = parseSeconds(c.text);
    ASSERT_TRUE(seconds) << c.text;
    EXPECT_EQ(secondsToNanoseconds(c.text, *seconds), c.want) << c.text;
  }
}

TEST(ParseValuesTest, SecondsAndCounts) {
  EXPECT_EQ(parseSeconds("0.000171"), 0.000171);
  EXPECT_EQ(parseSeconds("+2.5"), 2.5);
  EXPECT_EQ(parseSeconds("-1"), -1.0);  // the caller refuses negative times
  EXPECT_EQ(parseSeconds("1e3"), 1000.0);
  for (const char* bad : {"", "abc", "1.5s", "nan", "inf", "1e400", "0x10"}) {
    EXPECT_EQ(parseSeconds(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parseCount("0"), 0u);
  EXPECT_EQ(parseCount("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "-1", "+1", "1.0", "18446744073709551616", "12abc"}) {
    EXPECT_EQ(parseCount(bad), std::nullopt) << bad;
  }
}

// The Query_time line's values without the pattern: the very groups the
// pattern gives, for the form the servers write; anything else is left to
// the pattern.
TEST(SplitQueryTimeLineTest, GivesThePatternsGroupsOrLeavesTheLineToIt) {
  const RE2 re(kQueryTimePattern);
  struct Case {
    std::string line;
    bool split;  // found without the pattern
  };
  const Case cases[] = {
      {"# Query_time: 0.000171  Lock_time: 0.000000 Rows_sent: 1  Rows_examined: 0", true},
      {"# Query_time: 2.250000  Lock_time: 0.000100 Rows_sent: 10  Rows_examined: 100", true},
      {"# Query_time: 18446744073709.551615  Lock_time: 0 Rows_sent: 0  Rows_examined: 0", true},
      // MySQL 8's log_slow_extra: more fields after the number.
      {"# Query_time: 0.1  Lock_time: 0  Rows_sent: 1  Rows_examined: 2 Thread_id: 8 Errno: 0 Killed: 0", true},
      {"# Query_time:1  Lock_time: 0 Rows_sent: 1  Rows_examined: 0", false},    // no blank: no match
      {"# Query_time: 1 Lock_time:0 Rows_sent: 1  Rows_examined: 0", false},     // no blank: no match
      {"# Query_time: 1  Lock_time: 0 Rows_sent: 1  Rows_examined:", false},     // nothing after: no match
      {"# Query_time: 1  Lock_time: 0 Rows_sent: 1  Rows_examined:   ", false},  // blanks only: the pattern
      {"# Query_time: 1\tLock_time: 0 Rows_sent: 1  Rows_examined: 0", false},   // a tab: the pattern
      {"# Query_time: 1  Lock_time: 0 Rows_sent: 1  Rows_examined: 0 \xc3\xa9", false},  // non-ASCII
      {"# Query_time: 1  Lock_time: 0 Rows_sent: 1 Rows_examined: 0\v", false},  // a control byte
      {"# Query_time: 1  Lock_time: 0  Rows_sent: x  Rows_examined: y z", true},  // values checked later
      {"# Query_time: 1  Lock_time: 0  Rows_sent: 1  Rows_sent: 1  Rows_examined: 2", false},  // no match
      {"# Query_time: 1  Lock_time: 0  Rows_sent: 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    re2::StringPiece g[5];
    const bool matched =
        re.Match(re2::StringPiece(c.line.data(), c.line.size()), 0, c.line.size(), RE2::ANCHOR_BOTH, g, 5);
    auto split = splitQueryTimeLine(c.line);
    EXPECT_EQ(split.has_value(), c.split);
    if (!split) continue;
    ASSERT_TRUE(matched);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*split)[i], std::string_view(g[i + 1].data(), g[i + 1].size())) << i;
  }
}

// The user line's groups without the pattern: the very groups the pattern
// gives, for the forms the servers write; anything else is left to it.
TEST(SplitUserLineTest, GivesThePatternsGroupsOrLeavesTheLineToIt) {
  const RE2 re(kUserHostPattern);
  struct Case {
    std::string line;
    bool split;  // found without the pattern
  };
  const Case cases[] = {
      {"# User@Host: root[root] @ localhost []", true},                        // MariaDB
      {"# User@Host: app[app] @  [127.0.0.1]", true},                          // no name resolved
      {"# User@Host: root[root] @ localhost []  Id:     3", true},             // MySQL
      {"# User@Host: app[app] @  [10.0.0.5]  Id:    12", true},
      {"# User@Host: report[report] @ reports.example.com [10.0.0.9]  Id:    15", true},
      {"# User@Host: [app] @  [10.0.0.5]  Id:  12", true},                     // no usr1
      {"# User@Host: a[] @ h []", true},
      {"# User@Host: a[a] @ h [] Id:1", true},
      {"# User@Host: a[a] @ h []Id: 1", false},    // the pattern's: no blank before Id
      {"# User@Host: a[a] @ h []  Id:", false},    // no id: no match
      {"# User@Host: a[a] @ h []  Id: x1", false},  // not digits: the pattern
      {"# User@Host: a b[a] @ h []", false},         // a blank in a name: the pattern
      {"# User@Host: a[a] @ h  []", false},          // two blanks: the pattern
      {"# User@Host: a[a]  @ h []", false},
      {"# User@Host:  a[a] @ h []", false},
      {"# User@Host: a[a] @ h [] x", false},
      {"# User@Host: a[a[b]] @ h []", false},
      {"# User@Host: a[a] @ h [1] @ g [2]", false},
      {"# User@Host: \xc3\xa9[a] @ h []", false},  // non-ASCII
      {"# User@Host: a[a] @ h\t[]", false},
      {"# User@Host: nobody", false},
      {"# User@Host:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    re2::StringPiece g[8];
    const bool matched =
        re.Match(re2::StringPiece(c.line.data(), c.line.size()), 0, c.line.size(), RE2::ANCHOR_BOTH, g, 8);
    auto split = splitUserLine(c.line);
    EXPECT_EQ(split.has_value(), c.split);
    if (!split) continue;
    ASSERT_TRUE(matched);
    auto group = [&](int i) { return std::string_view(g[i].data(), g[i].size()); };
    EXPECT_EQ(split->usr1, group(1));
    EXPECT_EQ(split->usr2, group(2));
    EXPECT_EQ(split->host, group(3));
    EXPECT_EQ(split->addr, group(5));
    EXPECT_EQ(split->id, group(7));
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::slowlog::parser::internal
