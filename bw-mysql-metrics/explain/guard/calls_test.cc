#include "bw-mysql-metrics/explain/guard/calls.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bw::bw_mysql_metrics::explain::guard {
namespace {

constexpr connector::ServerRelease kMariaDB{connector::ServerKind::kMariaDB, connector::VersionNumber(10, 11, 6)};
constexpr connector::ServerRelease kMySQL{connector::ServerKind::kMySQL, connector::VersionNumber(8, 0, 36)};
constexpr connector::ServerRelease kUnknown{};

TEST(RunsUnsafeCode, RefusesEveryCallOutsideTheSafeBuiltins) {
  const char* refused[] = {
      // Built-ins that lock, wait, sleep, read files or draw from a sequence,
      // in any case and spacing, in derived tables and executable comments.
      "SELECT g FROM (SELECT GET_LOCK('joblock',5) AS g) AS d",
      "SELECT s FROM (SELECT SLEEP(2) AS s) AS d",
      "SELECT * FROM t WHERE id = 1 AND sLeEp (2) = 0",
      "SELECT * FROM t WHERE id = 1 AND sleep/* a comment */(2) = 0",
      "SELECT * FROM t WHERE id = 1 /*!50000 AND BENCHMARK(100000000, MD5('x')) */",
      "SELECT * FROM t WHERE id = 1 /*M!100000 AND release_lock('x') */",
      "SELECT * FROM t WHERE id = RELEASE_ALL_LOCKS()",
      "SELECT MASTER_POS_WAIT('bin.000001', 4) FROM t",
      "SELECT master_gtid_wait('0-1-1') FROM t",
      "SELECT SOURCE_POS_WAIT('bin.000001', 4) FROM t",
      "SELECT WAIT_FOR_EXECUTED_GTID_SET('x') FROM t",
      "SELECT WAIT_UNTIL_SQL_THREAD_AFTER_GTIDS('x') FROM t",
      "SELECT WSREP_SYNC_WAIT_UPTO_GTID('0-1-1') FROM t",
      "SELECT LOAD_FILE('/etc/passwd') FROM t",
      "SELECT NEXTVAL(s) FROM t",
      "SELECT setval(s, 10) FROM t",
      "SELECT NEXT VALUE FOR s FROM t",
      "SELECT next /* c */ value\nfor s FROM t",
      "SELECT s.nextval FROM t",
      "SELECT s.`nextval` FROM t",
      "SELECT `shop`.`s`.\"NEXTVAL\" FROM dual",
      "SELECT s . `SetVal` FROM t",
      // Stored and loadable functions: unknown names, qualified or quoted
      // names, whatever they are called.
      "SELECT v FROM t WHERE id = f()",
      "SELECT v FROM t WHERE id = audit_log(1)",
      "SELECT v FROM t WHERE id = shop.f()",
      "SELECT v FROM t WHERE id = `shop`.`f`()",
      "SELECT v FROM t WHERE id = `f`(1)",
      "SELECT v FROM t WHERE id = \"f\"(1)",
      // A function's name may be all digits where a schema qualifies it,
      // or any other word after the '.'.
      "SELECT v FROM t WHERE id = shop.123()",
      "SELECT v FROM t WHERE id = app.123(1)",
      "SELECT v FROM t WHERE id = app.123 (1)",
      "SELECT v FROM t WHERE id = app.1e1(1)",
      "SELECT v FROM t WHERE id = app.0x1(1)",
      "SELECT v FROM t WHERE id = app.select(1)",
      "SELECT v FROM t WHERE id = app .select(1)",
      "SELECT v FROM t WHERE id = app.t.123(1)",
      // A word after a number is read on its own.
      "SELECT v FROM t WHERE id = 1e1sleep(1)",
      // Words the server may read otherwise.
      "SELECT v FROM t WHERE id = 1.5e",
      "SELECT v FROM t WHERE id = .5e(1)",
      "SELECT v FROM t WHERE id IN (SELECT id FROM u WHERE w = sys_exec('rm -rf /'))",
      "UPDATE t SET v = f() WHERE id = 1",
      "DELETE FROM t WHERE id = f(1)",
      "INSERT INTO t (id, v) SELECT id, f(v) FROM u",
      "INSERT INTO t SELECT id, counter.f(v) FROM u",
      "SELECT (SELECT MAX(v) FROM t) + f(1) FROM u",
      // A name hidden in a text under one backslash reading is a call
      // under the other.
      "SELECT v FROM t WHERE a = 'x\\' AND f(1) = 1 -- '",
      // The server's "--" comment starts before any control byte, DEL
      // too; the name before it is called.
      "SELECT g FROM (SELECT app.bump--\x7f ABS\n() AS g) AS d",
      "SELECT g FROM (SELECT app.bump--\x7f x\n() AS g) AS d",
      // A comment whose version is above the server's is skipped, quotes
      // and all; under ANSI_QUOTES "..." is a name, backslashes and all;
      // MySQL reads "/*M!" as a comment.
      "SELECT 1 /*!999999 ' */ , f(1) -- '",
      "SELECT 1 /*M!110000 ' */ , f(1) -- '",
      "SELECT '\\'' \"x\\\" , f(1) -- \"",
      "SELECT 1 /*M! ' */ , f(1) -- '",
      // Hints that would lift the EXPLAIN connection's time bound.
      "SELECT /*+ MAX_EXECUTION_TIME(100000) */ v FROM t",
      "SELECT /*+ SET_VAR(max_execution_time=0) */ v FROM t",
  };
  for (const char* text : refused) EXPECT_TRUE(RunsUnsafeCode(text, kMariaDB)) << text;

  const char* allowed[] = {
      "SELECT v FROM t WHERE id = 1",
      "SELECT COUNT(*), SUM(v), concat(a, 'x'), IF(a > 1, 2, 3) FROM t GROUP BY a",
      "SELECT v FROM t WHERE id IN (1, 2) AND EXISTS (SELECT 1 FROM u WHERE u.id = t.id)",
      "SELECT v FROM t WHERE d > NOW() - INTERVAL 1 DAY AND DATE(created) = CURDATE()",
      "SELECT v FROM t WHERE v > 1.5 AND w < 1e3 AND x = 0x1F AND y <> .5E-1 AND z = 0b1 AND ABS(1.) > 0",
      "SELECT CAST(v AS DECIMAL(10, 2)), CONVERT(w USING utf8mb4) FROM t",
      "SELECT a FROM t1 JOIN t2 USING (id) WHERE MATCH (body) AGAINST ('x')",
      "SELECT ROW_NUMBER() OVER (PARTITION BY a ORDER BY b) FROM t",
      "SELECT v FROM t FORCE INDEX (PRIMARY) WHERE id = ABS(-1)",
      "SELECT v FROM t WHERE note = 'sleep(1) and f(2)' AND c = \"GET_LOCK(x)\"",
      "SELECT v FROM t WHERE id = 1 /* sleep(5) in a comment does not run */",
      "SELECT v FROM t -- f(1)\nWHERE id = 1",
      "SELECT d.a FROM (SELECT a FROM t) d (a)",
      "WITH c (a) AS (SELECT 1), e (b) AS (SELECT 2) SELECT a, b FROM c, e",
      "WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT n FROM r",
      "SELECT j.a FROM t, JSON_TABLE(t.doc, '$[*]' COLUMNS (a INT PATH '$.a')) AS j",
      "SELECT j.a FROM JSON_TABLE('[1]', '$[*]' COLUMNS (a INT PATH '$')) AS j",
      "SELECT PREVIOUS VALUE FOR s, LASTVAL(s) FROM t",
      "SELECT IS_USED_LOCK('joblock') FROM t",
      "INSERT INTO t (id, v) SELECT id, v FROM u",
      "INSERT LOW_PRIORITY IGNORE INTO shop.t (id) SELECT id FROM u",
      "REPLACE INTO t (id, v) SELECT id, v FROM u",
      "UPDATE t SET v = v + 1, w = UPPER(w) WHERE id = 1",
      "SELECT /*+ NO_ICP(t) */ v FROM t",
  };
  for (const char* text : allowed) EXPECT_FALSE(RunsUnsafeCode(text, kMariaDB)) << text;
}

// A name before a parenthesis is exempt only where the statement's
// grammar puts a table, a column list or a type there; a word before it
// (a modifier the server keeps in a view's definition, AS, INTO, WITH, a
// closing parenthesis, a text) exempts nothing elsewhere.
TEST(RunsUnsafeCode, ANameIsExemptOnlyWhereTheGrammarPutsNoCallThere) {
  const char* refused[] = {
      // Every modifier of SELECT, as written and as a view keeps it.
      "SELECT HIGH_PRIORITY f() FROM t",
      "select high_priority `app`.`bump`() AS `g`",
      "SELECT HIGH_PRIORITY app.bump() AS g",
      "SELECT STRAIGHT_JOIN f() FROM t",
      "SELECT DISTINCT f() FROM t",
      "SELECT ALL f() FROM t",
      "SELECT DISTINCTROW f() FROM t",
      "SELECT SQL_CALC_FOUND_ROWS f() FROM t",
      "SELECT SQL_SMALL_RESULT f() FROM t",
      "SELECT SQL_BIG_RESULT f() FROM t",
      "select sql_no_cache `app`.`bump`() AS `g`",
      "select sql_buffer_result `app`.`bump`() AS `g`",
      // The words of INSERT and REPLACE exempt their target alone.
      "INSERT INTO t (id) SELECT HIGH_PRIORITY f() FROM u",
      "INSERT INTO t (id) SELECT id FROM u WHERE id = t(1)",
      "INSERT IGNORE INTO t (id) SELECT id FROM u WHERE IGNORE f() = 1",
      "REPLACE INTO t (id) SELECT f() FROM u",
      "SELECT id FROM u WHERE INTO f()",
      "SELECT id FROM u WHERE DELAYED f()",
      "SELECT LOW_PRIORITY f() FROM u",
      "UPDATE IGNORE t SET v = 1 WHERE id = 1 AND IGNORE f()",
      // After ")", a text, AS, WITH: a column list or a type only where
      // the grammar has one.
      "SELECT (1) f() FROM t",
      "SELECT 'a' f() FROM t",
      "SELECT _utf8'x' f() FROM t",
      "SELECT 1 AS f() FROM t",
      "SELECT CAST(1 AS CHAR) AS f(1)",
      "SELECT v FROM t WITH f()",
      "SELECT v FROM t WHERE id IN (SELECT 1) f()",
      "WITH c (a) AS (SELECT 1) SELECT c(1) FROM c",
      "WITH c AS (SELECT 1) SELECT f(a) AS (SELECT 1) FROM c",
      "SELECT * FROM (SELECT 1 AS a) AS d WHERE d(1)",
      // A type's arguments are numbers or texts, in a type's place.
      "SELECT CAST(v AS DECIMAL(f(1), 2)) FROM t",
      "SELECT CAST(f(1) AS CHAR) FROM t",
      "SELECT CONVERT(v, CHAR(10)), CONVERT(f(1), CHAR) FROM t",
      "SELECT v FROM t WHERE x = y AS z(1)",
      "SELECT 'a' COLUMNS(1) FROM t",
      "SELECT id FROM t WHERE (body) AGAINST (1)",
      "SELECT id FROM t WHERE AGAINST(1) = 1",
      "SELECT j.a FROM t WHERE JSON_TABLE(t.doc, '$' COLUMNS (a INT PATH '$')) IS NULL",
  };
  for (const char* text : refused) EXPECT_TRUE(RunsUnsafeCode(text, kMariaDB)) << text;

  const char* allowed[] = {
      "INSERT INTO t (id) SELECT id FROM u",
      "INSERT t (id) SELECT id FROM u",
      "INSERT HIGH_PRIORITY IGNORE INTO `shop`.`t` (id) SELECT id FROM u",
      "INSERT DELAYED t (id) SELECT id FROM u",
      "REPLACE LOW_PRIORITY INTO shop . \"t\" (id) SELECT id FROM u",
      "INSERT INTO t PARTITION (p0) (id) SELECT id FROM u",
      "INSERT /*! IGNORE */ INTO t (id) SELECT id FROM u",
      "WITH `c` (a, `b`) AS (SELECT 1, 2) SELECT a FROM c",
      "WITH RECURSIVE c (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 3), e (m) AS (SELECT 1) SELECT n, m "
      "FROM c, e",
      "SELECT d.a FROM (SELECT a FROM t) AS d (a)",
      "SELECT d.a FROM t JOIN (VALUES ROW(1, 2)) d (a, b) ON d.a = t.id",
      "SELECT CAST(v AS CHAR(10)), CAST(w AS DECIMAL(10, 2)), CAST(x AS DATETIME(6)) FROM t",
      "SELECT CONVERT(v, DECIMAL(10, 2)), CONVERT(w, CHAR(10)) FROM t",
      "SELECT WEIGHT_STRING('a' AS CHAR(4)) FROM t",
      "SELECT COLUMN_GET(COLUMN_CREATE('a', 1 AS DECIMAL(5, 2)), 'a' AS DECIMAL(5, 2)) FROM t",
      "SELECT j.a FROM JSON_TABLE('[1]', '$[*]' COLUMNS (a DECIMAL(5, 2) PATH '$', NESTED PATH '$.b' COLUMNS "
      "(b VARCHAR(10) PATH '$', c ENUM('x', 'y') PATH '$.c'))) AS j",
  };
  for (const char* text : allowed) EXPECT_FALSE(RunsUnsafeCode(text, kMariaDB)) << text;
}

// Names are known per product: one product's built-in may be the other's
// stored function, and a server not yet identified gets the names both
// have.
TEST(RunsUnsafeCode, KnowsTheBuiltinsOfEachProduct) {
  struct Case {
    const char* text;
    bool mariaDB, mySQL, unknown;  // refused on each
  } cases[] = {
      {"SELECT ABS(v) FROM t", false, false, false},
      {"SELECT NVL(v, 0) FROM t", false, true, true},
      {"SELECT COLUMN_GET(dyn, 'a' AS INT) FROM t", false, true, true},
      {"SELECT ANY_VALUE(v) FROM t GROUP BY a", true, false, true},
      {"SELECT BIN_TO_UUID(id) FROM t", true, false, true},
      {"SELECT v FROM t WHERE 1 MEMBER OF (doc)", true, false, true},
      {"SELECT v FROM t WHERE SLEEP(1) = 0", true, true, true},
      // Reads the binary log from disk.
      {"SELECT BINLOG_GTID_POS('bin.000001', 4) FROM t", true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunsUnsafeCode(c.text, kMariaDB), c.mariaDB) << c.text;
    EXPECT_EQ(RunsUnsafeCode(c.text, kMySQL), c.mySQL) << c.text;
    EXPECT_EQ(RunsUnsafeCode(c.text, kUnknown), c.unknown) << c.text;
  }
}

// A name is trusted only where the server's version has it: a built-in a
// version lacks, or a word its grammar does not reserve yet, is a name the
// server looks up as a stored function there.
TEST(RunsUnsafeCode, KnowsTheBuiltinsOfEachVersion) {
  struct Case {
    const char* text;
    connector::ServerRelease server;
    bool refused;
  } cases[] = {
      {"SELECT TO_CHAR(d, 'YYYY') FROM t", {connector::ServerKind::kMariaDB, 100601}, false},
      {"SELECT TO_CHAR(d, 'YYYY') FROM t", {connector::ServerKind::kMariaDB, 100600}, true},
      {"SELECT TO_CHAR(d, 'YYYY') FROM t", {connector::ServerKind::kMariaDB, 100532}, true},
      {"SELECT SFORMAT('{}', a) FROM t", {connector::ServerKind::kMariaDB, 100700}, false},
      {"SELECT SFORMAT('{}', a) FROM t", {connector::ServerKind::kMariaDB, 100618}, true},
      {"SELECT RANDOM_BYTES(8) FROM t", {connector::ServerKind::kMariaDB, 101000}, false},
      {"SELECT RANDOM_BYTES(8) FROM t", {connector::ServerKind::kMariaDB, 100908}, true},
      {"SELECT JSON_VALUE(doc, '$.a') FROM t", {connector::ServerKind::kMariaDB, 100203}, false},
      {"SELECT JSON_VALUE(doc, '$.a') FROM t", {connector::ServerKind::kMariaDB, 100202}, true},
      {"SELECT JSON_VALUE(doc, '$.a') FROM t", {connector::ServerKind::kMySQL, 80021}, false},
      {"SELECT JSON_VALUE(doc, '$.a') FROM t", {connector::ServerKind::kMySQL, 80020}, true},
      {"SELECT JSON_VALUE(doc, '$.a') FROM t", {connector::ServerKind::kMySQL, 50744}, true},
      // Words: RANK and OVER are names on MySQL 5.7, EXCEPT on MariaDB 10.2.
      {"SELECT RANK() OVER (ORDER BY a) FROM t", {connector::ServerKind::kMySQL, 80011}, false},
      {"SELECT RANK() OVER (ORDER BY a) FROM t", {connector::ServerKind::kMySQL, 50744}, true},
      {"SELECT a FROM t EXCEPT (SELECT b FROM u)", {connector::ServerKind::kMariaDB, 100300}, false},
      {"SELECT a FROM t EXCEPT (SELECT b FROM u)", {connector::ServerKind::kMariaDB, 100244}, true},
      // Deprecated in 8.0: not trusted after it.
      {"SELECT FOUND_ROWS() FROM t", {connector::ServerKind::kMySQL, 80036}, false},
      {"SELECT FOUND_ROWS() FROM t", {connector::ServerKind::kMySQL, 80400}, true},
      // A version not known: the oldest of the product (MariaDB 10.0).
      {"SELECT JSON_VALUE(doc, '$.a') FROM t", {connector::ServerKind::kMariaDB, 0}, true},
      {"SELECT ABS(a) FROM t", {connector::ServerKind::kMariaDB, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunsUnsafeCode(c.text, c.server), c.refused) << c.text << " on " << c.server.version;
  }
}

// What the server's reader takes for a name, not a built-in or a keyword:
// MariaDB's SELECT modifiers anywhere but straight after SELECT, ELSEIF
// under sql_mode=ORACLE, and COUNT, SUM, TRIM, ... with anything between
// the name and its parenthesis (as long as sql_mode lacks IGNORE_SPACE).
TEST(RunsUnsafeCode, NamesTheServerReadsAsNames) {
  struct Case {
    const char* text;
    bool mariaDB, mySQL;  // refused on each
  } cases[] = {
      {"SELECT id FROM t WHERE id = 1 + sql_cache(id)", true, true},
      {"SELECT id FROM t WHERE sql_no_cache(id) AND SQL_BUFFER_RESULT(id)", true, true},
      {"SELECT g FROM (SELECT ELSEIF(1) AS g) d", true, false},
      {"SELECT COUNT (id) FROM t", true, true},
      {"SELECT count/* c */(id) FROM t", true, true},
      {"SELECT a FROM t WHERE b = TRIM\n(c)", true, true},
      {"SELECT SUM\t(a), MAX (b) FROM t", true, true},
      {"SELECT RANK () OVER (ORDER BY a) FROM t", true, true},
      {"SELECT COUNT(id), SUM(a), TRIM(c), CAST(a AS CHAR), RANK() OVER (ORDER BY a) FROM t", false, false},
      // Functions the server resolves by name, white space or not.
      {"SELECT ABS (a), CONCAT /* c */ (a, b), ROW_NUMBER () OVER (ORDER BY a) FROM t", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunsUnsafeCode(c.text, kMariaDB), c.mariaDB) << c.text;
    EXPECT_EQ(RunsUnsafeCode(c.text, kMySQL), c.mySQL) << c.text;
  }
}

// The names the server is asked about: those called unqualified and taken
// for built-ins, each once; none for an unsafe text.
TEST(CheckCalls, GivesTheTrustedNames) {
  struct Case {
    const char* text;
    std::vector<std::string> trusted;
  } cases[] = {
      {"SELECT TO_CHAR(d), to_char(e), ABS (v) FROM t WHERE id IN (1, 2)", {"abs", "in", "to_char"}},
      {"SELECT `abs`(v), shop.abs(v) FROM t", {}},  // refused: quoted and qualified names
      {"SELECT v FROM t /*!50000 WHERE ADD_MONTHS(d, 1) > d */", {"add_months"}},
      {"SELECT v FROM t WHERE SLEEP(1) = ABS(1)", {}},
      // What the grammar exempts is asked too, without quotes or schema.
      {"INSERT INTO shop.`Orders` (id) SELECT id FROM u", {"orders"}},
      {"WITH \"C\" (a) AS (SELECT 1) SELECT a FROM c", {"as", "c"}},
      {"SELECT CAST(v AS CHAR(10)) FROM t", {"cast", "char"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckCalls(c.text, kMariaDB).trusted, c.trusted) << c.text;
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::explain::guard
