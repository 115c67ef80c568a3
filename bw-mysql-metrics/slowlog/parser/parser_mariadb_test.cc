// A slow log written by a real MariaDB with every statement logged
// (long_query_time 0) and its richest headers (query_plan, innodb): the
// parser gives one event per statement run, with the text, user, database
// and times the server saw.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bw-mysql-metrics/slowlog/parser/forms_test_util.h"
#include "bw-mysql-metrics/slowlog/parser/parser.h"
#include "core/digest/mysql/mysql.h"
#include "log/logtest/logtest.h"
#include "testing/mariadb/server.h"

namespace bw::bw_mysql_metrics::slowlog::parser {
namespace {

using namespace std::chrono;
using ::testing::IsEmpty;
namespace mdb = ::bw::testing::mariadb;
namespace logtest = ::bw::log::logtest;

constexpr char kUser[] = "slowlog_writer";
constexpr char kPassword[] = "slowlog-pw";

struct Statement {
  std::string sql;
  std::string database;  // the one the event must carry
};

// The server's slow log once the last statement's entry is whole in it
// (boundedly): the server writes an entry after its reply has gone.
std::string slowLogUpTo(mdb::Server& server, const std::string& last) {
  auto admin = server.ConnectAdmin();
  if (!admin) return "";
  auto dir = mdb::QueryValue(admin->get(), "SELECT @@datadir");
  if (!dir || !*dir) return "";
  const std::string path = **dir + "/slow.log";
  std::string log;
  for (const auto until = std::chrono::steady_clock::now() + seconds(10); std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    std::ifstream f(path, std::ios::binary);
    log.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (log.find("\n" + last + ";\n") != std::string::npos) break;
  }
  return log;
}

TEST(ParserMariaDBTest, ALiveSlowLogParsesStatementForStatement) {
  auto started = mdb::Server::Start({.extra_args = {"--slow-query-log=ON", "--long-query-time=0",
                                                    "--log-slow-verbosity=query_plan,innodb",
                                                    "--slow-query-log-file=slow.log"}});
  ASSERT_TRUE(started) << started.error().Text();
  mdb::Server& server = **started;
  {
    auto admin = server.ConnectAdmin();
    ASSERT_TRUE(admin) << admin.error().Text();
    ASSERT_TRUE(mdb::Exec(admin->get(), "CREATE DATABASE shop"));
    ASSERT_TRUE(mdb::Exec(admin->get(), "CREATE DATABASE other"));
  }
  ASSERT_TRUE(server.CreateUser(kUser, kPassword, {"ALL ON shop.*", "ALL ON other.*"}));

  const std::string bulk = [] {
    std::string s = "INSERT INTO orders (id, note) VALUES (100, 'bulk')";
    for (int i = 101; i < 400; ++i) s += ", (" + std::to_string(i) + ", 'row " + std::to_string(i) + "')";
    return s;
  }();
  const std::vector<Statement> statements = {
      {"CREATE TABLE orders (id INT PRIMARY KEY, note TEXT)", "shop"},
      {"INSERT INTO orders VALUES (1, 'a;b'), (2, 'c')", "shop"},
      {"SELECT id, note\n  FROM orders\n WHERE id = 1", "shop"},
      {"/* app=checkout */ UPDATE orders SET note = 'd' WHERE id = 2", "shop"},
      {"SELECT SLEEP(1.1)", "shop"},
      {"SELECT nosuch FROM orders", "shop"},
      {bulk, "shop"},
      {"USE other", "other"},
      {"CREATE TABLE t (a INT)", "other"},
      {"SELECT COUNT(*) FROM shop.orders WHERE note LIKE '%row%'", "other"},
      {"DELETE FROM shop.orders WHERE id > 300", "other"},
  };
  const auto begun = system_clock::now() - seconds(1);
  {
    auto conn = server.Connect(kUser, kPassword, mdb::Transport::kTcp, "shop");
    ASSERT_TRUE(conn) << conn.error().Text();
    for (const Statement& s : statements) (void)mdb::Exec(conn->get(), s.sql);  // one of them fails on purpose
  }
  const auto ended = system_clock::now() + seconds(1);

  {
    auto admin = server.ConnectAdmin();
    ASSERT_TRUE(admin);
    ASSERT_TRUE(mdb::Exec(admin->get(), "FLUSH SLOW LOGS"));
  }
  const std::string log = slowLogUpTo(server, statements.back().sql);
  ASSERT_FALSE(log.empty());

  auto sink = std::make_shared<logtest::CaptureSink>();
  logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  std::vector<std::shared_ptr<QueryEvent>> events;
  Parser p([&](std::shared_ptr<QueryEvent> e) {
    if (e->User() == kUser) events.push_back(std::move(e));
  });
  forms::ReadAsTheReaderDoes(log, p);

  ASSERT_EQ(events.size(), statements.size()) << log;
  for (size_t i = 0; i < statements.size(); ++i) {
    SCOPED_TRACE(statements[i].sql.substr(0, 60));
    const QueryEvent& e = *events[i];
    EXPECT_EQ(e.Text(), statements[i].sql);
    EXPECT_EQ(e.Database(), statements[i].database);
    EXPECT_EQ(e.Origin(), "127.0.0.1");  // the server resolves no names
    EXPECT_FALSE(e.ConnectionId().empty());
    EXPECT_GT(e.CompletionTimestamp(), begun);
    EXPECT_LT(e.CompletionTimestamp(), ended);
    EXPECT_EQ(e.Timestamp(), e.CompletionTimestamp() - e.Duration());
    EXPECT_FALSE(e.Verb().empty());
  }
  EXPECT_GE(events[4]->Duration(), milliseconds(1100));
  EXPECT_TRUE(events[4]->SlowQueryFlag());
  EXPECT_EQ(events[1]->AffectedRows(), 0u);
  EXPECT_EQ(events[9]->AffectedRows(), 1u);
  EXPECT_GE(events[9]->ExaminedRows(), 300u);
  ASSERT_EQ(events[3]->Tags().size(), 1u);
  EXPECT_EQ(events[3]->Tags()[0].Value, "checkout");
  EXPECT_THAT(sink->LinesWith("[WARN]"), IsEmpty());
}

// Statements whose literals, quoted names, comments and names hold lines
// like the log's own, as MariaDB writes them (its plans and warnings too):
// one entry each, none split, none made up, and nothing of a statement
// with a secret word in the clear. BW_SLOWLOG_CAPTURE=<file> keeps the log
// (testdata/mariadb_forms.log is one).
TEST(ParserMariaDBTest, LinesLikeTheLogsOwnStayInTheirStatements) {
  auto started = mdb::StartPrepared({.extra_args = {"--slow-query-log=ON", "--long-query-time=0",
                                                    "--log-slow-verbosity=query_plan,innodb",
                                                    "--slow-query-log-file=slow.log"}},
                                    {{forms::kUser, forms::kPassword, forms::kGrants}}, forms::kSetUp);
  ASSERT_TRUE(started) << started.error().Text();
  mdb::Server& server = **started;
  const auto begun = system_clock::now() - seconds(1);
  const int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const std::vector<forms::Statement> statements = forms::Statements(now);
  {
    auto conn = server.Connect(forms::kUser, forms::kPassword, mdb::Transport::kTcp, "shop");
    ASSERT_TRUE(conn) << conn.error().Text();
    for (const forms::Statement& s : statements) {
      if (s.multi) mysql_set_server_option(conn->get(), MYSQL_OPTION_MULTI_STATEMENTS_ON);
      // Some fail on purpose; the server logs them all.
      if (mysql_real_query(conn->get(), s.sql.data(), s.sql.size()) == 0) {
        do {
          if (MYSQL_RES* r = mysql_store_result(conn->get())) mysql_free_result(r);
        } while (mysql_next_result(conn->get()) == 0);
      }
      if (s.multi) mysql_set_server_option(conn->get(), MYSQL_OPTION_MULTI_STATEMENTS_OFF);
    }
  }
  const auto ended = system_clock::now() + seconds(1);
  const std::string log = slowLogUpTo(server, statements.back().sql);
  ASSERT_FALSE(log.empty());
  if (const char* keep = std::getenv("BW_SLOWLOG_CAPTURE")) std::ofstream(keep, std::ios::binary) << log;

  auto sink = std::make_shared<logtest::CaptureSink>(logtest::TextOnly);
  logtest::SinkScope logs(sink, log::LogLevel::kDebug);
  std::vector<std::shared_ptr<QueryEvent>> events;
  Parser p([&](std::shared_ptr<QueryEvent> e) {
    if (e->User() == forms::kUser) events.push_back(std::move(e));
  });
  forms::ReadAsTheReaderDoes(log, p);
  forms::ExpectEntries(events, sink->Lines(), now, begun, ended);
}

// The server writes a session's own time, which the session may set back
// (as replication and replayed binary logs do): an entry whose time goes
// back after a statement whose end reads inside a literal only without
// backslash escapes ('O\'Brien') is an entry all the same, with that time.
TEST(ParserMariaDBTest, AnEntryOfASessionsEarlierTimeAfterAnEscapedQuote) {
  auto started = mdb::StartPrepared({.extra_args = {"--slow-query-log=ON", "--long-query-time=0",
                                                    "--slow-query-log-file=slow.log"}},
                                    {{forms::kUser, forms::kPassword, forms::kGrants}}, {});
  ASSERT_TRUE(started) << started.error().Text();
  mdb::Server& server = **started;
  const std::vector<std::string> statements = {
      "SELECT 'O\\'Brien' AS a", "SET timestamp = UNIX_TIMESTAMP() - 7200", "SELECT 'f2' AS c",
      "SET timestamp = DEFAULT", "SELECT 'last' AS b",
  };
  const int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  {
    auto conn = server.Connect(forms::kUser, forms::kPassword, mdb::Transport::kTcp);
    ASSERT_TRUE(conn) << conn.error().Text();
    for (const std::string& sql : statements) ASSERT_TRUE(mdb::Exec(conn->get(), sql)) << sql;
  }
  const std::string log = slowLogUpTo(server, statements.back());
  ASSERT_FALSE(log.empty());
  std::vector<std::shared_ptr<QueryEvent>> events;
  Parser p([&](std::shared_ptr<QueryEvent> e) {
    if (e->User() == forms::kUser) events.push_back(std::move(e));
  });
  forms::ReadAsTheReaderDoes(log, p);
  ASSERT_EQ(events.size(), statements.size()) << log;
  for (size_t i = 0; i < statements.size(); ++i) {
    SCOPED_TRACE(statements[i]);
    EXPECT_EQ(events[i]->Digest(), core::digest::mysql::Digest(statements[i]).Digest);
    // The first reads open without backslash escapes, and the next does
    // not close it: each is what the defaults read.
    EXPECT_FALSE(events[i]->TextIsCut());
    EXPECT_EQ(events[i]->Text(), statements[i]);
    const int64_t at = duration_cast<seconds>(events[i]->CompletionTimestamp().time_since_epoch()).count();
    // The server writes SET timestamp = DEFAULT's entry with the time set
    // before it.
    const bool setBack = i >= 1 && i <= 3;
    EXPECT_NEAR(static_cast<double>(at), static_cast<double>(setBack ? now - 7200 : now), 10);
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::slowlog::parser
