#include <fstream>
#include <sstream>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api-client/records_json.h"
#include "bw-mysql-metrics/innodbstatus/events.h"
#include "bw-mysql-metrics/innodbstatus/sections_internal.h"
#include "core/digest/mysql/mysql.h"
#include "core/ident/ident.h"
#include "log/format.h"

namespace bw::bw_mysql_metrics::innodbstatus {
namespace {

Parsed fkParsed(std::string full, std::string fkShort, std::string query, bool report) {
  Parsed p;
  p.fkError = std::move(full);
  p.fkShort = std::move(fkShort);
  p.fkQuery = std::move(query);
  p.fkReport = report;
  return p;
}

QueryDigest digestOf(std::string query) {
  core::digest::DigestResult d = core::digest::mysql::Digest(std::move(query));
  return {core::ident::IDFromBytes(d.Digest), d.Digest};
}

// MySQL numbers every "***" line of a transaction.
constexpr std::string_view kMySQLDeadlock =
    "2024-03-05 10:14:20 0x7f8b2c1f6700\n"
    "*** (1) TRANSACTION:\n"
    "TRANSACTION 5410, ACTIVE 3 sec starting index read\n"
    "MySQL thread id 14, OS thread handle 140236987623168, query id 360 localhost app updating\n"
    "UPDATE accounts SET balance = balance + 20\n"
    "WHERE id = 1\n"
    "*** (1) WAITING FOR THIS LOCK TO BE GRANTED:\n"
    "RECORD LOCKS space id 31 page no 3 n bits 72 index PRIMARY of table `shop`.`accounts`\n"
    "*** (2) TRANSACTION:\n"
    "TRANSACTION 5409, ACTIVE 4 sec starting index read\n"
    "MySQL thread id 13, OS thread handle 140236987893504, query id 361 localhost app updating\n"
    "DELETE FROM accounts WHERE id = 2\n"
    "*** (2) HOLDS THE LOCK(S):\n"
    "RECORD LOCKS space id 31 page no 3 n bits 72 index PRIMARY of table `shop`.`accounts`\n"
    "*** WE ROLL BACK TRANSACTION (1)\n";

// MariaDB names itself and leaves the lock lines unnumbered.
constexpr std::string_view kMariaDBDeadlock =
    "2026-12-14 07:55:48 0x7f09fc1df6c0\n"
    "*** (1) TRANSACTION:\n"
    "TRANSACTION 63, ACTIVE 2 sec inserting\n"
    "MariaDB thread id 28, OS thread handle 139680861255360, query id 90 localhost root Update\n"
    "INSERT INTO accounts VALUES (2, 5) ON DUPLICATE KEY UPDATE balance = 5\n"
    "*** WAITING FOR THIS LOCK TO BE GRANTED:\n"
    "RECORD LOCKS space id 5 page no 3 n bits 320 index PRIMARY of table `shop`.`accounts` trx id 63\n"
    "*** CONFLICTING WITH:\n"
    "RECORD LOCKS space id 5 page no 3 n bits 320 index PRIMARY of table `shop`.`accounts` trx id 62\n"
    "*** (2) TRANSACTION:\n"
    "TRANSACTION 62, ACTIVE 2 sec starting index read\n"
    "MariaDB thread id 27, OS thread handle 139680860948160, query id 89 localhost root Updating\n"
    "DELETE FROM accounts WHERE id = 1\n"
    "*** WAITING FOR THIS LOCK TO BE GRANTED:\n"
    "RECORD LOCKS space id 5 page no 3 n bits 320 index PRIMARY of table `shop`.`accounts` trx id 62\n"
    "*** WE ROLL BACK TRANSACTION (2)\n";

Outcome parse(std::string_view text, bool firstRead, ParserState& state, Parsed& out) {
  const std::vector<std::string_view> lines = statusLines(text);
  return parseDeadlock(firstRead, lines, state, out);
}

// kMariaDBDeadlock with one of its statements replaced, read as a new
// deadlock.
Parsed mariadbDeadlockWith(std::string_view statement, const std::string& replacement) {
  std::string text(kMariaDBDeadlock);
  text.replace(text.find(statement), statement.size(), replacement);
  ParserState state;
  Parsed out;
  EXPECT_EQ(parse(text, false, state, out), Outcome::kOk);
  return out;
}

TEST(ParseDeadlock, NamesTheVictimAndTheOtherQueryOfMySQLAndMariaDBTexts) {
  struct Case {
    std::string name;
    std::string_view text;
    std::string victim, other;
  } cases[] = {
      {"MySQL", kMySQLDeadlock, "UPDATE accounts SET balance = balance + 20 WHERE id = 1 ",
       "DELETE FROM accounts WHERE id = 2 "},
      {"MariaDB", kMariaDBDeadlock, "DELETE FROM accounts WHERE id = 1 ",
       "INSERT INTO accounts VALUES (2, 5) ON DUPLICATE KEY UPDATE balance = 5 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParserState state;
    Parsed out;
    ASSERT_EQ(parse(c.text, false, state, out), Outcome::kOk);
    const QueryDigest victim = digestOf(c.victim), other = digestOf(c.other);
    EXPECT_EQ(out.deadlock, (Deadlock{victim.id, other.id}));
    // Only the statements are digested, never the lock lines after them.
    ASSERT_EQ(out.digests.size(), 2u);
    EXPECT_TRUE(out.digests[0] == victim || out.digests[1] == victim);
    EXPECT_TRUE(out.digests[0] == other || out.digests[1] == other);
  }
}

TEST(ParseDeadlock, ReportsEachDeadlockOnceAndNoneThatPredatesTheFirstRead) {
  ParserState state;
  Parsed first;
  ASSERT_EQ(parse(kMySQLDeadlock, true, state, first), Outcome::kOk);
  EXPECT_FALSE(first.deadlock);
  EXPECT_TRUE(first.digests.empty());
  EXPECT_NE(state.lastDeadlockID, 0u);

  Parsed same;
  ASSERT_EQ(parse(kMySQLDeadlock, false, state, same), Outcome::kOk);
  EXPECT_FALSE(same.deadlock);

  Parsed next;
  ASSERT_EQ(parse(kMariaDBDeadlock, false, state, next), Outcome::kOk);
  EXPECT_TRUE(next.deadlock);
  Parsed again;
  ASSERT_EQ(parse(kMariaDBDeadlock, false, state, again), Outcome::kOk);
  EXPECT_FALSE(again.deadlock);
}

TEST(ParseDeadlock, ARollBackRightAfterAStatementStillCounts) {
  ParserState state;
  Parsed out;
  ASSERT_EQ(parse("*** (1) TRANSACTION:\nMySQL thread id 1\nUPDATE t SET a = 1\n"
                  "*** (2) TRANSACTION:\nMySQL thread id 2\nUPDATE u SET b = 2\n"
                  "*** WE ROLL BACK TRANSACTION (2)",
                  false, state, out),
            Outcome::kOk);
  EXPECT_EQ(out.deadlock, (Deadlock{digestOf("UPDATE u SET b = 2 ").id, digestOf("UPDATE t SET a = 1 ").id}));
}

// InnoDB keeps only so many bytes of a thread line and the statement after
// it and drops the rest without a mark (MariaDB 10.11: 3,071 of the two
// with the line break between them; MySQL 1,023, and 600 of a foreign-key
// error's statement): a statement that reaches the bound was cut there, its
// end, and any secret word in it, never seen. The bytes are counted as the
// server wrote them, the white space that reading trims included.
TEST(StatementCut, AStatementThatReachesTheServersBound) {
  const std::string mariadb = "MariaDB thread id 22, OS thread handle 139804072384192, query id 62 localhost root Update";
  const std::string mysql = "MySQL thread id 12, OS thread handle 140236987893504, query id 341 localhost app update";
  // A statement of n bytes: an INSERT filled with 'b' in a literal.
  auto statement = [](size_t n, std::string head = "INSERT INTO t VALUES (1, '") {
    head.append(n - head.size(), 'b');
    return head;
  };
  struct Case {
    std::string name;
    std::string thread;
    std::string statement;
    bool cut;
  } cases[] = {
      {"MariaDB: thread line and statement at the bound", mariadb, statement(3071 - mariadb.size() - 1), true},
      {"MariaDB: a byte short of it", mariadb, statement(3070 - mariadb.size() - 1), false},
      {"MariaDB: a long thread line leaves less", mariadb + std::string(60, 'u'),
       statement(3071 - mariadb.size() - 61), true},
      {"MariaDB: the statement alone past MySQL's bounds", mariadb, statement(2000), false},
      {"MariaDB: lines indented, counted as written", mariadb,
       "INSERT INTO t\n    VALUES (1, '" + std::string(3071 - mariadb.size() - 1 - 40, 'b') + "\n     bbbb", true},
      {"MySQL: a statement of 600 bytes", mysql, statement(600), true},
      {"MySQL: of 599", mysql, statement(599), false},
      {"MySQL: a long thread line and the statement at 1,023", mysql + std::string(400, 'u'),
       statement(1023 - mysql.size() - 401), true},
      {"MySQL: a byte short of it", mysql + std::string(400, 'u'), statement(1022 - mysql.size() - 401), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "2026-12-15 16:12:18 0x7f26ac1296c0 Transaction:\nTRANSACTION 100, ACTIVE 0 sec inserting\n" +
                             c.thread + "\n" + c.statement +
                             "\nForeign key constraint fails for table `shop`.`t`:\n,\n  CONSTRAINT `t_ibfk_1`";
    const std::vector<std::string_view> lines = statusLines(text);
    Parsed out;
    extractForeignKeyError(lines, out);
    ASSERT_EQ(out.fkShort, "Foreign key constraint fails for table `shop`.`t`");
    EXPECT_EQ(out.fkQueryUnsure, c.cut);
  }
  // A thread line without a statement after it.
  Parsed none;
  const std::string bare = mariadb + "\nForeign key constraint fails for table `shop`.`t`:\n,";
  const std::vector<std::string_view> lines = statusLines(bare);
  extractForeignKeyError(lines, none);
  EXPECT_EQ(none.fkQuery, "");
  EXPECT_FALSE(none.fkQueryUnsure);
}

// A deadlock's statement the server cut is digested as one that may carry a
// secret: a literal that the scanner's reading takes for words (here under
// NO_BACKSLASH_ESCAPES) does not reach the digest queue. The whole one is
// digested as it stands.
TEST(ParseDeadlock, AStatementTheServerCutDigestsAsOneThatMayCarryASecret) {
  const std::string thread = "MariaDB thread id 27, OS thread handle 139680860948160, query id 89 localhost root Updating";
  const std::string kDelete = "DELETE FROM accounts WHERE id = 1";
  const std::string head = R"(UPDATE accounts SET note = 'x\' WHERE id = 1 OR note = 'dl-canary' OR note = ')";
  for (const size_t written : {size_t{3071}, size_t{3070}}) {
    SCOPED_TRACE(written);
    std::string statement = head;
    statement.append(written - thread.size() - 1 - head.size(), 'b');
    const Parsed out = mariadbDeadlockWith(kDelete, statement);
    ASSERT_EQ(out.digests.size(), 2u);
    const bool cut = written == 3071;
    const core::digest::DigestResult want = cut ? core::digest::mysql::DigestOfCut(statement + " ")
                                                : core::digest::mysql::Digest(statement + " ");
    EXPECT_EQ(out.digests[1].digest, want.Digest);
    EXPECT_EQ(out.digests[1].digest.find("canary") == std::string::npos, cut) << out.digests[1].digest;
  }
}

// A statement of the defaults that holds a deadlock's lines in a literal
// ('O\'Brien, then a transaction with a statement and a roll-back line):
// a reading without backslash escapes reads it closed before them, but the
// deadlock reads whole as the defaults read it, as every deadlock of a
// session of the defaults does. The literal's lines stay its text: the
// event names InnoDB's two statements, the forged one by its start, hidden
// (cnry-… nowhere).
TEST(ParseDeadlock, ALiteralOfTheDefaultsThatAnotherReadingClosesStaysTheStatements) {
  const std::string kInsert = "INSERT INTO accounts VALUES (2, 5) ON DUPLICATE KEY UPDATE balance = 5";
  const std::string head = R"(UPDATE accounts SET note = 'O\'Brien)";
  const std::string forged = head +
                             "\n*** (2) TRANSACTION:\nTRANSACTION 1, ACTIVE 1 sec starting index read\n"
                             "MariaDB thread id 5, OS thread handle 1, query id 1 localhost root Updating\n"
                             "cnry-forged words\n*** WE ROLL BACK TRANSACTION (2)\n' WHERE id = 1";
  const Parsed out = mariadbDeadlockWith(kInsert, forged);
  ASSERT_EQ(out.digests.size(), 2u);
  for (const QueryDigest& d : out.digests) EXPECT_EQ(d.digest.find("cnry"), std::string::npos) << d.digest;
  const uint64_t start = core::ident::IDFromBytes(core::digest::mysql::DigestOfCut(head + " ").Digest);
  EXPECT_EQ(out.deadlock, (Deadlock{digestOf("DELETE FROM accounts WHERE id = 1 ").id, start}));
}

TEST(ParseDeadlock, FailsOnceWhenTheDeadlockCannotBeAttributed) {
  const std::string_view cases[] = {
      // No roll-back line.
      "*** (1) TRANSACTION:\nMySQL thread id 1\nUPDATE t SET a = 1\n*** (1) WAITING FOR THIS LOCK TO BE GRANTED:",
      // The victim has no statement.
      "*** (1) TRANSACTION:\nMySQL thread id 1\nUPDATE t SET a = 1\n*** (1) WAITING\n"
      "*** (2) TRANSACTION:\nTRANSACTION 5\n*** WE ROLL BACK TRANSACTION (2)",
      // No other transaction.
      "*** (1) TRANSACTION:\nMySQL thread id 1\nUPDATE t SET a = 1\n*** WE ROLL BACK TRANSACTION (1)",
      // An unreadable victim.
      "*** (1) TRANSACTION:\nMySQL thread id 1\nUPDATE t SET a = 1\n*** (2) TRANSACTION:\nMySQL thread id 2\n"
      "UPDATE t SET a = 2\n*** WE ROLL BACK TRANSACTION (x)",
      // Nothing that digests to a statement.
      "*** (1) TRANSACTION:\nMySQL thread id 1\n*** (2) TRANSACTION:\nMySQL thread id 2\n*** WE ROLL BACK TRANSACTION (1)",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    ParserState state;
    Parsed out;
    EXPECT_EQ(parse(text, false, state, out), Outcome::kMalformed);
    EXPECT_FALSE(out.deadlock);
    Parsed again;
    EXPECT_EQ(parse(text, false, state, again), Outcome::kOk);
  }
}

TEST(ExtractForeignKeyError, Table) {
  struct Case {
    std::string name;
    std::string_view text;
    std::string fkShort, fkQuery;
    bool report;
  } cases[] = {
      {"statement between the thread line and the message",
       "2024-03-05 10:12:01 0x7f8b2c1f6700 Transaction:\nTRANSACTION 5402, ACTIVE 0 sec inserting\n"
       "MySQL thread id 12, OS thread handle 140236987893504, query id 341 localhost app update\n"
       "INSERT INTO order_items (order_id, sku, qty)\nVALUES (9001, 'A-17', 2)\n"
       "Foreign key constraint fails for table `shop`.`order_items`:\n,\nCONSTRAINT `fk_items_order`",
       "Foreign key constraint fails for table `shop`.`order_items`",
       "INSERT INTO order_items (order_id, sku, qty)\nVALUES (9001, 'A-17', 2)", true},
      {"MariaDB's thread line",
       "MariaDB thread id 22, OS thread handle 1, query id 63 localhost root Update\nINSERT INTO child VALUES (3, 42)\n"
       "Foreign key constraint fails for table `shop`.`child`: \n,",
       "Foreign key constraint fails for table `shop`.`child`", "INSERT INTO child VALUES (3, 42)", true},
      {"message before any thread line",
       "2024-03-05 10:58:40 139876543210240 Error in foreign key constraint creation for table `shop`.`r`.\n"
       "MySQL thread id 1\nALTER TABLE r ADD FOREIGN KEY (o) REFERENCES orders (id)",
       "Error in foreign key constraint creation for table `shop`.`r`.", "", true},
      {"a message not worth an event without a statement",
       "2024-03-05 10:58:40 0x7f Cannot drop table `shop`.`orders`\nbecause it is referenced by `shop`.`items`",
       "Cannot drop table `shop`.`orders`", "", false},
      {"no known message",
       "2026-12-14 07:53:54 0x7f09fc1946c0 Error in foreign key constraint of table `shop`.`bad`:\n"
       "Create  table `shop`.`bad` with foreign key (p) constraint failed.",
       "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> lines = statusLines(c.text);
    Parsed out;
    extractForeignKeyError(lines, out);
    EXPECT_EQ(out.fkShort, c.fkShort);
    EXPECT_EQ(out.fkQuery, c.fkQuery);
    EXPECT_EQ(out.fkReport, c.report);
    std::string joined;
    for (std::string_view l : lines) joined += (joined.empty() ? "" : "\n") + std::string(l);
    EXPECT_EQ(out.fkError, joined);
  }
  Parsed none;
  extractForeignKeyError({}, none);
  EXPECT_FALSE(none.fkReport);
  EXPECT_EQ(none.fkError, "");
}

TEST(DeadlockEvent, NamesBothQueries) {
  const api_client::Event e = DeadlockEvent({0x1234, 0xabcdef0123456789}, 1700000000, 42);
  EXPECT_EQ(e.Type, "MySQL deadlock");
  EXPECT_EQ(e.Level, "warn");
  EXPECT_EQ(e.Start, 1700000000u);
  EXPECT_EQ(e.Host, 42u);
  EXPECT_THAT(e.UUID, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(e.Digest, 0x1234u);
  EXPECT_EQ(e.Metric, "host.queries.q.0000000000001234.time_us");
  EXPECT_EQ(e.Message, "Query 0000000000001234 was killed due a deadlock with query abcdef0123456789");
  EXPECT_EQ(e.Category, "");
  EXPECT_EQ(e.Meta, "");
  EXPECT_EQ(api_client::ToJSON(e),
            R"({"start":1700000000,"uuid":")" + e.UUID +
                R"(","host":42,"type":"MySQL deadlock","group":"","metric":"host.queries.q.0000000000001234.time_us",)"
                R"("duration":0,"level":"warn","score":0,"digest":"4660","message":"Query 0000000000001234 was killed )"
                R"(due a deadlock with query abcdef0123456789","meta":""})");
}

TEST(ForeignKeyEvent, MessageMetricAndDigestByStatement) {
  const std::string full = "MySQL thread id 1\nINSERT INTO c VALUES (1)\nForeign key constraint fails for table `c`";
  const QueryDigest insert = digestOf("INSERT INTO c VALUES (1)");
  const std::string hex = log::Sprintf("%016x", insert.id);
  struct Case {
    std::string name;
    Parsed p;
    std::optional<std::string> message;  // none: no event
    bool digest;
    std::string info;
  } cases[] = {
      {"a data-changing statement",
       fkParsed(full, "Foreign key constraint fails for table `c`", "INSERT INTO c VALUES (1)", true),
       "Query [" + hex + "](bw.query.id=" + hex + ") triggered a Foreign Key error: " +
           "Foreign key constraint fails for table `c`",
       true, ""},
      {"no message", fkParsed(full, "", "INSERT INTO c VALUES (1)", true),
       "Query [" + hex + "](bw.query.id=" + hex + ") triggered a Foreign Key error", true, ""},
      {"a SELECT", fkParsed(full, "Foreign key constraint fails", "SELECT 1", true), "Foreign key constraint fails", false,
       "SEIS: invalid verb [select]; short=[Foreign key constraint fails]\nquery=[8][SELECT 1]\nfull=[" + full + "]"},
      {"no statement, worth an event", fkParsed(full, "Error in foreign key constraint creation for `r`", "", true),
       "Error in foreign key constraint creation for `r`", false,
       "SEIS: empty query; short=[Error in foreign key constraint creation for `r`]\nfull=[" + full + "]"},
      {"no statement nor message", fkParsed(full, "", "", true),
       "SHOW ENGINE INNODB STATUS has a different Foreign Key error since last check.", false,
       "SEIS: empty query; short=[]\nfull=[" + full + "]"},
      {"no statement, not worth an event", fkParsed(full, "Cannot drop table `t`", "", false), std::nullopt, false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ForeignKeyEvent> fk = foreignKeyEvent(c.p, 0, 0);
    ASSERT_EQ(fk.has_value(), c.message.has_value());
    if (!fk) continue;
    EXPECT_EQ(fk->event.Type, "MySQL new Foreign Key error");
    EXPECT_EQ(fk->event.Level, "warn");
    EXPECT_EQ(fk->event.Message, *c.message);
    EXPECT_EQ(fk->info, c.info);
    EXPECT_EQ(fk->event.Meta, nlohmann::json({{"foreignKeyError", full}}).dump());
    if (c.digest) {
      EXPECT_EQ(fk->digest, insert);
      EXPECT_EQ(fk->event.Digest, insert.id);
      EXPECT_EQ(fk->event.Metric, "host.queries.q." + hex + ".time_us");
    } else {
      EXPECT_FALSE(fk->digest);
      EXPECT_EQ(fk->event.Digest, 0u);
      EXPECT_EQ(fk->event.Metric, "");
    }
  }
}

// The whole record as it goes on the wire.
TEST(ForeignKeyEvent, WireBytes) {
  std::optional<ForeignKeyEvent> fk =
      foreignKeyEvent(fkParsed("INSERT INTO c VALUES (1)\nForeign key constraint fails", "Foreign key constraint fails",
                               "INSERT INTO c VALUES (1)", true),
                      1010, 42);
  ASSERT_TRUE(fk);
  EXPECT_THAT(fk->event.UUID, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(api_client::ToJSON(fk->event),
            R"({"start":1010,"uuid":")" + fk->event.UUID +
                R"(","host":42,"type":"MySQL new Foreign Key error","group":"",)"
                R"("metric":"host.queries.q.cdc1a870ba819146.time_us","duration":0,"level":"warn","score":0,)"
                R"("digest":"14826316650399240518","message":"Query [cdc1a870ba819146](bw.query.id=cdc1a870ba819146) )"
                R"(triggered a Foreign Key error: Foreign key constraint fails",)"
                R"("meta":"{\"foreignKeyError\":\"INSERT INTO c VALUES (1)\\nForeign key constraint fails\"}"})");
}

// InnoDB writes the failing statement into the section as it ran: in a
// section that may carry a secret every literal is hidden, in the meta, the
// message and the log line, and every other byte stays. The rows it dumps
// beside it lose their bytes in every section.
TEST(ForeignKeyEvent, ASectionThatMayCarryASecretLosesItsLiteralsEveryOneItsRowDumps) {
  std::ifstream in(std::string(BW_INNODB_TESTDATA) + "/mariadb-10.11-fk-lock-wait.txt");
  std::stringstream read;
  read << in.rdbuf();
  const std::string captured = read.str();
  const std::string kInsert = "INSERT INTO child VALUES (3, 42)";
  ASSERT_NE(captured.find(kInsert), std::string::npos);
  const std::string kThread = "localhost root Update";
  ASSERT_NE(captured.find(kThread), std::string::npos);
  struct Case {
    std::string statement;
    std::string shown;  // the statement in the meta and log line
    // The end of the thread line before the statement, as the server wrote
    // it and as it is shown.
    std::string thread = "localhost root Update";
    std::string shownThread = "localhost root Update";
  } cases[] = {
      {"INSERT INTO child (id, parent_id, password) VALUES (1, 99, 'pw-in-fk')",
       "INSERT INTO child (id, parent_id, password) VALUES ('<secret>', '<secret>', '<secret>')"},
      {"UPDATE child SET parent_id = 99,\napi_secret = \"pw-in-fk\"\nWHERE id = 1",
       "UPDATE child SET parent_id = '<secret>',\napi_secret = '<secret>'\nWHERE id = '<secret>'"},
      {"INSERT INTO hooks (parent_id, url) VALUES (99, 'https://bot:pw-in-fk@example.com/')",
       "INSERT INTO hooks (parent_id, url) VALUES ('<secret>', '<secret>')"},
      {"INSERT INTO child (id, parent_id, note) VALUES (5, 99, 'x\\'), (6, 99, 'IDENTIFIED BY'), (7, 99, 'pw-in-fk')",
       "INSERT INTO child (id, parent_id, note) VALUES ('<secret>', '<secret>', '<secret>'"},
      {"INSERT INTO child VALUES (8, 99, AES_ENCRYPT('data', 0x70772d696e2d666b))",
       "INSERT INTO child VALUES ('<secret>', '<secret>', AES_ENCRYPT('<secret>', '<secret>'))"},
      {"REPLACE INTO child SET id = 9, parent_id = 99 /* reset password 'pw-in-fk' */",
       "REPLACE INTO child SET id = '<secret>', parent_id = '<secret>' /* '<secret>' */"},
      // A quote earlier in the section does not pair with the statement's.
      {"INSERT INTO child (id, parent_id, password) VALUES (10, 99, 'pw-in-fk')",
       "INSERT INTO child (id, parent_id, password) VALUES ('<secret>', '<secret>', '<secret>')", "localhost o'brien Update",
       "localhost o'<secret>'"},
      // Not a statement that changes data: the log line has it too.
      {"SET STATEMENT max_statement_time=10 FOR INSERT INTO child (id, parent_id, password) VALUES (11, 99, "
       "'pw-in-fk')",
       "SET STATEMENT max_statement_time='<secret>' FOR INSERT INTO child (id, parent_id, password) VALUES ('<secret>', "
       "'<secret>', '<secret>')"},
      // Without such a word, byte for byte but for the row dumps.
      {"INSERT INTO child (id, parent_id, note) VALUES (12, 99, 'plain \"text\"')",
       "INSERT INTO child (id, parent_id, note) VALUES (12, 99, 'plain \"text\"')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    auto with = [&](const std::string& statement, const std::string& thread) {
      std::string t = captured;
      t.replace(t.find(kInsert), kInsert.size(), statement);
      t.replace(t.find(kThread), kThread.size(), thread);
      return t;
    };
    ParserState state;
    const Parsed p = parseShowEngineInnodbStatus(false, with(c.statement, c.thread), state);
    ASSERT_TRUE(p.error) << p.error.error().Text();
    ASSERT_EQ(p.fkQuery, c.statement);
    ParserState want;
    std::string wantError = parseShowEngineInnodbStatus(false, with(c.shown, c.shownThread), want).fkError;
    // InnoDB's own lines lose their quoted parts and 0x numbers too (its
    // thread handle reads as one; their figures stay); its dumps of the
    // failing row and the parent's closest record lose their bytes in any
    // section.
    const std::string kHandle = "0x7f09fc1946c0";
    const std::pair<std::string, std::string> kDumps[] = {
        {"0: len 4; hex 8000002a; asc    *;;", "0: len 4; hex '<secret>'; asc '<secret>';;"},
        {"1: len 4; hex 80000003; asc     ;;", "1: len 4; hex '<secret>'; asc '<secret>';;"},
        {"0: len 4; hex 80000001; asc     ;;", "0: len 4; hex '<secret>'; asc '<secret>';;"},
        {"1: len 6; hex 000000000000; asc       ;;", "1: len 6; hex '<secret>'; asc '<secret>';;"},
        {"2: len 7; hex 80000000000000; asc        ;;", "2: len 7; hex '<secret>'; asc '<secret>';;"},
    };
    if (c.shown != c.statement) wantError.replace(wantError.find(kHandle), kHandle.size(), "'<secret>'");
    for (const auto& [raw, hidden] : kDumps) {
      ASSERT_NE(wantError.find(raw), std::string::npos) << raw;
      wantError.replace(wantError.find(raw), raw.size(), hidden);
    }
    std::optional<ForeignKeyEvent> fk = foreignKeyEvent(p, 0, 0);
    ASSERT_TRUE(fk);
    EXPECT_EQ(fk->event.Meta, nlohmann::json({{"foreignKeyError", wantError}}).dump());
    EXPECT_EQ(fk->event.Message.find("pw-in-"), std::string::npos) << fk->event.Message;
    EXPECT_EQ(fk->info.find("pw-in-"), std::string::npos) << fk->info;
    if (!fk->info.empty()) {
      EXPECT_NE(fk->info.find("\nquery=[" + std::to_string(c.statement.size()) + "][" + c.shown + "]\nfull=[" +
                              wantError + "]"),
                std::string::npos)
          << fk->info;
    }
  }
}

// MariaDB 10.11 printed a 3,188-byte INSERT cut after 2,981 bytes (its
// thread line and the statement reach 3,071 bytes), without a mark: the
// "/* password */" at its end is gone. The section leaves as one that may
// carry a secret: the statement's literals and numbers hidden, its digest
// taken as such. The same statement short enough to arrive whole keeps
// them.
TEST(ForeignKeyEvent, AStatementTheServerCutLeavesAsOneThatMayCarryASecret) {
  std::ifstream in(std::string(BW_INNODB_TESTDATA) + "/mariadb-10.11-fk-cut.txt");
  std::stringstream read;
  read << in.rdbuf();
  const std::string captured = read.str();
  const std::string kHead = "INSERT INTO orders (user_id, note) VALUES (99, 'fk-cut-canary'), (99, 'bbb";
  const size_t at = captured.find(kHead);
  ASSERT_NE(at, std::string::npos);
  const size_t printed = captured.find('\n', at) - at;
  ASSERT_EQ(printed, 2981u);

  ParserState state;
  const Parsed p = parseShowEngineInnodbStatus(false, captured, state);
  ASSERT_TRUE(p.error) << p.error.error().Text();
  ASSERT_EQ(p.fkQuery, captured.substr(at, printed));
  EXPECT_TRUE(p.fkQueryUnsure);
  std::optional<ForeignKeyEvent> fk = foreignKeyEvent(p, 0, 0);
  ASSERT_TRUE(fk);
  const std::string meta = nlohmann::json::parse(fk->event.Meta).value("foreignKeyError", "");
  EXPECT_NE(meta.find("\nINSERT INTO orders (user_id, note) VALUES ('<secret>', '<secret>'), ('<secret>', "
                      "'<secret>'\nForeign key constraint fails for table `shop`.`orders`"),
            std::string::npos)
      << meta;
  EXPECT_EQ(meta.find("canary"), std::string::npos);
  EXPECT_EQ(meta.find("rowpw"), std::string::npos);
  EXPECT_EQ(fk->event.Message.find("canary"), std::string::npos);
  const QueryDigest cut{core::ident::IDFromBytes(core::digest::mysql::DigestOfCut(p.fkQuery).Digest), ""};
  EXPECT_EQ(fk->event.Digest, cut.id);

  // 100 bytes shorter, and closed: whole.
  std::string whole = captured;
  whole.replace(at + printed - 100, 100, "')");
  const Parsed w = parseShowEngineInnodbStatus(false, whole, state);
  ASSERT_TRUE(w.error) << w.error.error().Text();
  EXPECT_FALSE(w.fkQueryUnsure);
  fk = foreignKeyEvent(w, 0, 0);
  ASSERT_TRUE(fk);
  EXPECT_NE(nlohmann::json::parse(fk->event.Meta).value("foreignKeyError", "").find(w.fkQuery), std::string::npos);
  EXPECT_NE(w.fkQuery.find("'fk-cut-canary'"), std::string::npos);
}

TEST(ForeignKeyEvent, InvalidUTF8InTheTextIsReplaced) {
  Parsed p;
  p.fkError = "Foreign key constraint fails for table `t\xff`";
  p.fkShort = "Foreign key constraint fails for table `t\xff`";
  p.fkReport = true;
  std::optional<ForeignKeyEvent> fk = foreignKeyEvent(p, 0, 0);
  ASSERT_TRUE(fk);
  EXPECT_EQ(fk->event.Meta, "{\"foreignKeyError\":\"Foreign key constraint fails for table `t\xef\xbf\xbd`\"}");
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::innodbstatus
