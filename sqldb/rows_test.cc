#include "sqldb/rows.h"

#include <gtest/gtest.h>

namespace bw::sqldb {
namespace {

// A captured table read back as rows: cells, NULLs and scans as from the
// server; a short row is filled with NULLs, a long one cut.
TEST(RowsOf, ReadsATableAsAStatementsRows) {
  ResultTable t;
  t.columns = {"name", "n"};
  t.rows = {{"a", "1"}, {std::nullopt, "2"}, {"c"}, {"d", "4", "extra"}};
  Rows rows = RowsOf(t);
  EXPECT_EQ(rows.Columns(), t.columns);
  EXPECT_EQ(rows.RowCount(), 4u);
  ASSERT_TRUE(rows.Next());
  std::string name;
  int n = 0;
  ASSERT_TRUE(rows.Scan(name, n));
  EXPECT_EQ(name, "a");
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Cell(0), std::nullopt);
  EXPECT_EQ(rows.Cell(1), "2");
  ResultTable rest = ReadAll(rows);
  const std::vector<std::vector<std::optional<std::string>>> want = {{"c", std::nullopt}, {"d", "4"}};
  EXPECT_EQ(rest.rows, want);
  EXPECT_FALSE(rows.Next());
}

}  // namespace
}  // namespace bw::sqldb
