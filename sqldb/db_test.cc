// The access layer against the throwaway MariaDB server.
#include "sqldb/db.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/mariadb/server.h"

namespace bw::sqldb {
namespace {

namespace mdb = testing::mariadb;
using ::testing::HasSubstr;

class DBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = mdb::Shared();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    // The password holds a quote and a backslash, and config() passes the same string, so every
    // connection here succeeds only if it reaches the server as given.
    ASSERT_TRUE(server_->CreateUser("sqldb_user", "pw'\\x", {"ALL ON sqldb_test.*", "PROCESS ON *.*"}));
    auto admin = server_->ConnectAdmin();
    ASSERT_TRUE(admin);
    ASSERT_TRUE(mdb::Exec(admin->get(), "CREATE DATABASE IF NOT EXISTS sqldb_test"));
  }

  Config config() const {
    Config c;
    c.host = server_->Host();
    c.port = static_cast<unsigned>(server_->Port());
    c.user = "sqldb_user";
    c.password = "pw'\\x";
    c.database = "sqldb_test";
    // wait_timeout is read back at the end of the first test to prove that session variables are
    // applied.
    c.session_vars = {{"sql_notes", "0"}, {"autocommit", "1"}, {"wait_timeout", "300"}};
    return c;
  }

  std::unique_ptr<DB> open(Config c) {
    auto db = DB::Open(std::move(c));
    EXPECT_TRUE(db);
    return std::move(*db);
  }

  // Kills a server connection from the administrative account.
  void kill(uint64_t id) {
    auto admin = server_->ConnectAdmin();
    ASSERT_TRUE(admin);
    ASSERT_TRUE(mdb::Exec(admin->get(), "KILL CONNECTION " + std::to_string(id)));
  }

  static mdb::Server* server_;
  // A signal no test fires, for calls that must not be cancelled.
  chan::Signal never_;
};
mdb::Server* DBTest::server_ = nullptr;

TEST_F(DBTest, QueriesWithEscapedArgumentsAndTypedScanning) {
  auto db = open(config());
  ASSERT_TRUE(db->Exec(never_, "DROP TABLE IF EXISTS typed"));
  ASSERT_TRUE(db->Exec(never_,
                       "CREATE TABLE typed (id INT PRIMARY KEY, name VARCHAR(100), big BIGINT UNSIGNED, "
                       "ratio DOUBLE, day DATE, at DATETIME(6), gone INT NULL)"));
  using namespace std::chrono;
  Time at = sys_days(year(2023) / 7 / 14) + hours(8) + minutes(9) + seconds(10) + microseconds(11);
  // Holds a quote, a backslash, double quotes, a comment marker, a "?" and a semicolon. Selecting
  // it back by equality proves the escaping, and that a "?" inside a value is not taken for a
  // placeholder.
  const std::string nasty = "it's a \\ \"test\" -- ? ;";
  auto ins = db->Exec(never_, "INSERT INTO typed VALUES (?, ?, ?, ?, ?, ?, ?)", 1, nasty,
                      uint64_t{18446744073709551615u}, 0.25, Time(sys_days(year(2020) / 1 / 2)), at, nullptr);
  ASSERT_TRUE(ins) << ins.error().Text();
  EXPECT_EQ(ins->rows_affected, 1u);

  auto rows = db->Query(never_, "SELECT id, name, big, ratio, day, at, gone FROM typed WHERE name = ?", nasty);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_THAT(rows->Columns(), ::testing::ElementsAre("id", "name", "big", "ratio", "day", "at", "gone"));
  ASSERT_TRUE(rows->Next());
  int id = 0;
  std::string name;
  uint64_t big = 0;
  double ratio = 0;
  Time day, got_at;
  // Starts at 5, so a passing check proves that scanning NULL resets the optional.
  std::optional<int64_t> gone = 5;
  auto scanned = rows->Scan(id, name, big, ratio, day, got_at, gone);
  ASSERT_TRUE(scanned) << scanned.error().Text();
  EXPECT_EQ(id, 1);
  EXPECT_EQ(name, nasty);
  EXPECT_EQ(big, 18446744073709551615u);
  EXPECT_EQ(ratio, 0.25);
  EXPECT_EQ(day, Time(sys_days(year(2020) / 1 / 2)));
  EXPECT_EQ(got_at, at);
  EXPECT_FALSE(gone.has_value());
  EXPECT_FALSE(rows->Next());
  std::string s;
  EXPECT_FALSE(rows->Scan(id, s, big, ratio, day, got_at, gone));  // no current row

  // One row, none, and a server error with its number.
  std::string version;
  ASSERT_TRUE(db->QueryRow(never_, "SELECT @@version").Scan(version));
  EXPECT_THAT(version, HasSubstr("MariaDB"));
  auto none = db->QueryRow(never_, "SELECT id FROM typed WHERE id = ?", 2).Scan(id);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kNoRows));
  rows->Close();
  // Taken after rows->Close. The failed query below must leave the counts as they were, with every
  // open connection idle.
  const PoolStats before = db->Stats();
  auto missing = db->Query(never_, "SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), 1146);
  EXPECT_EQ(Classify(missing.error()), ErrorKind::kServer);
  // A server error leaves the connection usable and pooled.
  EXPECT_EQ(db->Stats().open, before.open);
  EXPECT_EQ(db->Stats().idle, before.open);
  // The session variables were set.
  std::string wait;
  ASSERT_TRUE(db->QueryRow(never_, "SELECT @@SESSION.wait_timeout").Scan(wait));
  EXPECT_EQ(wait, "300");
}

// A transaction holds one connection: with an open limit of 1 its rows are
// read while its next statement runs, a rollback undoes its writes, and a
// transaction dropped while open drops its connection (the server rolls back).
TEST_F(DBTest, TransactionsRunOnOneConnectionAndRollBack) {
  auto db = open(config());
  // With both limits at 1, every statement inside or outside a transaction uses the same
  // connection.
  db->SetMaxOpenConns(1);
  db->SetMaxIdleConns(1);
  ASSERT_TRUE(db->Exec(never_, "DROP TABLE IF EXISTS tx"));
  ASSERT_TRUE(db->Exec(never_, "CREATE TABLE tx (id INT PRIMARY KEY) ENGINE=InnoDB"));
  auto count = [&] {
    int64_t n = -1;
    EXPECT_TRUE(db->QueryRow(never_, "SELECT COUNT(*) FROM tx").Scan(n));
    return n;
  };
  {
    auto tx = db->Begin(never_, "/*tag*/ ");
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE(tx->Exec(never_, "INSERT INTO tx VALUES (?), (?)", 1, 2));
    auto rows = tx->Query(never_, "SELECT id FROM tx ORDER BY id");
    ASSERT_TRUE(rows) << rows.error().Text();
    auto inside = tx->Query(never_, "SELECT COUNT(*) FROM tx");  // the rows above hold no connection
    ASSERT_TRUE(inside);
    ASSERT_TRUE(rows->Next());
    ASSERT_TRUE(tx->Rollback(never_));
    // The first Rollback released the lease, so a second one fails with kTxDone without touching
    // the server.
    auto again = tx->Rollback(never_);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(kTxDone));
  }
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(db->Stats().idle, 1) << "a cleanly ended transaction gives its connection back";
  {
    auto tx = db->Begin(never_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(never_, "INSERT INTO tx VALUES (3)"));
    // A failed statement does not end the transaction. Leaving the block drops the Tx and breaks
    // its connection, and the count of 0 proves that row 3 was rolled back.
    auto failed = tx->Exec(never_, "INSERT INTO no_such_table VALUES (1)");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Code(), 1146);
  }  // dropped while open
  EXPECT_EQ(count(), 0);
  {
    auto tx = db->Begin(never_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(never_, "INSERT INTO tx VALUES (4)"));
    ASSERT_TRUE(tx->Commit(never_));
  }
  // Only row 4, from the committed transaction, remains.
  EXPECT_EQ(count(), 1);
}

TEST_F(DBTest, PreparedStatementsBindArgumentsAndReadLongValues) {
  auto db = open(config());
  ASSERT_TRUE(db->Exec(never_, "DROP TABLE IF EXISTS prepared"));
  ASSERT_TRUE(db->Exec(never_, "CREATE TABLE prepared (id INT, body TEXT, at DATETIME, n DOUBLE NULL)"));
  auto ins = db->Prepare(never_, "INSERT INTO prepared VALUES (?, ?, ?, ?)");
  ASSERT_TRUE(ins) << ins.error().Text();
  using namespace std::chrono;
  Time at = sys_days(year(2021) / 12 / 31) + hours(23) + minutes(59) + seconds(58);
  const std::string body(5000, 'x');
  // A 5000-byte TEXT value checks that long values come back whole through prepared statements.
  ASSERT_TRUE(ins->Exec(never_, 1, body, at, 1.5));
  auto second = ins->Exec(never_, 2, "short", at, nullptr);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->rows_affected, 1u);
  // Three of the four placeholders are left unbound, and the call fails.
  EXPECT_FALSE(ins->Exec(never_, 3));  // too few arguments

  auto sel = db->Prepare(never_, "SELECT id, body, at, n FROM prepared WHERE id >= ? ORDER BY id");
  ASSERT_TRUE(sel);
  auto rows = sel->Query(never_, 1);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->RowCount(), 2u);
  int id;
  std::string got;
  Time got_at;
  std::optional<double> n;
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(rows->Scan(id, got, got_at, n));
  EXPECT_EQ(got, body);
  EXPECT_EQ(got_at, at);
  EXPECT_EQ(n, 1.5);
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(rows->Scan(id, got, got_at, n));
  EXPECT_EQ(id, 2);
  EXPECT_EQ(got, "short");
  EXPECT_FALSE(n.has_value());
  EXPECT_FALSE(rows->Next());

  // Prepare checks the statement on the server, so an unknown column fails here and not at the
  // first run.
  auto bad = db->Prepare(never_, "SELECT nope FROM prepared");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), 1054);
}

// The client library's buffered result lives on its own: rows read after
// their connection went back, ran other statements and was closed with the
// pool are the rows the statement returned.
TEST_F(DBTest, RowsOutliveTheUseAndTheCloseOfTheirConnection) {
  auto db = open(config());
  db->SetMaxOpenConns(1);
  db->SetMaxIdleConns(1);
  // Two rows, the second with a NULL string, read after the pool has moved on.
  auto first = db->Query(never_, "SELECT 1 AS n, 'one' AS s UNION ALL SELECT 2, NULL");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(db->Stats().idle, 1);
  ASSERT_TRUE(first->Next());
  auto second = db->Query(never_, "SELECT 'other'");  // on the same connection
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(db->Stats().open, 1);
  // Closing the pool while rows are still unread leaves those rows intact.
  db->Close();
  int n = 0;
  std::optional<std::string> s;
  ASSERT_TRUE(first->Scan(n, s));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(s, "one");
  ASSERT_TRUE(first->Next());
  ASSERT_TRUE(first->Scan(n, s));
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(s.has_value());
  EXPECT_FALSE(first->Next());
  ASSERT_TRUE(second->Next());
  EXPECT_EQ(second->Cell(0), "other");
}

TEST_F(DBTest, OpenLimitMakesCallersWaitAndTheWaitEndsOnStop) {
  auto db = open(config());
  db->SetMaxOpenConns(1);
  auto held = db->Begin(never_);  // holds the only connection
  ASSERT_TRUE(held);
  EXPECT_EQ(db->Stats().open, 1);

  chan::Signal stop;
  auto waiting = std::async(std::launch::async, [&] { return db->Query(stop, "SELECT 2"); });
  // The query cannot get the only connection, so it is still waiting after 100 ms.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The stop ends the wait itself with kCanceled, without any connection.
  stop.Fire();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled));

  // Once the connection comes back, a waiter gets it.
  auto next = std::async(std::launch::async, [&] { return db->Query(never_, "SELECT 3"); });
  ASSERT_TRUE(held->Rollback(never_));
  auto got = next.get();
  ASSERT_TRUE(got) << got.error().Text();
  // The waiter reused the returned connection instead of dialing another.
  EXPECT_EQ(db->Stats().open, 1);
}

TEST_F(DBTest, IdleLimitClosesSurplusConnections) {
  auto db = open(config());
  // No open limit, but at most one idle connection. The three transactions need three connections,
  // and of the three returned on commit only one is kept.
  db->SetMaxIdleConns(1);
  {
    auto a = db->Begin(never_);
    auto b = db->Begin(never_);
    auto c = db->Begin(never_);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(db->Stats().open, 3);
    for (Tx* tx : {&*a, &*b, &*c}) ASSERT_TRUE(tx->Commit(never_));
  }
  EXPECT_EQ(db->Stats().open, 1);
  EXPECT_EQ(db->Stats().idle, 1);
}

TEST_F(DBTest, BrokenConnectionsAreDropped) {
  auto db = open(config());
  uint64_t id = 0;
  // The connection that answers stays idle, so the sleep below runs on it and kill(id) hits a
  // statement in flight.
  ASSERT_TRUE(db->QueryRow(never_, "SELECT CONNECTION_ID()").Scan(id));
  // A statement running when its connection dies fails and is not pooled.
  auto sleeping = std::async(std::launch::async, [&] { return db->Exec(never_, "SELECT SLEEP(20)"); });
  // Wait until the sleep runs on the server.
  auto admin = server_->ConnectAdmin();
  ASSERT_TRUE(admin);
  // Polls the server's process list until the sleep is running, so the kill cannot come before the
  // statement.
  for (;;) {
    auto v = mdb::QueryValue(admin->get(), "SELECT COUNT(*) FROM information_schema.processlist WHERE info = "
                                           "'SELECT SLEEP(20)'");
    ASSERT_TRUE(v);
    if (v->value_or("0") != "0") break;
    std::this_thread::yield();
  }
  kill(id);
  auto r = sleeping.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(Classify(r.error()), ErrorKind::kBadConnection) << r.error().Text();
  // The broken connection was dropped, not pooled.
  EXPECT_EQ(db->Stats().open, 0);
  // The next call connects afresh.
  uint64_t id2 = 0;
  ASSERT_TRUE(db->QueryRow(never_, "SELECT CONNECTION_ID()").Scan(id2));
  EXPECT_NE(id2, id);

  // An idle connection the server closed is noticed before use.
  kill(id2);
  uint64_t id3 = 0;
  for (int tries = 0; tries < 3 && id3 == 0; ++tries) {
    auto row = db->QueryRow(never_, "SELECT CONNECTION_ID()").Scan(id3);
    if (!row) {
      EXPECT_EQ(Classify(row.error()), ErrorKind::kBadConnection);
    }
  }
  EXPECT_NE(id3, id2);
}

TEST_F(DBTest, StopEndsARunningStatementAtOnce) {
  auto db = open(config());
  chan::Signal stop;
  auto running = std::async(std::launch::async, [&] { return db->Exec(stop, "SELECT SLEEP(60)"); });
  // A 60-second sleep would outlast the test, so still running after 200 ms shows that it really
  // started.
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  stop.Fire();
  // Ready well before the sleep ends, so the stop cut the statement short. Cancellation breaks the
  // connection, hence open 0.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled));
  EXPECT_EQ(db->Stats().open, 0);
  // A stop that fired before the call ends it before anything is sent.
  auto late = db->Exec(stop, "SELECT 1");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kCanceled));
}

TEST_F(DBTest, StopEndsAConnectThatGetsNoGreeting) {
  // A listener that never accepts: the TCP handshake completes in the
  // kernel, the server greeting never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket listens but never accepts, so the kernel completes the handshake and nothing
  // answers.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Config c = config();
  c.port = ntohs(a.sin_port);
  auto db = open(c);
  chan::Signal stop;
  // The pool is empty, so Ping must dial, and it stalls waiting for the greeting.
  auto connecting = std::async(std::launch::async, [&] { return db->Ping(stop); });
  EXPECT_EQ(connecting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  stop.Fire();
  ASSERT_EQ(connecting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = connecting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled));
  ::close(fd);
}

TEST_F(DBTest, ConnectFailuresCarryTheirKind) {
  Config refused = config();
  {
    // A port nobody listens on: bind one, then close it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    refused.port = ntohs(a.sin_port);
    ::close(fd);
  }
  // The closed port gives a connect refusal, classified as kRefused.
  auto r = open(refused)->Ping(never_);
  ASSERT_FALSE(r);
  EXPECT_EQ(Classify(r.error()), ErrorKind::kRefused) << r.error().Text();

  Config denied = config();
  denied.password = "wrong secret";
  r = open(denied)->Ping(never_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), 1045);
  // The error text must not echo the password.
  EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr("wrong secret")));

  Config no_db = config();
  no_db.database = "no_such_db";
  r = open(no_db)->Ping(never_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), 1044);  // not granted on it, so "access denied to database"

  // This server offers no TLS: asking for it fails with its own kind.
  Config tls = config();
  // With TLS asked for but not verified, a server without TLS still fails as kNoTLS, and it does
  // again below with verification and a CA set.
  tls.tls.enabled = true;
  r = open(tls)->Ping(never_);
  ASSERT_FALSE(r);
  EXPECT_EQ(Classify(r.error()), ErrorKind::kNoTLS) << r.error().Text();
  tls.tls.verify = true;
  tls.tls.ca = "/etc/ssl/certs/ca-certificates.crt";
  r = open(tls)->Ping(never_);
  ASSERT_FALSE(r);
  EXPECT_EQ(Classify(r.error()), ErrorKind::kNoTLS) << r.error().Text();

  // The socket path is used as given, even with a host name set.
  Config sock = config();
  sock.unix_socket = server_->SocketPath();
  // The host cannot be resolved, so a successful query proves that the socket path was used.
  sock.host = "no.such.host.invalid";
  std::string info;
  auto db = open(sock);
  ASSERT_TRUE(db->QueryRow(never_, "SELECT 1").Scan(info));
}

}  // namespace
}  // namespace bw::sqldb
