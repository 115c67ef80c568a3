// The agent's binary against a real MariaDB, for what its InnoDB status
// task shows outside: the mysql.innodb gauges every second, a deadlock made
// by two sessions as one event naming both queries, a foreign-key error as
// its event (a second one, whose statement holds a password, without it or
// the bytes of the parent's row that InnoDB dumps beside it; a third, whose
// statement holds no secret word, with its statement byte for byte but
// still without the dumped row's bytes; a fourth, whose statement the
// server cut before its secret word, without its literals), no row of the
// deadlock's locks,
// the statements' digests at the API, and, after the agent is started
// again, none reported a second time. Statements that hold lines like
// InnoDB's own (its foreign-key message, headers, transaction lines) are
// read as statements: the message is InnoDB's, every read stays whole, and
// nothing of them reaches the log.

#include <signal.h>

#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest/mysql/mysql.h"
#include "core/ident/ident.h"
#include "tests/status/status_fixture.h"

namespace {

using namespace bw::tests::status;

constexpr uint64_t kHost = 503;
constexpr char kDeadlock[] = "MySQL deadlock";
constexpr char kForeignKey[] = "MySQL new Foreign Key error";

uint64_t idOf(std::string query) {
  return bw::core::ident::IDFromBytes(bw::core::digest::mysql::Digest(std::move(query)).Digest);
}

std::string hex(uint64_t id) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(id));
  return b;
}

// The query identifiers of the digests the API received.
std::set<uint64_t> digestsAtTheAPI(const fakeapi::Server& server) {
  std::set<uint64_t> ids;
  for (const fakeapi::Request& r : server.Requests()) {
    if (r.endpoint != "Queries.BulkCreate") continue;
    const json body = BodyOf(r);
    if (!body.is_array()) continue;
    for (const json& q : body) ids.insert(std::stoull(q.value("id", "0")));
  }
  return ids;
}

class InnodbStatusAgentTest : public StatusAgentFixture {
 protected:
  // Reads every 5 s (a period of 1 s, and at least 5 s between reads).
  std::vector<std::string> args(int port) { return ArgsFor(kHost, port, {"-show-innodb-status", "1"}); }

  // Waits until the gauge arrived for n more seconds than it had.
  void waitForMoreSeconds(size_t n) {
    DrainPoints();
    const size_t had = points_["mysql.innodb.log_sequence"].size();
    ASSERT_TRUE(waitForSeconds("mysql.innodb.log_sequence", had + n)) << LogText(kHost);
  }
};

TEST_F(InnodbStatusAgentTest, GaugesDeadlockAndForeignKeyErrorOnceEach) {
  auto db = startServer();
  ASSERT_TRUE(db);
  auto a = db->ConnectAdmin(), b = db->ConnectAdmin();
  ASSERT_TRUE(a && b);
  for (const char* sql : {"CREATE DATABASE shop", "USE shop",
                          "CREATE TABLE accounts (id INT PRIMARY KEY, balance INT, note VARCHAR(20), pin VARCHAR(20))",
                          "INSERT INTO accounts VALUES (1, 100, '', 'dl-row-canary'), (2, 200, '', 'dl-row-canary')",
                          "CREATE TABLE parent (id INT PRIMARY KEY, password VARCHAR(40))",
                          "CREATE TABLE child (id INT PRIMARY KEY, parent_id INT, "
                          "FOREIGN KEY (parent_id) REFERENCES parent (id))",
                          "CREATE TABLE login (id INT PRIMARY KEY, parent_id INT, password VARCHAR(40), "
                          "FOREIGN KEY (parent_id) REFERENCES parent (id))",
                          "CREATE TABLE users (id INT PRIMARY KEY, password VARCHAR(40))",
                          "INSERT INTO users VALUES (100, 'fk-row-canary')",
                          "CREATE TABLE orders (id INT AUTO_INCREMENT PRIMARY KEY, user_id INT, "
                          "FOREIGN KEY (user_id) REFERENCES users (id))"}) {
    ASSERT_TRUE(mdb::Exec(a->get(), sql)) << sql;
  }
  ASSERT_TRUE(mdb::Exec(b->get(), "USE shop"));

  {
    Child agent(kAgentBinary, args(db->Port()));
    WaitForStartup();
    // The first read is done once its gauges arrive: what comes after it is
    // new.
    ASSERT_TRUE(waitForSeconds("mysql.innodb.log_sequence", 2)) << LogText(kHost);

    const std::string updateA = "UPDATE accounts SET balance = balance - 1 WHERE id = 2";
    const std::string updateB = "UPDATE accounts SET note = 'b' WHERE id = 1";
    auto victim = mdb::MakeDeadlock(a->get(), b->get(), "UPDATE accounts SET balance = balance - 1 WHERE id = 1",
                                    "UPDATE accounts SET note = 'b' WHERE id = 2", updateA, updateB);
    ASSERT_TRUE(victim) << victim.error().Text();
    const uint64_t victimID = idOf(*victim == 0 ? updateA : updateB);
    const uint64_t otherID = idOf(*victim == 0 ? updateB : updateA);

    auto deadlocks = WaitForEvents(kDeadlock);
    ASSERT_EQ(deadlocks.size(), 1u) << LogText(kHost);
    EXPECT_EQ(deadlocks[0].value("level", ""), "warn");
    EXPECT_EQ(deadlocks[0].value("host", 0u), kHost);
    EXPECT_EQ(deadlocks[0].value("message", ""),
              "Query " + hex(victimID) + " was killed due a deadlock with query " + hex(otherID));
    EXPECT_EQ(deadlocks[0].value("metric", ""), "host.queries.q." + hex(victimID) + ".time_us");
    EXPECT_EQ(deadlocks[0].value("digest", ""), std::to_string(victimID));

    const std::string insert = "INSERT INTO child VALUES (1, 42)";
    ASSERT_FALSE(mdb::Exec(a->get(), insert));
    auto fks = WaitForEvents(kForeignKey);
    ASSERT_EQ(fks.size(), 1u) << LogText(kHost);
    EXPECT_EQ(fks[0].value("message", ""), "Query [" + hex(idOf(insert)) + "](bw.query.id=" + hex(idOf(insert)) +
                                               ") triggered a Foreign Key error: Foreign key constraint fails for "
                                               "table `shop`.`child`");
    EXPECT_EQ(fks[0].value("digest", ""), std::to_string(idOf(insert)));
    const json meta = json::parse(fks[0].value("meta", ""), nullptr, false);
    ASSERT_TRUE(meta.is_object()) << fks[0].dump();
    EXPECT_NE(meta.value("foreignKeyError", "").find(insert), std::string::npos);

    // InnoDB writes the failing statement into its section with its
    // literals, and the parent's closest record (here the one with the
    // password) byte for byte; a section that may carry a secret leaves in
    // the event and the log line (a SET STATEMENT ... FOR is not a verb that
    // changes data, so the line has it) without either.
    ASSERT_TRUE(mdb::Exec(a->get(), "INSERT INTO parent VALUES (100, 'pw-in-row')"));
    const std::string secret =
        "SET STATEMENT max_statement_time=10 FOR INSERT INTO login (id, parent_id, password) VALUES (1, 99, "
        "'pw-in-fk')";
    ASSERT_FALSE(mdb::Exec(a->get(), secret));
    fks = WaitForEvents(kForeignKey, 2);
    ASSERT_EQ(fks.size(), 2u) << LogText(kHost);
    const json secretMeta = json::parse(fks[1].value("meta", ""), nullptr, false);
    ASSERT_TRUE(secretMeta.is_object()) << fks[1].dump();
    EXPECT_NE(secretMeta.value("foreignKeyError", "")
                  .find("SET STATEMENT max_statement_time='<secret>' FOR INSERT INTO login (id, parent_id, password) "
                        "VALUES ('<secret>', '<secret>', '<secret>')\nForeign key constraint fails for table "
                        "`shop`.`login`"),
              std::string::npos)
        << fks[1].dump();
    EXPECT_NE(secretMeta.value("foreignKeyError", "")
                  .find("the closest match we can find is record:\nPHYSICAL RECORD: n_fields 4; compact format; "
                        "info bits 0\n0: len 4; hex '<secret>'; asc '<secret>';;\n"),
              std::string::npos)
        << fks[1].dump();
    WaitForLog(kHost, "SEIS: invalid verb");

    // A statement without a secret word goes byte for byte, but the parent's
    // closest record (the user with the password) loses its bytes all the
    // same: no word can tell that a dump holds a password.
    const std::string plain = "INSERT INTO orders (user_id) VALUES (99)";
    ASSERT_FALSE(mdb::Exec(a->get(), plain));
    fks = WaitForEvents(kForeignKey, 3);
    ASSERT_EQ(fks.size(), 3u) << LogText(kHost);
    EXPECT_EQ(fks[2].value("digest", ""), std::to_string(idOf(plain)));
    const std::string plainError = json::parse(fks[2].value("meta", ""), nullptr, false).value("foreignKeyError", "");
    EXPECT_NE(plainError.find(plain + "\nForeign key constraint fails for table `shop`.`orders`"), std::string::npos)
        << plainError;
    EXPECT_NE(plainError.find("\n3: len 13; hex '<secret>'; asc '<secret>';;"), std::string::npos) << plainError;

    // MariaDB keeps 3,071 bytes of the thread line and the statement and
    // drops the rest unmarked: the word at the end of this one never shows,
    // yet its literals before the cut go as those of a text with the word.
    const std::string cut = "INSERT INTO orders (user_id) SELECT 99 FROM DUAL WHERE 'fk-cut-canary' <> '" +
                            std::string(3000, 'b') + "' /* password */";
    ASSERT_FALSE(mdb::Exec(a->get(), cut));
    fks = WaitForEvents(kForeignKey, 4);
    ASSERT_EQ(fks.size(), 4u) << LogText(kHost);
    const std::string cutError = json::parse(fks[3].value("meta", ""), nullptr, false).value("foreignKeyError", "");
    EXPECT_NE(cutError.find("\nINSERT INTO orders (user_id) SELECT '<secret>' FROM DUAL WHERE '<secret>' <> "
                            "'<secret>'\nForeign key constraint fails for table `shop`.`orders`"),
              std::string::npos)
        << cutError;
    EXPECT_NE(fks[3].value("digest", ""), "0");

    // Another read or two: still one event each, and the gauges every second.
    waitForMoreSeconds(6);
    EXPECT_EQ(EventsOfType(*server_, kDeadlock).size(), 1u);
    EXPECT_EQ(EventsOfType(*server_, kForeignKey).size(), 4u);
    const auto& seen = points_["mysql.innodb.log_sequence"];
    const agg::Point& last = seen.rbegin()->second;
    EXPECT_EQ(last.type, 'g');
    EXPECT_EQ(last.host, kHost);
    EXPECT_GT(last.value, 0);
    EXPECT_LE(seen.rbegin()->first - seen.begin()->first + 1, seen.size() + 2) << "gaps in the seconds";
    EXPECT_TRUE(points_.contains("mysql.innodb.trx.count"));
    EXPECT_TRUE(points_.contains("mysql.innodb.pending_pool_flushes"));

    // The statements reached the digest queue and the API.
    const std::set<uint64_t> ids = digestsAtTheAPI(*server_);
    EXPECT_TRUE(ids.contains(victimID) && ids.contains(otherID) && ids.contains(idOf(insert)) &&
                ids.contains(idOf(plain)));

    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait().status, 0);
  }
  // The task stayed healthy: no read or parse failed.
  const std::string log = LogText(kHost);
  EXPECT_EQ(log.find("getInnodbStatus: "), std::string::npos) << log;
  EXPECT_EQ(log.find("SHOW ENGINE INNODB STATUS section"), std::string::npos) << log;
  // The passwords and the rows' other bytes reached neither the API nor the
  // log, as text or as the row dump's hex.
  for (const std::string_view canary :
       {"pw-in-", "70772d696e2d", "fk-row-canary", "666b2d726f772d", "dl-row-canary", "646c2d726f772d",
        "fk-cut-canary"}) {
    for (const fakeapi::Request& r : server_->Requests()) {
      EXPECT_EQ(r.body.find(canary), std::string::npos) << r.endpoint << ": " << r.body;
    }
    EXPECT_EQ(log.find(canary), std::string::npos) << log;
  }

  // Started again, the agent's first read finds both and reports neither.
  points_.clear();
  Child again(kAgentBinary, args(db->Port()));
  ASSERT_TRUE(waitForSeconds("mysql.innodb.log_sequence", 7)) << LogText(kHost);
  EXPECT_EQ(EventsOfType(*server_, kDeadlock).size(), 1u);
  EXPECT_EQ(EventsOfType(*server_, kForeignKey).size(), 4u);
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait().status, 0);
}

// InnoDB writes statements into its status raw, line breaks and all, so a
// statement can hold lines like InnoDB's own; the agent reads them as the
// statement's. A foreign-key error whose comment or literal holds InnoDB's
// message (or a header and the message, with CRLF line ends) gives InnoDB's
// message. An open transaction whose statement holds transaction lines and
// a FILE I/O header counts once. A deadlock whose statement holds a ROW
// OPERATIONS header leaves every later read whole: later foreign-key errors
// become events and the gauges keep coming. None of it reaches the log, the
// API, or a warning.
TEST_F(InnodbStatusAgentTest, StatementLinesNeverPassForInnodbsOwn) {
  auto db = startServer();
  ASSERT_TRUE(db);
  auto a = db->ConnectAdmin(), b = db->ConnectAdmin(), c = db->ConnectAdmin();
  ASSERT_TRUE(a && b && c);
  for (const char* sql : {"CREATE DATABASE shop", "USE shop", "CREATE TABLE parent (id INT PRIMARY KEY)",
                          "CREATE TABLE child (id INT PRIMARY KEY, pid INT, note TEXT, "
                          "FOREIGN KEY (pid) REFERENCES parent (id))",
                          "CREATE TABLE accounts (id INT PRIMARY KEY, note TEXT)",
                          "INSERT INTO accounts VALUES (1, ''), (2, '')"}) {
    ASSERT_TRUE(mdb::Exec(a->get(), sql)) << sql;
  }
  ASSERT_TRUE(mdb::Exec(b->get(), "USE shop"));
  ASSERT_TRUE(mdb::Exec(c->get(), "USE shop"));

  Child agent(kAgentBinary, args(db->Port()));
  WaitForStartup();
  ASSERT_TRUE(waitForSeconds("mysql.innodb.log_sequence", 2)) << LogText(kHost);

  auto message = [](const std::string& statement) {
    const std::string id = hex(idOf(statement));
    return "Query [" + id + "](bw.query.id=" + id +
           ") triggered a Foreign Key error: Foreign key constraint fails for table `shop`.`child`";
  };
  size_t fkEvents = 0;
  auto expectForeignKeyEvent = [&](const std::string& statement) {
    ASSERT_FALSE(mdb::Exec(b->get(), statement));
    auto fks = WaitForEvents(kForeignKey, ++fkEvents);
    ASSERT_EQ(fks.size(), fkEvents) << LogText(kHost);
    EXPECT_EQ(fks.back().value("message", ""), message(statement));
    EXPECT_EQ(fks.back().value("digest", ""), std::to_string(idOf(statement)));
  };
  // InnoDB's message, not the one the statement holds.
  for (const std::string& statement :
       {std::string("INSERT INTO child (id, pid, note) VALUES (5, 2, 'x') "
                    "/* Foreign key constraint fails for password c */"),
        std::string("INSERT INTO child (id, pid, note) VALUES (6, 2, 'Foreign key constraint fails for password c')"),
        std::string("INSERT INTO child (id, pid, note) VALUES (7, 2, 'x\r\n------------\r\nTRANSACTIONS\r\n"
                    "------------\r\nForeign key constraint fails for password c:\r\n,')")}) {
    SCOPED_TRACE(statement);
    expectForeignKeyEvent(statement);
  }

  // The open transaction, its statement running through two reads or more.
  const std::string open =
      "UPDATE accounts SET note = 'a\n---TRANSACTION 1, x c password\n---TRANSACTION 2, ACTIVE 999 sec\n"
      "--------\nFILE I/O\n--------\nPending flushes (fsync): 77\nc password' WHERE id = 1 AND SLEEP(12) = 0";
  ASSERT_TRUE(mdb::Exec(c->get(), "BEGIN"));
  std::thread running([&] { (void)mdb::Exec(c->get(), open); });
  bool seen = false;
  for (const auto until = SteadyClock::now() + 14s; !seen && SteadyClock::now() < until;) {
    aggregator_.WaitFor(1, 500ms);
    DrainPoints();
    for (const auto& [second, p] : points_["mysql.innodb.trx.state.active.count"]) seen = seen || p.value >= 1;
  }
  running.join();
  ASSERT_TRUE(mdb::Exec(c->get(), "ROLLBACK"));
  EXPECT_TRUE(seen) << LogText(kHost);
  for (const auto& [name, want] : {std::pair{"mysql.innodb.trx.state.other.count", 0.0},
                                   std::pair{"mysql.innodb.pending_pool_flushes", 0.0}}) {
    for (const auto& [second, p] : points_[name]) EXPECT_EQ(p.value, want) << name << " at " << second;
  }
  for (const auto& [second, p] : points_["mysql.innodb.trx.state.active.time_us"]) EXPECT_LT(p.value, 999e6);

  // The deadlock, with a header in a statement, is read and named.
  const std::string lines =
      "UPDATE accounts SET note = 'a\n------------\nROW OPERATIONS\n------------\nc password' WHERE id = 2";
  const std::string remove = "DELETE FROM accounts WHERE id = 1";
  auto victim = mdb::MakeDeadlock(a->get(), b->get(), "UPDATE accounts SET note = 'x' WHERE id = 1",
                                  "UPDATE accounts SET note = 'y' WHERE id = 2", lines, remove);
  ASSERT_TRUE(victim) << victim.error().Text();
  auto deadlocks = WaitForEvents(kDeadlock);
  ASSERT_EQ(deadlocks.size(), 1u) << LogText(kHost);
  const uint64_t victimID = idOf(*victim == 0 ? lines : remove), otherID = idOf(*victim == 0 ? remove : lines);
  EXPECT_EQ(deadlocks[0].value("message", ""),
            "Query " + hex(victimID) + " was killed due a deadlock with query " + hex(otherID));
  // Every read after it is whole: later foreign-key errors are events, and
  // the gauges of every section keep coming.
  for (int i = 0; i < 2; ++i) {
    expectForeignKeyEvent("INSERT INTO child (id, pid) VALUES (" + std::to_string(10 + i) + ", 2)");
  }
  waitForMoreSeconds(6);
  for (const char* name : {"mysql.innodb.open_views", "mysql.innodb.trx.count", "mysql.innodb.pending_pool_flushes",
                           "mysql.innodb.pending_reads"}) {
    ASSERT_TRUE(points_.contains(name)) << name;
    EXPECT_GE(points_[name].rbegin()->first, points_["mysql.innodb.log_sequence"].rbegin()->first - 1) << name;
  }

  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait().status, 0);
  const std::string log = LogText(kHost);
  for (const std::string_view line :
       {"getInnodbStatus: ", "SHOW ENGINE INNODB STATUS section", "could not parse", "unknown TRX state"}) {
    EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
  }
  for (const std::string_view canary : {"password c", "c password"}) {
    EXPECT_EQ(log.find(canary), std::string::npos) << log;
    for (const fakeapi::Request& r : server_->Requests()) {
      EXPECT_EQ(r.body.find(canary), std::string::npos) << r.endpoint << ": " << r.body;
    }
  }
}

}  // namespace
