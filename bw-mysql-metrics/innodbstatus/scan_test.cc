/*
 * Checks scanLine and trimWhite against fixed lines. Each case pairs a status line with a pattern
 * of literal text, blank runs and %d, %f, %x or %s placeholders. It states how many placeholders
 * were filled, why the scan stopped and which numbers were read. Succeeded and consumed are then
 * checked the way the section parsers use them: to reject negatives, short reads and trailing
 * text.
 */
#include "bw-mysql-metrics/innodbstatus/scan_internal.h"

#include <gtest/gtest.h>

#include <vector>

namespace bw::bw_mysql_metrics::innodbstatus {
namespace {

// One expectation. filled counts the placeholders read before the scan stopped, error says why it
// stopped, and only the first filled entries of values are compared.
struct ScanCase {
  std::string_view line;
  std::string_view pattern;
  int filled;
  ScanError error;
  std::vector<double> values;
};

TEST(ScanLine, Table) {
  // For example, "Log sequence number 77" against two %d fills one value and stops with
  // kEndOfLine, which readLogPosition accepts as a single-word position, while "x" fills nothing
  // and gives kMismatch. %x takes hex digits of either case, so 1a2F reads as 6703.
  const ScanCase cases[] = {
      // Blank runs: at least one blank or the end of the line, all taken.
      {"Pending reads      7", "Pending reads %d", 1, ScanError::kNone, {7}},
      {"Pending readsX 7", "Pending reads %d", 0, ScanError::kMismatch, {}},
      {"Pending reads", "Pending reads %d", 0, ScanError::kEndOfLine, {}},
      {"Pending", "Pending reads %d", 0, ScanError::kMismatch, {}},
      // Text after the pattern is ignored.
      {"Pending reads 7 and more", "Pending reads %d", 1, ScanError::kNone, {7}},
      {"Log sequence number 77", "Log sequence number %d %d", 1, ScanError::kEndOfLine, {77}},
      {"Log sequence number 1 5", "Log sequence number %d %d", 2, ScanError::kNone, {1, 5}},
      {"Log sequence number x", "Log sequence number %d %d", 0, ScanError::kMismatch, {}},
      // Signs, fractions, exponents.
      {"-3 x", "%d x", 1, ScanError::kNone, {-3}},
      {"+3 x", "%d x", 1, ScanError::kNone, {3}},
      {"- x", "%d x", 0, ScanError::kMismatch, {}},
      {"99999999999999999999", "%d", 0, ScanError::kMismatch, {}},
      {"ACTIVE 12.5", "ACTIVE %f", 1, ScanError::kNone, {12.5}},
      {"ACTIVE 1e3", "ACTIVE %f", 1, ScanError::kNone, {1000}},
      {"ACTIVE 2e", "ACTIVE %f", 1, ScanError::kNone, {2}},
      {"ACTIVE .5", "ACTIVE %f", 1, ScanError::kNone, {0.5}},
      {"ACTIVE -1.5", "ACTIVE %f", 1, ScanError::kNone, {-1.5}},
      {"ACTIVE inf", "ACTIVE %f", 0, ScanError::kMismatch, {}},
      {"ACTIVE .", "ACTIVE %f", 0, ScanError::kMismatch, {}},
      {"---TRANSACTION 1a2F, ACTIVE", "---TRANSACTION %x", 1, ScanError::kNone, {0x1a2f}},
      {"---TRANSACTION zz", "---TRANSACTION %x", 0, ScanError::kMismatch, {}},
      // %s reads up to the next blank, whatever it holds.
      {"0 pending log flushes, 0 pending chkp writes", "%d pending log %s %d pending chkp writes", 3,
       ScanError::kNone, {0, 0, 0}},
      // A number must follow its literal text directly or after blanks.
      {"Pending writes: LRU 1, flush list 2", "Pending writes: LRU %d, flush list %d", 2, ScanError::kNone, {1, 2}},
      {"Pending writes: LRU 1 , flush list 2", "Pending writes: LRU %d, flush list %d", 1, ScanError::kMismatch, {1}},
      // Patterns with too many placeholders or unknown verbs never match.
      {"1 2 3 4 5", "%d %d %d %d %d", 4, ScanError::kMismatch, {1, 2, 3, 4}},
      {"1", "%q", 0, ScanError::kMismatch, {}},
      {"", "%d", 0, ScanError::kEndOfLine, {}},
      {"", "", 0, ScanError::kNone, {}},
  };
  for (const ScanCase& c : cases) {
    // The trace names the failing line and pattern, since the whole table runs inside one test.
    SCOPED_TRACE(std::string(c.line) + " ~ " + std::string(c.pattern));
    const Scanned s = scanLine(c.line, c.pattern);
    EXPECT_EQ(s.filled, c.filled);
    EXPECT_EQ(s.error, c.error);
    // Values past filled are not checked, so a short read compares only what it did read.
    for (size_t i = 0; i < c.values.size() && i < static_cast<size_t>(s.filled); ++i) EXPECT_EQ(s[i], c.values[i]);
  }
}

TEST(ScanLine, SucceedsOnlyWhenEveryPlaceholderReadsANumberNotBelowZero) {
  EXPECT_TRUE(scanLine("Pending reads 0", "Pending reads %d").Succeeded(1));
  EXPECT_FALSE(scanLine("Pending reads -1", "Pending reads %d").Succeeded(1));
  EXPECT_FALSE(scanLine("ACTIVE -0.5", "ACTIVE %f").Succeeded(1));
  EXPECT_FALSE(scanLine("Log sequence number 77", "Log sequence number %d %d").Succeeded(2));
  EXPECT_FALSE(scanLine("Pending reads 1", "Pending reads %d").Succeeded(2));
  // Where the scan stopped tells a line that ends after the pattern.
  EXPECT_EQ(scanLine("Pending reads 12 more", "Pending reads %d").consumed, 16u);
  EXPECT_EQ(scanLine("Pending reads 12", "Pending reads %d").consumed, 16u);
}

TEST(TrimWhite, TakesBlanksTabsAndLineEnds) {
  // Tabs, carriage returns and newlines count as white space at both ends; inner blanks stay.
  EXPECT_EQ(trimWhite(" \t a b\r\n"), "a b");
  EXPECT_EQ(trimWhite(" \r "), "");
  EXPECT_EQ(trimWhite(""), "");
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::innodbstatus
