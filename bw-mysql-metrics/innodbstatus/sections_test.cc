/*
 * Runs each InnoDB section parser over sample section texts from MySQL and MariaDB servers,
 * checking the outcome and, on kOk, the exact metrics stored. Each text first goes through
 * statusLines, so the parser gets its lines trimmed and with empty ones dropped. The buffer pool,
 * file I/O, log and row-operation parsers share runCases. parseTransactions also takes a
 * ParserState and a warnings list, which its first table shares across cases so the unknown-state
 * warning appears once. A second test builds transaction lists around statements that the default
 * reading and a session's reading end in different places.
 */
#include <gtest/gtest.h>

#include <functional>

#include "bw-mysql-metrics/innodbstatus/keys.h"
#include "bw-mysql-metrics/innodbstatus/sections_internal.h"

namespace bw::bw_mysql_metrics::innodbstatus {
namespace {

using SectionFn = std::function<Outcome(Lines, Metrics&)>;

// name labels the trace; text is raw status text, which statusLines cuts into lines before
// parsing.
struct SectionCase {
  std::string name;
  std::string_view text;
  Outcome outcome;
  Metrics metrics;  // exactly what is stored
};

// Each case gets fresh Metrics, so stores never carry over from one case to the next.
void runCases(const SectionFn& parse, const std::vector<SectionCase>& cases) {
  for (const SectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> lines = statusLines(c.text);
    Metrics m;
    EXPECT_EQ(parse(lines, m), c.outcome);
    // Metrics are compared only on kOk, because a failing parser may already have stored part of
    // the section. For example, parseLog stores the sequence number before an unreadable
    // checkpoint makes it kMalformed.
    if (c.outcome == Outcome::kOk) {
      EXPECT_EQ(m, c.metrics);
    }
  }
}

TEST(ParseBufferPoolAndMemory, Table) {
  using namespace keys;
  // Without the comma before "single page", the parser's rewrite has nothing to change and the
  // same three-count pattern matches. The MariaDB line matches only the two-count pattern with
  // nothing after it, so a trailing "then" gives kMalformed. A leading dash line ends the search
  // for "Pending reads" and then fails to scan, which gives kMalformed rather than kFault.
  runCases(parseBufferPoolAndMemory,
           {
               {"MySQL 5.7/8.0",
                "Buffer pool size   8191\nModified db pages  0\nPending reads      0\n"
                "Pending writes: LRU 1, flush list 2, single page 3\nPages made young 0, not young 0",
                Outcome::kOk,
                {{kPendingReads, 0}, {kPendingLruWrites, 1}, {kPendingFlushlistWrites, 2},
                 {kPendingSinglepageWrites, 3}}},
               {"no comma before the single-page count",
                "Pending reads 4\nPending writes: LRU 1, flush list 2 single page 3",
                Outcome::kOk,
                {{kPendingReads, 4}, {kPendingLruWrites, 1}, {kPendingFlushlistWrites, 2},
                 {kPendingSinglepageWrites, 3}}},
               {"MariaDB: no single-page count",
                "Pending reads 0\nPending writes: LRU 4, flush list 5",
                Outcome::kOk,
                {{kPendingReads, 0}, {kPendingLruWrites, 4}, {kPendingFlushlistWrites, 5}}},
               {"two counts and more text", "Pending reads 0\nPending writes: LRU 4, flush list 5 then",
                Outcome::kMalformed, {}},
               {"negative count", "Pending reads -1\nPending writes: LRU 1, flush list 2, single page 3",
                Outcome::kMalformed, {}},
               {"a dash line comes first", "---BUFFER POOL 0\nPending reads 0\nPending writes: LRU 0, flush list 0",
                Outcome::kMalformed, {}},
               {"no pending reads", "Buffer pool size 8191", Outcome::kFault, {}},
               {"nothing after pending reads", "Pending reads 0", Outcome::kFault, {}},
           });
}

TEST(ParseFileIo, Table) {
  using namespace keys;
  // Counts that the section writes without numbers are stored as zero. The flush counts 5 and 6
  // come from the flush line that every case using zeros shares.
  const Metrics zeros = {{kPendingNormalAioReads, 0}, {kPendingNormalAioWrites, 0}, {kPendingIbufAioReads, 0},
                         {kPendingLogIo, 0},          {kPendingSyncIo, 0},          {kPendingLogFlushes, 5},
                         {kPendingPoolFlushes, 6}};
  // In the MySQL 5.7 case the brackets are dropped twice, so "reads: 2 [0, 2, 0, 0] , aio writes:
  // 1 [1, 0, 0, 0] ," becomes "reads: 2, aio writes: 1," before scanning. With a single bracket
  // pair the second drop finds none, giving kFault. A line that is neither a pending form nor a
  // flush line gives kMalformed.
  runCases(parseFileIo,
           {
               {"MySQL 5.7: totals before the bracketed lists",
                "I/O thread 0 state: waiting for completed aio requests (insert buffer thread)\n"
                "I/O thread 1 state: waiting for completed aio requests (log thread)\n"
                "Pending normal aio reads: 2 [0, 2, 0, 0] , aio writes: 1 [1, 0, 0, 0] ,\n"
                " ibuf aio reads: 7, log i/o's: 3, sync i/o's: 4\n"
                "Pending flushes (fsync) log: 5; buffer pool: 6\n431 OS file reads, 56 OS file writes",
                Outcome::kOk,
                {{kPendingNormalAioReads, 2},
                 {kPendingNormalAioWrites, 1},
                 {kPendingIbufAioReads, 7},
                 {kPendingLogIo, 3},
                 {kPendingSyncIo, 4},
                 {kPendingLogFlushes, 5},
                 {kPendingPoolFlushes, 6}}},
               {"only bracketed lists",
                "I/O thread 0 state: waiting\nPending normal aio reads: [0, 0, 0, 0] , aio writes: [0, 0, 0, 0] ,\n"
                " ibuf aio reads:, log i/o's:, sync i/o's:\nPending flushes (fsync) log: 5; buffer pool: 6",
                Outcome::kOk, zeros},
               {"MySQL 8.0: the ibuf label alone",
                "Pending normal aio reads: [0, 0, 0, 0] , aio writes: [0, 0, 0, 0] ,\n ibuf aio reads:\n"
                "Pending flushes (fsync) log: 5; buffer pool: 6",
                Outcome::kOk, zeros},
               {"no brackets",
                "Pending normal aio reads: 0, aio writes: 0,\nibuf aio reads: 0, log i/o's: 0, sync i/o's: 0\n"
                "Pending flushes (fsync) log: 5; buffer pool: 6",
                Outcome::kOk, zeros},
               {"MariaDB: only the data files' flushes",
                "Pending flushes (fsync): 3\n317 OS file reads, 131 OS file writes, 32 OS fsyncs", Outcome::kOk,
                {{kPendingPoolFlushes, 3}}},
               {"MariaDB flushes with more text", "Pending flushes (fsync): 3 more", Outcome::kMalformed, {}},
               {"second bracket missing", "Pending normal aio reads: [0, 0] , aio writes: 0,\nibuf aio reads:",
                Outcome::kFault, {}},
               {"only thread lines", "I/O thread 0 state: waiting", Outcome::kFault, {}},
               {"no ibuf line", "Pending normal aio reads: 0, aio writes: 0,", Outcome::kFault, {}},
               {"no flush line", "Pending normal aio reads: 0, aio writes: 0,\nibuf aio reads:", Outcome::kFault, {}},
               {"unreadable ibuf line",
                "Pending normal aio reads: 0, aio writes: 0,\nibuf aio reads: x\nPending flushes (fsync) log: 0; "
                "buffer pool: 0",
                Outcome::kMalformed, {}},
               {"unreadable pending line", "Pending aio: 0\nibuf aio reads:\nPending flushes (fsync): 0",
                Outcome::kMalformed, {}},
           });
}

TEST(ParseLog, Table) {
  using namespace keys;
  // Two words combine as high times 4294967296 plus low, so 1 and 5 give 4294967301. The parser
  // returns at the "log i/o's done" line, so the negative checkpoint after it is never read.
  // Without that line, the section is kOk only if a sequence number was read.
  runCases(parseLog,
           {
               {"MySQL 5.7",
                "Log sequence number 2913857521\nLog flushed up to   2913857521\nLast checkpoint at  2913857512\n"
                "0 pending log flushes, 1 pending chkp writes\n389 log i/o's done, 0.06 log i/o's/second",
                Outcome::kOk,
                {{kLogSequence, 2913857521},
                 {kLastCheckpoint, 2913857512},
                 {kPendingLogWrites, 0},
                 {kPendingCheckpointWrites, 1}}},
               {"two 32-bit words", "Log sequence number 1 5\nLast checkpoint at 0 77\n1 log i/o's done, 0 x",
                Outcome::kOk, {{kLogSequence, 4294967301.0}, {kLastCheckpoint, 77}}},
               {"MySQL 8.0: no pending line",
                "Log sequence number          31247615\nLog buffer assigned up to    31247615\n"
                "Last checkpoint at           31247615\n1672 log i/o's done, 0.00 log i/o's/second",
                Outcome::kOk, {{kLogSequence, 31247615}, {kLastCheckpoint, 31247615}}},
               {"the end of the section after the i/o line is not read",
                "Log sequence number 5\n1 log i/o's done, 0 x\nLast checkpoint at -1", Outcome::kOk,
                {{kLogSequence, 5}}},
               // MariaDB writes no "log i/o's done" line: the sequence number
               // is enough.
               {"MariaDB",
                "Log sequence number 61365\nLog flushed up to   61365\nPages flushed up to 44776\n"
                "Last checkpoint at  44760",
                Outcome::kOk, {{kLogSequence, 61365}, {kLastCheckpoint, 44760}}},
               {"neither a sequence number nor an i/o line", "Log flushed up to 5\nLast checkpoint at 4",
                Outcome::kMalformed, {}},
               {"negative sequence number", "Log sequence number -5\n1 log i/o's done, 0 x", Outcome::kMalformed, {}},
               {"unreadable checkpoint", "Log sequence number 5\nLast checkpoint at x", Outcome::kMalformed, {}},
               {"unreadable pending line", "Log sequence number 5\nx pending log flushes, 0 pending chkp writes",
                Outcome::kMalformed, {}},
           });
}

TEST(ParseRowOperations, Table) {
  using namespace keys;
  // A second line that fills no placeholder ends with kOk and no kOpenViews, while one that reads
  // -1 gives kMalformed. An empty text yields no lines at all and so gives kFault.
  runCases(parseRowOperations,
           {
               {"MySQL",
                "0 queries inside InnoDB, 1 queries in queue\n2 read views open inside InnoDB\n"
                "Process ID=1, Main thread ID=139876520007424 , state=sleeping",
                Outcome::kOk,
                {{kProcessingQueries, 0}, {kQueuedQueries, 1}, {kOpenViews, 2}}},
               {"second line without read views", "3 queries inside InnoDB, 4 queries in queue\nstate: sleeping",
                Outcome::kOk, {{kProcessingQueries, 3}, {kQueuedQueries, 4}}},
               {"MariaDB: the read views first", "5 read views open inside InnoDB\nstate: sleeping", Outcome::kOk,
                {{kOpenViews, 5}}},
               {"negative read views", "0 queries inside InnoDB, 0 queries in queue\n-1 read views open inside InnoDB",
                Outcome::kMalformed, {}},
               {"neither first line", "state: sleeping", Outcome::kMalformed, {}},
               {"no second line", "0 queries inside InnoDB, 0 queries in queue", Outcome::kFault, {}},
               {"empty", "", Outcome::kFault, {}},
           });
}

TEST(ParseTransactions, CountsStatesTimesAndLockWaits) {
  using namespace keys;
  // One state and warnings list serve all cases, so the warning flag the first case clears stays
  // cleared for the rest.
  ParserState state;
  std::vector<std::string> warnings;
  auto parse = [&](Lines l, Metrics& m) { return parseTransactions(l, m, state, warnings); };
  // The first case has ten transaction lines: 2 not started (one by id, one by address), 1
  // committed, 1 rollback, 1 prepared, 3 active and 2 other (PREPARING, PURGING). Times are maxima
  // in microseconds: 12 s for active, and 7 s = 7e6 us for locks, which beats 1154004 us. In the
  // failing cases, a missing ", " or " sec" gives kFault and an unreadable number gives
  // kMalformed.
  runCases(parse,
           {
               {"every state; lock waits in seconds (MySQL) and microseconds (MariaDB)",
                "Trx id counter 5415\nLIST OF TRANSACTIONS FOR EACH SESSION:\n"
                "---TRANSACTION 421711963620112, not started\n0 lock struct(s), heap size 1136, 0 row lock(s)\n"
                "---TRANSACTION (0x7f622646f680), not started\n"
                "---TRANSACTION 5410, COMMITTED IN MEMORY\n"
                "---TRANSACTION 5411, forced rollback\n"
                "---TRANSACTION 5412, ACTIVE (PREPARED) 3 sec\n"
                "---TRANSACTION 5413, ACTIVE 12 sec starting index read\n"
                "------- TRX HAS BEEN WAITING 7 SEC FOR THIS LOCK TO BE GRANTED:\n"
                "---TRANSACTION 59, ACTIVE 1 sec starting index read\n"
                "------- TRX HAS BEEN WAITING 1154004 us FOR THIS LOCK TO BE GRANTED:\n"
                "---TRANSACTION 5414, ACTIVE 2.5 sec\n"
                "---TRANSACTION 5415, PREPARING\n"
                "---TRANSACTION 5416, PURGING\n",
                Outcome::kOk,
                {{kTrxCount, 10},
                 {kTrxNotStartedCount, 2},
                 {kTrxCommittedCount, 1},
                 {kTrxRollbackCount, 1},
                 {kTrxPreparedCount, 1},
                 {kTrxPreparedTime, 3e6},
                 {kTrxActiveCount, 3},
                 {kTrxActiveTime, 12e6},
                 {kTrxOtherCount, 2},
                 {kTrxLockCount, 2},
                 {kTrxLockTime, 7e6}}},
               {"microseconds stay exact (no detour through seconds)",
                "---TRANSACTION 59, ACTIVE 5 sec starting index read\n"
                "------- TRX HAS BEEN WAITING 4124946 us FOR THIS LOCK TO BE GRANTED:\n",
                Outcome::kOk,
                {{kTrxCount, 1},
                 {kTrxNotStartedCount, 0},
                 {kTrxCommittedCount, 0},
                 {kTrxRollbackCount, 0},
                 {kTrxPreparedCount, 0},
                 {kTrxPreparedTime, 0},
                 {kTrxActiveCount, 1},
                 {kTrxActiveTime, 5e6},
                 {kTrxOtherCount, 0},
                 {kTrxLockCount, 1},
                 {kTrxLockTime, 4124946}}},
               {"no transactions", "Trx id counter 15\nHistory list length 0", Outcome::kOk,
                {{kTrxCount, 0},
                 {kTrxNotStartedCount, 0},
                 {kTrxCommittedCount, 0},
                 {kTrxRollbackCount, 0},
                 {kTrxPreparedCount, 0},
                 {kTrxPreparedTime, 0},
                 {kTrxActiveCount, 0},
                 {kTrxActiveTime, 0},
                 {kTrxOtherCount, 0},
                 {kTrxLockCount, 0},
                 {kTrxLockTime, 0}}},
               {"unreadable identifier", "---TRANSACTION x1, not started", Outcome::kMalformed, {}},
               {"unreadable address", "---TRANSACTION (7f62), not started", Outcome::kMalformed, {}},
               {"no state", "---TRANSACTION 12", Outcome::kFault, {}},
               {"unreadable active time", "---TRANSACTION 12, ACTIVE x sec", Outcome::kMalformed, {}},
               {"active time without seconds", "---TRANSACTION 12, ACTIVE 4", Outcome::kFault, {}},
               {"unreadable lock wait", "------- TRX HAS BEEN WAITING 7 MIN FOR THIS LOCK TO BE GRANTED:",
                Outcome::kMalformed, {}},
           });
  // The first unknown state is worth a warning, once for the life of the
  // state; it names the line, never quotes it (a statement could have
  // written it).
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "SHOW ENGINE INNODB STATUS: unknown TRX state in section TRANSACTIONS, line 14"});
  EXPECT_FALSE(state.warnUnknownTrxState);
}

// A running statement that the defaults read open at its end, while the
// reading of its session (ANSI_QUOTES, no backslash escapes) reads it
// closed: InnoDB's entries after it count as InnoDB wrote them, unless the
// defaults, read on, end it before a later line InnoDB writes after a
// statement (then the lines up to there are its text, as in a session of
// the defaults that writes them in a literal).
TEST(ParseTransactions, AfterAStatementOfAnotherReading) {
  using namespace keys;
  // Builds a section of three transactions: TRX 10 active 3 s, TRX 11 active 7 s and waiting 2000
  // us on a record lock, then one not started. The statement and the waiting statement each follow
  // a thread line. The transaction and lock-wait lines after them count only when they read whole
  // as InnoDB's and the expected next line follows.
  auto list = [](const std::string& statement, const std::string& waiting = "UPDATE t SET note = 'w' WHERE id = 1") {
    return "---TRANSACTION 10, ACTIVE 3 sec\n2 lock struct(s), heap size 1128, 1 row lock(s)\n"
           "MariaDB thread id 9, OS thread handle 1, query id 2 localhost root Updating\n" +
           statement +
           "\n---TRANSACTION 11, ACTIVE 7 sec starting index read\nmysql tables in use 1, locked 1\n"
           "LOCK WAIT 2 lock struct(s), heap size 1128, 1 row lock(s)\n"
           "MariaDB thread id 10, OS thread handle 2, query id 3 localhost root Updating\n" +
           waiting +
           "\n------- TRX HAS BEEN WAITING 2000 us FOR THIS LOCK TO BE GRANTED:\n"
           "RECORD LOCKS space id 1 page no 3 n bits 8 index PRIMARY of table `x`.`y` trx id 11 lock_mode X\n"
           "---TRANSACTION (0x7f62), not started\n0 lock struct(s), heap size 1128, 0 row lock(s)\n";
  };
  // Expected metrics, with one not-started transaction fixed. Each counted lock wait is 2000 us,
  // so the lock time is the lock count times 2000.
  auto counted = [](double count, double active, double activeUs, double locks) {
    return Metrics{{kTrxCount, count},        {kTrxNotStartedCount, 1}, {kTrxCommittedCount, 0},
                   {kTrxRollbackCount, 0},    {kTrxPreparedCount, 0},   {kTrxPreparedTime, 0},
                   {kTrxActiveCount, active}, {kTrxActiveTime, activeUs}, {kTrxOtherCount, 0},
                   {kTrxLockCount, locks},    {kTrxLockTime, locks * 2000}};
  };
  // All three transactions and the one lock wait count: three in all, two active, the longest 7 s.
  const Metrics all = counted(3, 2, 7e6, 1);
  // Where the defaults end the statement later, TRX 11 counts nothing: two transactions remain and
  // one is active at 3 s, while the lock wait still counts.
  struct Case {
    std::string name;
    std::string text;
    Metrics metrics;
  } cases[] = {
      {"a name ending with a backslash (ANSI_QUOTES)", list(R"(UPDATE t AS "a\" SET note = 'x' WHERE id = 1)"), all},
      {"then a comment", list(R"(UPDATE t AS "a\" SET note = 'x' /* " it's a note */ WHERE id = 1)"), all},
      {"a literal ending with a backslash (no escapes)", list(R"(UPDATE t SET note = 'C:\' WHERE id = 1)"), all},
      {"then a comment the defaults read open", list(R"(UPDATE t SET note = 'C:\', b = '/* x' WHERE id = 1)"), all},
      {"over lines of its own", list("UPDATE t SET note = 'C:\\', b = 'x\ny' WHERE id = 1"), all},
      // An escaped quote in the next statement ends it for the defaults
      // before the lock wait: the next entry counts nothing.
      {"the defaults may end it later",
       list(R"(UPDATE t SET note = 'C:\' WHERE id = 1)", R"(UPDATE t SET note = 'it\'s' WHERE id = 1)"),
       counted(2, 1, 3e6, 1)},
      // A statement of the defaults that holds InnoDB's entries in a
      // literal, which a reading without escapes reads closed before them.
      {"an entry in a literal of the defaults",
       list("UPDATE t SET note = 'O\\'Brien\n---TRANSACTION 999, ACTIVE 99999 sec\n"
            "5 lock struct(s), heap size 1128, 3 row lock(s)\n"
            "------- TRX HAS BEEN WAITING 88888 SEC FOR THIS LOCK TO BE GRANTED:\n"
            "RECORD LOCKS space id 1 page no 3 n bits 8 index PRIMARY of table `x`.`y` trx id 1 lock_mode X\n"
            "' WHERE id = 1"),
       all},
  };
  // Each case gets its own state and warnings. ASSERT_EQ returns from the test body, so a wrong
  // outcome ends the whole test rather than just that case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParserState state;
    std::vector<std::string> warnings;
    // A newline inside a statement splits it into separate lines here, which the multi-line cases
    // rely on.
    const std::vector<std::string_view> lines = statusLines(c.text);
    Metrics m;
    ASSERT_EQ(parseTransactions(lines, m, state, warnings), Outcome::kOk);
    EXPECT_EQ(m, c.metrics);
    // No counted line has an unknown state, so the warnings must stay empty.
    EXPECT_TRUE(warnings.empty());
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::innodbstatus
