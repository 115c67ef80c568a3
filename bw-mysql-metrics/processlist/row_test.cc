/*
 * Checks MapColumns against the header names of each server form, against reordered and unknown
 * columns, and against a missing column. It also checks ReadRow on a row of values, a row of NULLs
 * and a row whose ID is not a number.
 */
#include "bw-mysql-metrics/processlist/row.h"

#include <gtest/gtest.h>

#include "bw-mysql-metrics/processlist/test_rows.h"

namespace bw::bw_mysql_metrics::processlist {
namespace {

// The header lines of the four result forms, as the servers name their
// columns.
TEST(MapColumns, FindsTheColumnsOfEveryFormByName) {
  struct Case {
    const char* name;
    std::vector<std::string> columns;
    bool readThreadID;
    std::array<size_t, kColumnCount> want;
  };
  // A is short for an absent column, which THREAD_ID is whenever readThreadID is false.
  constexpr size_t A = ColumnMap::kAbsent;
  // Each want array is indexed by Column. In the last case Id sits at position 8, so want[kID] is
  // 8. Info sits at 0, so want[kInfo] is 0. "x" and "TIME_MS" match no name and are skipped.
  const std::vector<Case> cases = {
      {"MariaDB SHOW FULL PROCESSLIST (Progress last)",
       {"Id", "User", "Host", "db", "Command", "Time", "State", "Info", "Progress"},
       false,
       {0, 1, 2, 3, 4, 5, 6, 7, A}},
      {"MySQL 8.0 SHOW FULL PROCESSLIST",
       {"Id", "User", "Host", "db", "Command", "Time", "State", "Info"},
       false,
       {0, 1, 2, 3, 4, 5, 6, 7, A}},
      {"information_schema",
       {"ID", "USER", "HOST", "DB", "COMMAND", "TIME", "STATE", "INFO"},
       false,
       {0, 1, 2, 3, 4, 5, 6, 7, A}},
      {"performance_schema, nine columns",
       {"PROCESSLIST_ID", "PROCESSLIST_USER", "PROCESSLIST_HOST", "PROCESSLIST_DB", "PROCESSLIST_COMMAND",
        "PROCESSLIST_TIME", "PROCESSLIST_STATE", "PROCESSLIST_INFO", "THREAD_ID"},
       true,
       {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"a THREAD_ID column is not read unless asked for",
       {"PROCESSLIST_ID", "PROCESSLIST_USER", "PROCESSLIST_HOST", "PROCESSLIST_DB", "PROCESSLIST_COMMAND",
        "PROCESSLIST_TIME", "PROCESSLIST_STATE", "PROCESSLIST_INFO", "THREAD_ID"},
       false,
       {0, 1, 2, 3, 4, 5, 6, 7, A}},
      {"order and unknown columns do not matter",
       {"Info", "x", "State", "Time", "Command", "db", "Host", "User", "Id", "TIME_MS"},
       false,
       {8, 7, 6, 5, 4, 3, 2, 0, A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = MapColumns(c.columns, c.readThreadID);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->at, c.want);
  }
}

TEST(MapColumns, AMissingColumnIsAnError) {
  // TIME is the only column left out, so it is the first missing one in enum order and the error
  // names it in upper case.
  auto m = MapColumns({"Id", "User", "Host", "db", "Command", "State", "Info"}, false);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "processlist: the result has no column TIME");
}

TEST(ReadRow, ReadsNullsNumbersAndTexts) {
  // The fixture takes tab-separated text whose first line holds the column names. As the
  // expectations show, a NULL cell reads as null, while an empty cell (State in the first row)
  // reads as an empty string. Progress is mapped to nothing and ignored.
  testing::FixtureRows rows(
      "Id\tUser\tHost\tdb\tCommand\tTime\tState\tInfo\tProgress\n"
      "27\tapp\t127.0.0.1:39710\tshop\tSleep\t3\t\tNULL\t0.000\n"
      "NULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\n"
      "x1\tapp\th\td\tQuery\t1\ts\ti\t0\n");
  auto m = MapColumns(rows.Columns(), false);
  ASSERT_TRUE(m);

  ASSERT_TRUE(rows.Next());
  auto r = ReadRow(*m, rows);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->id, 27);
  EXPECT_EQ(r->host, "127.0.0.1:39710");
  EXPECT_EQ(r->command, "Sleep");
  EXPECT_EQ(r->time, 3);
  EXPECT_EQ(r->state, "");
  EXPECT_FALSE(r->info);
  // THREAD_ID was not asked for, so it stays unset even though readThreadID would allow it.
  EXPECT_FALSE(r->threadID);

  ASSERT_TRUE(rows.Next());
  r = ReadRow(*m, rows);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->id || r->user || r->host || r->db || r->command || r->time || r->state || r->info);

  ASSERT_TRUE(rows.Next());
  r = ReadRow(*m, rows);
  // "x1" fails to parse as a number, so the whole row fails, with the message naming ID and
  // quoting the cell.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "processlist: column ID: not a number: x1");
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::processlist
