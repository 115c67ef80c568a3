#include "bw-mysql-metrics/explain/guard/server_lookup.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bw::bw_mysql_metrics::explain::guard {
namespace {

bool has(const std::vector<TableName>& names, const TableName& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

// Every way a statement names a table is among the names looked up;
// literals and numbers are not.
TEST(NamedTables, EveryWayOfNamingATable) {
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
      // After a '.' that follows a name at once any word is a name; a
      // number elsewhere is none.
      {"SELECT COUNT(*) AS n FROM app.123 WHERE v >= 0", {{"app", "123"}, {"", "123"}}, {{"", "0"}}},
      {"SELECT t.id FROM t JOIN app.1e1 x USING (id) WHERE t.v > 1.5",
       {{"app", "1e1"}, {"t", "id"}},
       {{"1", "5"}, {"", "5"}, {"", "1.5"}}},
      {"SELECT id FROM t WHERE id IN (SELECT id FROM App.0X1)", {{"App", "0X1"}, {"app", "0x1"}}, {}},
      {"SELECT c FROM app .select, db.t.123", {{"app", "select"}, {"db", "t"}, {"t", "123"}}, {}},
      {"SELECT 1e1x, 123abc, 0x1g FROM t WHERE v = 0b1 AND w = 0x1F",
       {{"", "x"}, {"", "123abc"}, {"", "0x1g"}},
       {{"", "1e1x"}, {"", "1e1"}, {"", "0b1"}, {"", "0x1F"}}},
  };
  for (const Case& c : cases) {
    const std::vector<TableName> got = NamedTables(c.text);
    for (const TableName& n : c.named) EXPECT_TRUE(has(got, n)) << c.text << ": " << n.schema << "." << n.name;
    for (const TableName& n : c.notNamed) EXPECT_FALSE(has(got, n)) << c.text << ": " << n.schema << "." << n.name;
  }
}

// The tables a view's definition reads, as the server writes definitions:
// its FROM and JOIN lists at any depth; not its columns (`t`.`c` is a
// column of a table or an alias), aliases, functions or own common table
// expressions.
TEST(TableReferences, TheTablesADefinitionReads) {
  struct Case {
    const char* definition;
    std::vector<TableName> refs;
  } cases[] = {
      {"select `v2`.`x` AS `x` from `app`.`v2`", {{"app", "v2"}}},
      {"select `o`.`id` AS `id`,`c`.`name` AS `name` from (`shop`.`orders` `o` join `shop`.`customers` `c` "
       "on(`o`.`customer` = `c`.`id`)) where `o`.`id` > 1",
       {{"shop", "orders"}, {"shop", "customers"}}},
      {"select `a`.`x` AS `x` from ((`s`.`a` left join `s`.`b` on(`a`.`x` = `b`.`x`)) straight_join `s`.`c`) "
       "where `a`.`x` in (select `s`.`d`.`x` from `s`.`d`)",
       {{"s", "a"}, {"s", "b"}, {"s", "c"}, {"s", "d"}}},
      {"select `d`.`x` AS `x` from (select `s`.`t`.`x` AS `x` from `s`.`t` union select 1 AS `1`) `d`, `s`.`u` "
       "`u2`",
       {{"s", "t"}, {"s", "u"}}},
      {"with `c` as (select `s`.`t`.`x` AS `x` from `s`.`t`), `e` (`y`) as (select 1) select `c`.`x` AS `x` from "
       "`c` join `e`",
       {{"s", "t"}}},
      {"select `j`.`a` AS `a` from json_table('[1]','$[*]' columns (`a` int path '$')) `j` join `s`.`t`",
       {{"s", "t"}}},
      {"select straight_join `t`.`a` AS `a` from `s`.`t` use index (`i`) where `t`.`a` = 1 order by `t`.`a`",
       {{"s", "t"}}},
      {"select 1 AS `1` from dual", {}},
      {"select `x` AS `x` from `lonely`", {{"", "lonely"}}},
      {"select c from app.123 join app.0x1 join `app`.select", {{"app", "123"}, {"app", "0x1"}, {"app", "select"}}},
  };
  for (const Case& c : cases) {
    std::vector<TableName> got = TableReferences(c.definition);
    std::vector<TableName> want = c.refs;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.definition;
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::explain::guard
