/*
 * Checks NamedTables against sample statements: each case lists pairs that must be among the names
 * returned and pairs that must not be, and any other name returned is allowed, since the result is
 * a superset.
 */
#include "bw-mysql-metrics/explain_hidden.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bw::bw_mysql_metrics {
namespace {

// Linear search that compares schema and name with the equality TableName gets from its defaulted
// comparison.
bool has(const std::vector<TableName>& names, const TableName& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

// Every way a statement names a table is among the names looked up;
// literals and numbers are not.
TEST(NamedTables, EveryWayOfNamingATable) {
  // For example, `other db`.`V``x` must yield V`x, since the doubled backquote stands for one, and
  // also its lower-case copy v`x.
  struct Case {
    const char* text;
    std::vector<TableName> named;
    std::vector<TableName> notNamed;
  } cases[] = {
      {"SELECT g FROM v_lock", {{"", "v_lock"}, {"", "g"}}, {}},
      {"SELECT * FROM shop.v_lock JOIN `other db`.`V``x` ON 1",
       {{"shop", "v_lock"}, {"other db", "V`x"}, {"other db", "v`x"}, {"", "v_lock"}}, {}},
      {"SELECT * FROM \"shop\".\"V\" WHERE a = 'v_not_a_name' AND b = 42",
       {{"shop", "V"}, {"shop", "v"}}, {{"", "v_not_a_name"}, {"", "42"}}},
      {"DELETE FROM t WHERE id IN (SELECT x FROM V_FW)", {{"", "V_FW"}, {"", "v_fw"}, {"", "t"}}, {}},
      {"SELECT 1 FROM t /*!50000 , hidden_view */", {{"", "hidden_view"}}, {}},
      {"SELECT 1 FROM t -- , commented_view\n", {}, {{"", "commented_view"}}},
      // Under either backslash reading.
      {"SELECT 'a\\' , v_esc FROM t -- '", {{"", "v_esc"}}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<TableName> got = NamedTables(c.text);
    // The message shows the missing pair as schema.name, so an empty schema prints as ".name".
    for (const TableName& n : c.named) EXPECT_TRUE(has(got, n)) << c.text << ": " << n.schema << "." << n.name;
    for (const TableName& n : c.notNamed) EXPECT_FALSE(has(got, n)) << c.text << ": " << n.schema << "." << n.name;
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics
