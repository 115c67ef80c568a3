/*
 * Tests plan reading and its helpers by comparing serialised text. They cover classic rows, JSON
 * plans, blank plans, comma splitting, warning filtering and UTF-8 replacement. Each expected
 * string relies on serialisePlan's sorted, compact output.
 */
#include "bw-mysql-metrics/explain/plan.h"

#include <gtest/gtest.h>

namespace bw::bw_mysql_metrics::explain {
namespace {

using Cells = std::vector<std::optional<std::string>>;
// The classic EXPLAIN columns, in the order the server sends them. Each case's cells follow this
// order.
const std::vector<std::string> kClassic = {"id",  "select_type", "table", "partitions", "type",     "possible_keys",
                                           "key", "key_len",     "ref",   "rows",       "filtered", "Extra"};

// Dereferences the result unchecked, since serialisePlan with replacement is expected to succeed
// here.
std::string text(const PlanMap& m) { return *serialisePlan(m); }

TEST(PlanFromResult, ClassicRowsBecomeAQueryBlock) {
  struct Case {
    const char* name;
    std::vector<Cells> rows;
    std::string want;
    bool noTables;
  };
  // Case 1: "a,,b" keeps its empty key and "100.00" becomes 100. Extra yields "(where)",
  // using_index and index_condition, because "Using index condition" also contains "Using index".
  // Case 2: a NULL id gives select_id 0, 0.3 and an empty key are dropped, and two rows form a
  // list. Case 3: a table cell holding the text "NULL" reads as no table. Case 4: no rows gives an
  // empty list.
  const Case cases[] = {
      {"one row is a map; the Extra markers in their order",
       {{"1", "SIMPLE", "t", std::nullopt, "range", "a,,b", "a", "4", "const,x", "10", "100.00",
         "Using where; Using index condition"}},
       R"J({"ExplainType":"mysql/classic/conv/1","query_block":{"select_id":1,"table":{"access_type":"range",)J"
       R"J("attached_condition":"(where)","filtered":100,"index_condition":"(some condition)","key":"a",)J"
       R"J("key_length":"4","possible_keys":["a","","b"],"ref":["const","x"],"rows":10,"table_name":"t",)J"
       R"J("using_index":true}}})J",
       false},
      {"two rows are a list; NULL cells read as zero values; small filtered and empty keys left out",
       {{"1", "PRIMARY", "t", "p0,p1", "ALL", std::nullopt, "", std::nullopt, std::nullopt, std::nullopt, "0.3",
         "Using temporary; Using filesort"},
        {std::nullopt, "UNION", "u", std::nullopt, "ALL", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         "2", std::nullopt, "Using join buffer (Block Nested Loop)"}},
       R"J({"ExplainType":"mysql/classic/conv/1","query_block":[{"select_id":1,"table":{"access_type":"ALL",)J"
       R"J("attached_condition":"Using temporary; Using filesort","key_length":"","partitions":["p0","p1"],)J"
       R"J("rows":0,"table_name":"t","using_filesort":true,"using_temporary_table":true}},)J"
       R"J({"select_id":0,"table":{"access_type":"ALL","attached_condition":)J"
       R"J("Using join buffer (Block Nested Loop)","key_length":"","rows":2,"table_name":"u",)J"
       R"J("using_join_buffer":"Block Nested Loop"}}]})J",
       false},
      {"rows whose table is NULL as text read no table",
       {{"1", "SIMPLE", "NULL", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, "No tables used"}},
       R"J({"ExplainType":"mysql/classic/conv/1","query_block":{"select_id":1,"table":{"access_type":"",)J"
       R"J("attached_condition":"No tables used","key_length":"","rows":0,"table_name":"NULL"}}})J",
       true},
      {"no row at all", {}, R"J({"ExplainType":"mysql/classic/conv/1","query_block":[]})J", true},
  };
  for (const Case& c : cases) {
    auto p = planFromResult({kClassic, c.rows});
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    EXPECT_FALSE(p->json) << c.name;
    EXPECT_EQ(p->noTables, c.noTables) << c.name;
    EXPECT_EQ(text(p->map), c.want) << c.name;
  }
}

TEST(PlanFromResult, ClassicRowsThatDoNotScanFail) {
  // "r_rows" has no reader, and the error text must name it.
  auto unknown = planFromResult({{"id", "select_type", "r_rows"}, {{"1", "SIMPLE", "3"}}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Text().find("r_rows"), std::string::npos);
  // "x" does not parse as int64, and the NULL below is in select_type, the one column that refuses
  // NULL.
  EXPECT_FALSE(planFromResult({{"id", "select_type"}, {{"x", "SIMPLE"}}}));
  EXPECT_FALSE(planFromResult({{"id", "select_type"}, {{"1", std::nullopt}}}));
  // Without rows nothing is scanned.
  EXPECT_TRUE(planFromResult({{"id", "r_rows"}, {}}));
}

TEST(PlanFromResult, JSONPlansAreTheLastRowsText) {
  const std::vector<std::string> col = {"EXPLAIN"};
  // The first row is checked but discarded; only the last row's text becomes the plan.
  auto p = planFromResult({col, {{"{\"ignored\": 1}"}, {R"J({"query_block": {"select_id": 1, "table": {)J"
                                                        R"J("table_name": "t", "access_type": "ALL"}}})J"}}});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(p->json);
  // False because the plan text contains "table_name": followed by a quoted value.
  EXPECT_FALSE(p->noTables);
  EXPECT_EQ(text(p->map), R"J({"ExplainType":"mysql/json/1","query_block":{"select_id":1,"table":)J"
                          R"J({"access_type":"ALL","table_name":"t"}}})J");

  // Only the quoted "No tables used" message, with no table_name, so noTables is true.
  auto none =
      planFromResult({col, {{R"J({"query_block": {"select_id": 1, "table": {"message": "No tables used"}}})J"}}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->noTables);

  auto empty = planFromResult({col, {{""}}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "unexpected EOF");
  // No rows leaves the text empty, so this takes the same "unexpected EOF" path as an empty cell.
  EXPECT_FALSE(planFromResult({col, {}}));
  EXPECT_FALSE(planFromResult({col, {{std::nullopt}}}));
}

// Truncated text, a top-level array, an empty object and non-JSON all blank. Repeated "table" keys
// are kept only when they sit in separate objects.
TEST(SafeUnmarshal, KeepsWholePlansAndBlanksTheRest) {
  const std::string blank = R"J({"ExplainBlankReason":"unsupported json format"})J";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      // A TAB copied from the statement into a string value.
      {"{\"attached_condition\": \"(`a` = 'x\ty')\"}", R"J({"attached_condition":"(`a` = 'x\ty')"})J"},
      {"{\"query_block\": ", blank},
      {"[1, 2]", blank},
      {"{}", blank},
      {"not json", blank},
      // Two "table" keys in one object collapse: the plan cannot be kept.
      {R"J({"nested_loop": [{"table": {"a": 1}}, {"table": {"b": 2}}]})J",
       R"J({"nested_loop":[{"table":{"a":1}},{"table":{"b":2}}]})J"},
      {R"J({"query_block": {"table": {"a": 1}, "table": {"b": 2}}})J", blank},
  };
  for (const Case& c : cases) {
    auto m = safeUnmarshal(c.in);
    // safeUnmarshal reports unusable input as a blank map, so each case must succeed.
    ASSERT_TRUE(m) << c.in;
    EXPECT_EQ(text(*m), c.want) << c.in;
  }
}

TEST(AddNonEmptyArray, SplitsAtEveryComma) {
  PlanMap m = PlanMap::object();
  addNonEmptyArray(m, "empty", "");
  addNonEmptyArray(m, "one", "a");
  // An empty key is never added. Leading, doubled and trailing commas each yield an empty element.
  addNonEmptyArray(m, "many", ",a,,b,");
  EXPECT_EQ(text(m), R"J({"many":["","a","","b",""],"one":["a"]})J");
}

TEST(WarningsFromResult, KeepsWarningsOnlyAndStopsAtABadRow) {
  const std::vector<std::string> cols = {"Level", "Code", "Message"};
  // "Note" and lowercase "warning" are dropped. The unparsable code "x" ends the reading, so the
  // row after it is never seen.
  Warnings w = warningsFromResult({cols,
                                   {{"Note", "1003", "select 1"},
                                    {"Warning", "1681", "'EXTENDED' is deprecated"},
                                    {"warning", "1", "case matters"},
                                    {"Warning", "x", "no number"},
                                    {"Warning", "2", "after the bad row"}}});
  EXPECT_EQ(text(w.list), R"J([{"code":1681,"level":"Warning","message":"'EXTENDED' is deprecated"}])J");
  EXPECT_TRUE(w.scanError);

  // An extra column with rows present is an error before any row is read.
  Warnings none = warningsFromResult({{"Level", "Code", "Message", "Extra"}, {{"Warning", "1", "m", "x"}}});
  EXPECT_TRUE(none.list.empty());
  EXPECT_TRUE(none.scanError);
}

TEST(SerialisePlan, ReplacesInvalidUTF8) {
  // "\xff" is not valid UTF-8 and becomes U+FFFD. Keys come out as "a" then "b", whatever the
  // order of insertion.
  PlanMap m = {{"b", "\xff"}, {"a", 1}};
  EXPECT_EQ(text(m), "{\"a\":1,\"b\":\"\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::explain
