#include "bw-mysql-metrics/innodbstatus/innodb_status.h"

#include <gtest/gtest.h>

#include <utility>

#include "bw-mysql-metrics/innodbstatus/events.h"
#include "bw-mysql-metrics/innodbstatus/keys.h"
#include "bw-mysql-metrics/innodbstatus/testdata_test_util.h"
#include "core/digest/mysql/mysql.h"
#include "core/ident/ident.h"

namespace bw::bw_mysql_metrics::innodbstatus {
namespace {

using namespace keys;

uint64_t idOf(std::string query) {
  return core::ident::IDFromBytes(core::digest::mysql::Digest(std::move(query)).Digest);
}

// A status text of the given sections (title, body), with the server's
// opening and closing lines.
std::string statusText(const std::vector<std::pair<std::string, std::string>>& sections) {
  std::string t = "\n" + std::string(37, '=') + "\n2024-03-05 10:15:42 0x7f8b INNODB MONITOR OUTPUT\n" +
                  std::string(37, '=') + "\nPer second averages calculated from the last 18 seconds\n";
  for (const auto& [title, body] : sections) {
    const std::string dashes(title.size(), '-');
    t += dashes + "\n" + title + "\n" + dashes + "\n" + body + "\n";
  }
  return t + std::string(28, '-') + "\nEND OF INNODB MONITOR OUTPUT\n" + std::string(28, '=') + "\n";
}

Metrics transactions(double count, double notStarted, double prepared, double preparedUs, double active,
                     double activeUs, double locks, double lockUs) {
  return {{kTrxCount, count},
          {kTrxNotStartedCount, notStarted},
          {kTrxCommittedCount, 0},
          {kTrxRollbackCount, 0},
          {kTrxPreparedCount, prepared},
          {kTrxPreparedTime, preparedUs},
          {kTrxActiveCount, active},
          {kTrxActiveTime, activeUs},
          {kTrxOtherCount, 0},
          {kTrxLockCount, locks},
          {kTrxLockTime, lockUs}};
}

Metrics merged(std::initializer_list<Metrics> parts) {
  Metrics m;
  for (const Metrics& p : parts) m.insert(p.begin(), p.end());
  return m;
}

// MariaDB 10.11 writes the read views first, one flush count, no pending
// single-page writes, no log i/o line.
Metrics mariadb(double lsn, double checkpoint, const Metrics& trx) {
  return merged({{{kPendingReads, 0},
                  {kPendingLruWrites, 0},
                  {kPendingFlushlistWrites, 0},
                  {kPendingPoolFlushes, 0},
                  {kLogSequence, lsn},
                  {kLastCheckpoint, checkpoint},
                  {kOpenViews, 0}},
                 trx});
}

struct FixtureCase {
  std::string file;
  Metrics metrics;
  std::string fkShort;
  std::string fkQuery;
  bool fkReport;
  std::string fkErrorEnd;  // how the foreign-key error text ends
  std::optional<Deadlock> deadlock;
};

TEST(ParseShowEngineInnodbStatus, CapturedAndWrittenTexts) {
  const FixtureCase cases[] = {
      {"mariadb-10.11-idle.txt", mariadb(44776, 44760, transactions(0, 0, 0, 0, 0, 0, 0, 0)), "", "", false, "",
       std::nullopt},
      {"mariadb-10.11-fk-lock-wait.txt", mariadb(61365, 44760, transactions(3, 0, 1, 1e6, 2, 1e6, 1, 1154004)),
       "Foreign key constraint fails for table `shop`.`child`", "INSERT INTO child VALUES (3, 42)", true,
       "2: len 7; hex 80000000000000; asc        ;;",
       Deadlock{idOf("UPDATE accounts SET balance = balance + 20 WHERE id = 1 "),
                idOf("UPDATE accounts SET balance = balance + 10 WHERE id = 2 ")}},
      // MariaDB glues the next header's dash line to the end of this
      // message; the deadlock after it is still a section of its own.
      {"mariadb-10.11-fk-create.txt", mariadb(60903, 44760, transactions(0, 0, 0, 0, 0, 0, 0, 0)), "", "", true,
       "does not match referenced column 'id'.",
       Deadlock{idOf("UPDATE accounts SET balance = balance + 20 WHERE id = 1 "),
                idOf("UPDATE accounts SET balance = balance + 10 WHERE id = 2 ")}},
      {"mariadb-10.11-deadlock.txt", mariadb(62204, 44760, transactions(0, 0, 0, 0, 0, 0, 0, 0)),
       "Foreign key constraint fails for table `shop`.`child`", "INSERT INTO child VALUES (3, 42)", true,
       "2: len 7; hex 80000000000000; asc        ;;",
       Deadlock{idOf("DELETE FROM accounts WHERE id = 1 "),
                idOf("INSERT INTO accounts VALUES (2, 5) ON DUPLICATE KEY UPDATE balance = 5 ")}},
      // Statements that hold lines like InnoDB's own: a foreign-key error
      // whose comment holds its message's words, a deadlock whose statement
      // holds headers, an opener and a roll-back line, an open transaction
      // whose statement holds transaction, lock-wait, header and frame lines
      // with CRLF line ends.
      {"mariadb-10.11-statement-lines.txt", mariadb(70497, 44878, transactions(1, 0, 0, 0, 1, 1e6, 0, 0)),
       "Foreign key constraint fails for table `shop`.`child`",
       "INSERT INTO child (id, pid, note) VALUES (5, 2, 'x') /* Foreign key constraint fails for password c */",
       true, "3: len 2; hex 7033; asc p3;;",
       Deadlock{idOf("UPDATE accounts SET balance=2 WHERE id=1 "),
                idOf("UPDATE accounts SET note = 'a ------------ ROW OPERATIONS ------------ *** (1) TRANSACTION: "
                     "MariaDB thread id 9 *** WE ROLL BACK TRANSACTION (2) ------------ TRANSACTIONS ------------ "
                     "c password' WHERE id = 2 ")}},
      {"mysql-5.7.txt",
       merged({{{kPendingReads, 0},
                {kPendingLruWrites, 0},
                {kPendingFlushlistWrites, 3},
                {kPendingSinglepageWrites, 0},
                {kPendingNormalAioReads, 2},
                {kPendingNormalAioWrites, 1},
                {kPendingIbufAioReads, 0},
                {kPendingLogIo, 0},
                {kPendingSyncIo, 0},
                {kPendingLogFlushes, 1},
                {kPendingPoolFlushes, 0},
                {kLogSequence, 2913857521},
                {kLastCheckpoint, 2913857512},
                {kPendingLogWrites, 0},
                {kPendingCheckpointWrites, 0},
                {kProcessingQueries, 0},
                {kQueuedQueries, 0},
                {kOpenViews, 1}},
               transactions(4, 1, 1, 3e6, 2, 25e6, 1, 7e6)}),
       "Foreign key constraint fails for table `shop`.`order_items`",
       "INSERT INTO order_items (order_id, sku, qty)\nVALUES (9001, 'A-17', 2)", true,
       "1: len 6; hex 00000000150a; asc       ;;",
       Deadlock{idOf("UPDATE accounts SET balance = balance + 20 WHERE id = 1 "),
                idOf("UPDATE accounts SET balance = balance - 10 WHERE id = 2 ")}},
      // The individual buffer pools' counts are not the totals.
      {"mysql-8.0.txt",
       merged({{{kPendingReads, 0},
                {kPendingLruWrites, 0},
                {kPendingFlushlistWrites, 0},
                {kPendingSinglepageWrites, 0},
                {kPendingNormalAioReads, 0},
                {kPendingNormalAioWrites, 0},
                {kPendingIbufAioReads, 0},
                {kPendingLogIo, 0},
                {kPendingSyncIo, 0},
                {kPendingLogFlushes, 0},
                {kPendingPoolFlushes, 0},
                {kLogSequence, 31247615},
                {kLastCheckpoint, 31247615},
                {kProcessingQueries, 0},
                {kQueuedQueries, 0},
                {kOpenViews, 0}},
               transactions(4, 3, 0, 0, 1, 3e6, 0, 0)}),
       "Error in foreign key constraint creation for table `shop`.`returns`.", "", true,
       "explicitly with unique names.",
       Deadlock{idOf("DELETE FROM accounts WHERE id = 1 "), idOf("SELECT * FROM accounts WHERE id = 2 FOR UPDATE ")}},
  };
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = Testdata(c.file);
    ParserState state;
    const Parsed p = parseShowEngineInnodbStatus(false, text, state);
    ASSERT_TRUE(p.error) << p.error.error().Text();
    ASSERT_TRUE(p.metrics);
    EXPECT_EQ(*p.metrics, c.metrics);
    EXPECT_EQ(p.fkShort, c.fkShort);
    EXPECT_EQ(p.fkQuery, c.fkQuery);
    EXPECT_EQ(p.fkReport, c.fkReport);
    EXPECT_TRUE(p.fkError.ends_with(c.fkErrorEnd)) << p.fkError;
    EXPECT_EQ(p.deadlock, c.deadlock);
    EXPECT_EQ(p.digests.size(), c.deadlock ? 2u : 0u);
    EXPECT_TRUE(p.warnings.empty());

    // On the first read a deadlock is only remembered; the same text later
    // reports nothing.
    ParserState fresh;
    EXPECT_FALSE(parseShowEngineInnodbStatus(true, text, fresh).deadlock);
    EXPECT_FALSE(parseShowEngineInnodbStatus(false, text, fresh).deadlock);
  }
}

// Literals that hold InnoDB's structure whole, as MariaDB 10.11 wrote them
// (the live test's capture): a foreign-key message, deadlock openers with
// their transaction, thread and "***" lines, a transaction list's entries
// with their lock counts, thread and lock-wait lines. A statement the
// server ran cannot end inside a literal under its default settings, so
// none is InnoDB's.
TEST(ParseShowEngineInnodbStatus, InnodbsWholeStructureInALiteralStaysTheStatements) {
  const std::string text = Testdata("mariadb-10.11-forged-lines.txt");
  ParserState state;
  const Parsed p = parseShowEngineInnodbStatus(false, text, state);
  ASSERT_TRUE(p.error) << p.error.error().Text();
  EXPECT_TRUE(p.warnings.empty());
  ASSERT_TRUE(p.metrics);
  EXPECT_EQ(*p.metrics, mariadb(73161, 44404, transactions(4, 3, 0, 0, 1, 0, 0, 0)));
  EXPECT_EQ(p.fkShort, "Foreign key constraint fails for table `shop`.`forged_child`");
  EXPECT_TRUE(p.fkQuery.starts_with("INSERT INTO forged_child (id, pid, note) VALUES (6, 3, 'x\n")) << p.fkQuery;
  EXPECT_TRUE(p.fkQuery.ends_with("\ny') /* password */")) << p.fkQuery;
  EXPECT_FALSE(p.fkQueryUnsure);
  const QueryDigest forged{idOf("UPDATE forged_rows SET note = 'a', id = id WHERE id = 2"),
                           "update forged_rows set note=?, id=id where id=?"};
  const QueryDigest remove{idOf("DELETE FROM forged_rows WHERE id = 1"), "delete from forged_rows where id=?"};
  EXPECT_EQ(p.digests, (std::vector<QueryDigest>{forged, remove}));
  EXPECT_EQ(p.deadlock, (Deadlock{forged.id, remove.id}));
}

// The same structure in literals of sessions without backslash escapes
// ('C:\', then a literal; '\'' then one) or under ANSI_QUOTES (a name
// ending with a backslash, then a comment), the third so long that the
// server cut the statement inside it, as MariaDB 10.11 wrote them (the live
// test's capture). The defaults read each statement closed before the
// structure, so the rule above alone takes it for InnoDB's; none of its
// words (cnry-…) may go anywhere, and none of its figures count.
TEST(ParseShowEngineInnodbStatus, InnodbsStructureInALiteralOfAnotherReadingLeavesNoWords) {
  struct Case {
    std::string mode;
    char quote;  // of names, as InnoDB writes them in that session
  } cases[] = {{"nbe", '`'}, {"nbe2", '`'}, {"ansi", '"'}, {"cut", '`'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string text = Testdata("mariadb-10.11-forged-" + c.mode + ".txt");
    ParserState state;
    const Parsed p = parseShowEngineInnodbStatus(false, text, state);
    ASSERT_TRUE(p.error) << p.error.error().Text();
    EXPECT_TRUE(p.warnings.empty());
    const std::string q(1, c.quote), t = c.mode + "m";
    EXPECT_EQ(p.fkShort, "Foreign key constraint fails for table " + q + "shop" + q + "." + q + t + "_child" + q);
    EXPECT_TRUE(p.fkQueryUnsure);
    const std::optional<ForeignKeyEvent> fk = foreignKeyEvent(p, 0, 0);
    ASSERT_TRUE(fk);
    ASSERT_TRUE(fk->digest);
    for (const std::string& out : {fk->event.Message, fk->event.Meta, fk->digest->digest, fk->info}) {
      EXPECT_EQ(out.find("cnry"), std::string::npos) << out;
    }
    // The forged statement by what lies before its literal, as cut, and the
    // real one it deadlocked with.
    const uint64_t remove = idOf("DELETE FROM " + t + "_rows WHERE id = 1");
    ASSERT_EQ(p.digests.size(), 2u);
    EXPECT_EQ(p.digests[1].id, remove);
    EXPECT_TRUE(p.digests[0].digest.starts_with("update ")) << p.digests[0].digest;
    EXPECT_NE(p.digests[0].digest.find("_rows set note="), std::string::npos) << p.digests[0].digest;
    EXPECT_EQ(p.digests[0].digest.find("cnry"), std::string::npos) << p.digests[0].digest;
    EXPECT_EQ(p.deadlock, (Deadlock{p.digests[0].id, remove}));
    // The session's own transaction and three idle ones.
    ASSERT_TRUE(p.metrics);
    for (const auto& [key, value] : transactions(4, 3, 0, 0, 1, 0, 0, 0)) EXPECT_EQ(p.metrics->at(key), value) << key;
  }
}

// Statements of sessions of the default settings that read open in another
// reading ('O\'Brien' without backslash escapes, "a\"b" as an ANSI_QUOTES
// name) beside 'O''Brien', in a foreign-key error, a deadlock, lock waits
// and a running statement, as MariaDB 10.11 wrote them (the live test's
// capture; the second with quotes in the rows InnoDB prints): every value
// as InnoDB wrote it.
TEST(ParseShowEngineInnodbStatus, EscapedQuotesStayOrdinaryStatements) {
  struct Case {
    std::string table;
    double lsn, lockUs;
  } cases[] = {{"plainq", 140043, 5460}, {"quotedq", 151482, 5608}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string& t = c.table;
    ParserState state;
    const Parsed p = parseShowEngineInnodbStatus(false, Testdata("mariadb-10.11-escaped-quotes-" + t + ".txt"), state);
    ASSERT_TRUE(p.error) << p.error.error().Text();
    EXPECT_TRUE(p.warnings.empty());
    ASSERT_TRUE(p.metrics);
    EXPECT_EQ(*p.metrics, mariadb(c.lsn, 91974, transactions(7, 3, 0, 0, 4, 0, 2, c.lockUs)));
    EXPECT_EQ(p.fkShort, "Foreign key constraint fails for table `shop`.`" + t + "_child`");
    EXPECT_EQ(p.fkQuery,
              "INSERT INTO " + t + "_child (id, pid, note) VALUES (7, 99, CONCAT('O\\'Brien \"a\\\"b\" C:\\\\', 'O''Brien'))");
    EXPECT_FALSE(p.fkQueryUnsure);
    const QueryDigest victim{idOf("UPDATE " + t + "_rows SET note = 'O\\'Brien', id = id WHERE id = 2 AND note <> \"x\\\"y\""),
                             "update " + t + "_rows set note=?, id=id where id=? and note<>?"};
    const QueryDigest other{idOf("UPDATE " + t + "_rows SET note = 'it\\'s \"q\\\" it''s' WHERE id = 1"),
                            "update " + t + "_rows set note=? where id=?"};
    EXPECT_EQ(p.digests, (std::vector<QueryDigest>{victim, other}));
    EXPECT_EQ(p.deadlock, (Deadlock{victim.id, other.id}));
  }
}

// Statements that only a reading other than the server's defaults reads
// closed at their end, as MariaDB 10.11 wrote them (the live test's
// capture): under ANSI_QUOTES a name ending with a backslash, then a
// comment ("a\" ... /* " it's a note ... */, as in the deadlock a user
// reported), without backslash escapes a literal ending with one ('C:\'),
// then a literal or an opened comment, once so long that the server cut
// it; each in a foreign-key error, a deadlock (rolled back, the other, both
// such) and the transaction list, a lock wait and transactions after it.
// The defaults read InnoDB's lines after each as its text. Every section
// reads as InnoDB wrote it, and each such statement goes with its literals,
// numbers and comments hidden: no cnry-… anywhere.
TEST(ParseShowEngineInnodbStatus, AStatementOfAnotherReadingCostsOnlyItsText) {
  struct Case {
    std::string name;
    char quote;  // of names, as InnoDB writes them in the session
    double lsn, checkpoint, activeUs, lockUs;
    std::string fkDigest;
    std::string victim, other;  // the deadlock's digests
  } cases[] = {
      {"ansi", '"', 66142, 44404, 0, 6127,
       "insert into other_ansi_child (id, pid, note) select ?, ?, ? from other_ansi_rows as ?",
       "update other_ansi_rows as ?", "delete from other_ansi_rows where id=?"},
      {"nbe", '`', 77888, 44404, 1e6, 5658, "insert into other_nbe_child (id, pid, note) values (?)",
       "delete from other_nbe_rows where id=?", "update other_nbe_rows set note=?"},
      {"comment", '`', 89862, 44404, 1e6, 5448, "insert into other_comment_child (id, pid, note) values (?)",
       "update other_comment_rows set note=?", "delete from other_comment_rows where id=?"},
      {"cut", '"', 102249, 94144, 1e6, 4992,
       "insert into other_cut_child (id, pid, note) select ?, ?, ? from other_cut_rows as ?",
       "update other_cut_rows as ?", "delete from other_cut_rows where id=?"},
      {"both", '"', 117187, 94144, 1e6, 54,
       "insert into other_both_child (id, pid, note) select ?, ?, ? from other_both_rows as ?",
       "update other_both_rows set note=?", "update other_both_rows as ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParserState state;
    const Parsed p =
        parseShowEngineInnodbStatus(false, Testdata("mariadb-10.11-other-reading-" + c.name + ".txt"), state);
    ASSERT_TRUE(p.error) << p.error.error().Text();
    EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
    ASSERT_TRUE(p.metrics);
    EXPECT_EQ(*p.metrics, mariadb(c.lsn, c.checkpoint, transactions(9, 3, 0, 0, 6, c.activeUs, 1, c.lockUs)));

    const std::string q(1, c.quote), t = "other_" + c.name;
    EXPECT_EQ(p.fkShort, "Foreign key constraint fails for table " + q + "shop" + q + "." + q + t + "_child" + q);
    EXPECT_TRUE(p.fkQueryUnsure);
    const std::optional<ForeignKeyEvent> fk = foreignKeyEvent(p, 0, 0);
    ASSERT_TRUE(fk);
    ASSERT_TRUE(fk->digest);
    EXPECT_EQ(fk->digest->digest, c.fkDigest);
    EXPECT_EQ(fk->event.Digest, fk->digest->id);
    for (const std::string& out : {fk->event.Message, fk->event.Meta, fk->info}) {
      EXPECT_EQ(out.find("cnry"), std::string::npos) << out;
    }

    ASSERT_TRUE(p.deadlock);
    const QueryDigest victim{core::ident::IDFromBytes(c.victim), c.victim};
    const QueryDigest other{core::ident::IDFromBytes(c.other), c.other};
    EXPECT_EQ(p.deadlock, (Deadlock{victim.id, other.id}));
    ASSERT_EQ(p.digests.size(), 2u);
    EXPECT_TRUE((p.digests == std::vector<QueryDigest>{victim, other}) ||
                (p.digests == std::vector<QueryDigest>{other, victim}));
  }
}

TEST(ParseShowEngineInnodbStatus, FrameChecks) {
  const std::string good = statusText({{"LOG", "Log sequence number 5"}});
  struct Case {
    std::string name;
    std::string text;
    const errors::Sentinel* error;  // null: none
    bool metrics;
  } cases[] = {
      {"complete", good, nullptr, true},
      {"without the closing lines", good.substr(0, good.find("END OF") - 30), &errors::kEOF, false},
      {"fewer than six lines", "=\n=\n=\n" + std::string(28, '-') + "\n", &errors::kEOF, false},
      {"without the opening lines", good.substr(good.find("Per second")), &kErrInnodbStatusUnparsable, false},
      {"too long", good + std::string(kMaxStatusBytes, ' '), &kErrInnodbStatusTooLong, false},
      {"empty", "", &errors::kEOF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParserState state;
    const Parsed p = parseShowEngineInnodbStatus(false, c.text, state);
    if (c.error == nullptr) {
      EXPECT_TRUE(p.error);
    } else {
      ASSERT_FALSE(p.error);
      EXPECT_TRUE(p.error.error().Is(*c.error)) << p.error.error().Text();
    }
    EXPECT_EQ(p.metrics.has_value(), c.metrics);
  }
}

// A section that does not read is logged and stores nothing; the sections
// before and after it are read all the same, and the read is not failed.
TEST(ParseShowEngineInnodbStatus, AFailingSectionFailsAlone) {
  const std::string text =
      statusText({{"LOG", "Log sequence number 5"},
                  {"ROW OPERATIONS", "state: sleeping\n0: len 4; hex 63616e61; asc cana;;"},
                  {"BUFFER POOL AND MEMORY", "Pending reads 0\nPending writes: LRU 0, flush list 0"}});
  const Metrics bufferPool = {{kPendingReads, 0}, {kPendingLruWrites, 0}, {kPendingFlushlistWrites, 0}};
  ParserState state;
  Parsed p = parseShowEngineInnodbStatus(false, text, state);
  ASSERT_TRUE(p.error) << p.error.error().Text();
  EXPECT_EQ(p.metrics, merged({{{kLogSequence, 5}}, bufferPool}));
  // The section's text goes with its first failure only, the bytes of a
  // row dumped in it hidden.
  EXPECT_EQ(p.warnings, std::vector<std::string>{"error parsing SHOW ENGINE INNODB STATUS section ROW OPERATIONS "
                                                 "\nstate: sleeping\n0: len 4; hex '<secret>'; asc '<secret>';;"});
  p = parseShowEngineInnodbStatus(false, text, state);
  EXPECT_EQ(p.warnings, std::vector<std::string>{"error parsing SHOW ENGINE INNODB STATUS section ROW OPERATIONS"});

  // A missing line fails its section alone, and what it read before that
  // is not stored.
  p = parseShowEngineInnodbStatus(false,
                                  statusText({{"TRANSACTIONS", "---TRANSACTION 4, ACTIVE 3 sec\n---TRANSACTION 5"},
                                              {"FILE I/O", "Pending flushes (fsync): 2"},
                                              {"LOG", "Log sequence number 5"}}),
                                  state);
  ASSERT_TRUE(p.error) << p.error.error().Text();
  EXPECT_EQ(p.metrics, (Metrics{{kPendingPoolFlushes, 2}, {kLogSequence, 5}}));
  EXPECT_EQ(p.warnings, std::vector<std::string>{"panic parsing SHOW ENGINE INNODB STATUS section TRANSACTIONS"});

  // A section's text that may carry a secret is logged as the secret rule
  // leaves it: its quoted parts go too, InnoDB's figures stay.
  p = parseShowEngineInnodbStatus(
      false, statusText({{"LOG", "Log sequence number x\nLast checkpoint at 'pw-canary' password 7"}}), state);
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.warnings, std::vector<std::string>{"error parsing SHOW ENGINE INNODB STATUS section LOG \nLog sequence "
                                                 "number x\nLast checkpoint at '<secret>' password 7"});
}

TEST(ParseShowEngineInnodbStatus, SectionsAndTheirTitles) {
  ParserState state;
  // A title with lower-case letters is no header: its lines stay in LOG.
  Parsed p = parseShowEngineInnodbStatus(
      false, statusText({{"LOG", "Log sequence number 5\n-----\nLast chkp\n-----\nLast checkpoint at 4"}}), state);
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.metrics, (Metrics{{kLogSequence, 5}, {kLastCheckpoint, 4}}));

  // A section without a parser ends the one before it; a second section of
  // a parsed title is skipped. A second foreign-key error header is the
  // first one's text: InnoDB writes one, and a statement may write another.
  p = parseShowEngineInnodbStatus(false,
                                  statusText({{"LOG", "Log sequence number 5"},
                                              {"INDIVIDUAL BUFFER POOL INFO", "Last checkpoint at 9"},
                                              {"LOG", "Log sequence number x"},
                                              {"LATEST FOREIGN KEY ERROR", "Cannot drop table `a`"},
                                              {"LATEST FOREIGN KEY ERROR", "Cannot truncate table `b`"}}),
                                  state);
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.metrics, (Metrics{{kLogSequence, 5}}));
  EXPECT_EQ(p.fkError,
            "Cannot drop table `a`\n------------------------\nLATEST FOREIGN KEY ERROR\n------------------------\n"
            "Cannot truncate table `b`");
  EXPECT_EQ(p.fkShort, "Cannot drop table `a`");
  EXPECT_FALSE(p.fkReport);
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::innodbstatus
