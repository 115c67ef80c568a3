// The agent's binary capturing queries from the slow log, off-host:
//  - "local": a real MariaDB writes every statement to its slow log; the
//    agent reads the file once, sends every statement's family metrics to
//    the aggregator and its digest to the API, then says "Slow-log
//    consumed, exiting" and ends with status 0;
//  - "aws": the same log shape served by the fake AWS endpoint's RDS log
//    files (every call's signature checked): the download starts at the end
//    of the file, reads on by the markers, trims a portion the service cut,
//    skips a binary stretch, reads a rotated file from its start, and ends
//    the agent ("Slow-log reading error, exiting", status 0) once the
//    instance is gone; a burst of more new statements than the digest
//    queue's hand-over holds, with nothing after it, reaches the API whole;
//  - statements whose literals, comments and quoted names hold lines like
//    the log's own are one entry each, and nothing of their literals leaves;
//  - a statement that names a token, a credential or a key (api_token, AS
//    token, api_key, access_key, private_key) goes out in its sample without
//    its literals, and a comment tag holding such a word is no metric name;
//    so does one that assigns a value to a variable that holds a credential
//    (SET GLOBAL wsrep_sst_auth = ..., SET @sstAuth = ...), in its query-log
//    row too;
//  - no value after a secret word leaves texts the reader is unsure of
//    (whole entries inside literals and comments, ends inside a literal in
//    a reading the server did not use);
//  - a quiet RDS log's last statement and last second go out once the
//    download finds no more lines, without waiting for a later entry.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api-client/records_json.h"
#include "core/digest/mysql/mysql.h"
#include "core/ident/ident.h"
#include "testing/aggregator/decode.h"
#include "testing/fakeaws/rds_logs.h"
#include "testing/fakeaws/server.h"
#include "testing/mariadb/server.h"
#include "tests/agent/agent_fixture.h"

namespace {

using namespace bw::tests::agent;
using ::testing::HasSubstr;
using ::testing::Not;
namespace mdb = ::bw::testing::mariadb;
namespace agg = ::bw::testing::aggregator;
namespace fakeaws = ::bw::testing::fakeaws;

constexpr char kUser[] = "bw_slowlog_agent";
constexpr char kPassword[] = "slowlog-agent-pw";
constexpr char kAppUser[] = "bw_slowlog_app";
constexpr char kAppPassword[] = "slowlog-app-pw";
constexpr char kKey[] = "AKIDSLOWLOGAGENT";
constexpr char kSecret[] = "slowlog-agent-secret";
constexpr char kLogFile[] = "slowquery/mysql-slowquery.log";

// One server for the binary, writing every statement to its slow log (a
// name relative to its data directory, as MariaDB's default is).
mdb::Server* server() {
  static const auto s = mdb::StartPrepared(
      {.extra_args = {"--slow-query-log=ON", "--long-query-time=0", "--log-slow-verbosity=query_plan,innodb",
                      "--slow-query-log-file=slow.log"}},
      {{kUser, kPassword, {"PROCESS, REPLICATION CLIENT, SELECT ON *.*"}},
       {kAppUser, kAppPassword, {"ALL ON shop.*"}}},
      {"CREATE DATABASE shop", "CREATE TABLE shop.orders (id INT PRIMARY KEY, note TEXT)"});
  return StartedOrFail(s);
}

uint64_t idOf(const std::string& text) {
  return bw::core::ident::IDFromBytes(bw::core::digest::mysql::Digest(text).Digest);
}

std::string familyName(uint64_t id) {
  char name[48];
  std::snprintf(name, sizeof name, "host.queries.q.%016llx.tput", static_cast<unsigned long long>(id));
  return name;
}

class SlowLogAgentTest : public AgentFixture {
 protected:
  std::vector<std::string> ArgsFor(uint64_t host, const mdb::Server& db, std::vector<std::string> more,
                                   json extraCreds = json::object()) {
    json creds = DBCreds(kUser, kPassword, db.Host(), db.Port());
    creds.update(extraCreds);
    return ArgsWithCreds(host, creds, more);
  }

  // The agent reading instance db1's slow log from the fake AWS, with the
  // fake's keys and nothing of this machine's AWS set-up.
  Child RDSAgent(uint64_t host, const mdb::Server& db, const fakeaws::Server& aws,
                 std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"-slow-log-source", "aws"});
    return Child(kAgentBinary,
                 ArgsFor(host, db, std::move(more), {{"awsRDSInstanceId", "db1"}, {"awsRegion", "eu-west-1"}}),
                 {"AWS_ENDPOINT_URL_RDS=" + aws.URL(), std::string("AWS_ACCESS_KEY_ID=") + kKey,
                  std::string("AWS_SECRET_ACCESS_KEY=") + kSecret, "AWS_EC2_METADATA_DISABLED=true",
                  "AWS_SHARED_CREDENTIALS_FILE=/nonexistent", "AWS_CONFIG_FILE=/nonexistent"},
                 {"__BW_SUPERVISOR=", "AWS_"});
  }

  // Runs the statements as the application user on db, then the agent over
  // db's local slow log with a query log of that name (under LogDir), until
  // it ends; its exit status must be 0. The query log's path.
  std::string RunThenReadLocalLog(uint64_t host, mdb::Server& db, const std::vector<std::string>& statements,
                                  const std::string& queryLogName) {
    {
      auto conn = db.Connect(kAppUser, kAppPassword, mdb::Transport::kTcp, "shop");
      EXPECT_TRUE(conn) << conn.error().Text();
      if (!conn) return "";
      for (const std::string& sql : statements) EXPECT_TRUE(mdb::Exec(conn->get(), sql)) << sql;
    }
    const std::string queryLog = (LogDir() / queryLogName).string();
    Child agent(kAgentBinary, ArgsFor(host, db, {"-slow-log-source", "local", "-sample-min-family-time", "0",
                                                 "-query-log", queryLog}));
    const Exit e = agent.Wait(SteadyClock::now(), kStartWait);
    EXPECT_EQ(e.status, 0) << e.err;
    return queryLog;
  }

  // The sum over every second of each query family's executions.
  std::map<std::string, double> familyCounts() {
    for (const auto& d : aggregator_.TakeAll()) {
      std::string err;
      auto m = agg::DecodeBinbuf(d.bytes, &err);
      if (!m) continue;
      for (auto& p : m->points) {
        if (p.name.starts_with("host.queries.q.") && p.name.size() == 36) counts_[p.name] += p.value;
      }
    }
    return counts_;
  }

  // The query identifiers the API was sent.
  std::set<uint64_t> digestsAtAPI() {
    std::set<uint64_t> ids;
    for (const fakeapi::Request& r : server_->Requests()) {
      if (r.endpoint != "Queries.BulkCreate") continue;
      for (const json& q : BodyOf(r)) ids.insert(std::stoull(q.value("id", "0")));
    }
    return ids;
  }

  // Waits until the digests of all statements but the last reached the
  // API: the parser holds a log's last entry until the next one begins (or
  // the log ends), since more lines of its statement may follow.
  void waitForDigests(const std::vector<std::string>& statements, std::string_view what,
                      SteadyClock::duration limit = kStartWait) {
    SCOPED_TRACE(what);
    const auto until = SteadyClock::now() + limit;
    for (;;) {
      const auto have = digestsAtAPI();
      bool all = true;
      for (size_t i = 0; i + 1 < statements.size(); ++i) all = all && have.count(idOf(statements[i])) != 0;
      if (all) return;
      ASSERT_LT(SteadyClock::now(), until) << "digests not at the API";
      server_->WaitForRequests(server_->RequestCount() + 1, 200ms);
    }
  }

  std::map<std::string, double> counts_;
};

TEST_F(SlowLogAgentTest, ALocalSlowLogIsReadOnceThenTheAgentEnds) {
  constexpr uint64_t kHost = 2801;
  mdb::Server* db = server();
  ASSERT_NE(db, nullptr);
  // Statements of distinct shapes, some run more than once.
  const std::vector<std::pair<std::string, int>> workload = {
      {"INSERT INTO orders VALUES (1, 'a')", 1},
      {"SELECT note FROM orders WHERE id = 1", 3},
      {"SELECT COUNT(*)\n  FROM orders", 2},
      {"/* app=checkout */ UPDATE orders SET note = 'b' WHERE id = 1", 1},
      {"SELECT SLEEP(1.1)", 1},  // at least one more second of the log
      {"DELETE FROM orders WHERE id > 100", 2},
  };
  {
    auto conn = db->Connect(kAppUser, kAppPassword, mdb::Transport::kTcp, "shop");
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_TRUE(mdb::Exec(conn->get(), "DELETE FROM orders"));
    for (const auto& [sql, times] : workload) {
      for (int i = 0; i < times; ++i) ASSERT_TRUE(mdb::Exec(conn->get(), sql)) << sql;
    }
  }

  Child agent(kAgentBinary, ArgsFor(kHost, *db, {"-slow-log-source", "local"}));
  const Exit e = agent.Wait(SteadyClock::now(), kStartWait);
  EXPECT_EQ(e.status, 0) << e.err;
  const std::string log = LogText(kHost);
  EXPECT_THAT(log, HasSubstr("Slow-log consumed, exiting"));
  // No signal was sent: the shutdown says why the agent ended.
  EXPECT_THAT(log, HasSubstr(" exiting on slow log read to its end [event:sent] [extra:clean]\n"));
  const std::vector<json> shutdown = EventsOfType(*server_, "Agent Shutdown");
  ASSERT_EQ(shutdown.size(), 1u);
  EXPECT_THAT(shutdown[0].value("message", ""), ::testing::EndsWith(" stopped: slow log read to its end"));
  EXPECT_THAT(log, HasSubstr("slow log: reading " + db->Dir()));
  EXPECT_EQ(stagesIn(log), kConnectedStages) << log;
  EXPECT_THAT(log, Not(HasSubstr("cannot parse")));
  EXPECT_THAT(log, Not(HasSubstr(kPassword)));

  const auto counts = familyCounts();
  const auto digests = digestsAtAPI();
  for (const auto& [sql, times] : workload) {
    EXPECT_EQ(counts.count(familyName(idOf(sql))) ? counts.at(familyName(idOf(sql))) : 0, times) << sql;
    EXPECT_EQ(digests.count(idOf(sql)), 1u) << sql;
  }
}

// A statement whose end the agent never read (a line the reader cut at
// 64 KiB, a statement the parser cut at 1 MiB) may hold its secret word in
// what was left out: its query-log row loses every literal as a text with
// the word would, and nothing of it leaves. A whole text keeps its
// literals. (The agent ends at the log's end before its samples go: the
// feed's own test checks them.)
TEST_F(SlowLogAgentTest, ATextWhoseEndWasNeverReadIsHiddenAsASecretsText) {
  constexpr uint64_t kHost = 2806;
  mdb::Server* db = server();
  ASSERT_NE(db, nullptr);
  // The word stands past the 65,536 bytes of the line the reader keeps.
  const std::string longLine =
      "SELECT 'cut-canary-a' AS a, '" + std::string(70000, 'b') + "' AS b, 'cut-canary-b' AS password";
  // Lines of 1,000 bytes past 1 MiB, the word on the last one.
  std::string longStatement = "SELECT 'cut-canary-c' AS a, 7700123 AS n,\n'";
  for (int i = 0; i < 1100; ++i) longStatement += std::string(999, 'd') + "\n";
  longStatement += "' AS b, 'cut-canary-d' AS password";
  // A cut costs its own text only: the entry after it reads as written.
  const std::string afterCut = "SELECT 'after-cut-f' AS f FROM orders";
  const std::string whole = "SELECT 'whole-kept-e' AS a, 7 AS n FROM orders";
  {
    auto conn = db->Connect(kAppUser, kAppPassword, mdb::Transport::kTcp, "shop");
    ASSERT_TRUE(conn) << conn.error().Text();
    for (const std::string& sql : {longLine, longStatement, afterCut, whole}) {
      ASSERT_TRUE(mdb::Exec(conn->get(), sql)) << sql.substr(0, 64);
    }
  }
  const std::string queryLog = (LogDir() / "queries.csv").string();
  Child agent(kAgentBinary,
              ArgsFor(kHost, *db, {"-slow-log-source", "local", "-sample-interval", "1", "-query-log", queryLog}));
  const Exit e = agent.Wait(SteadyClock::now(), kStartWait);
  EXPECT_EQ(e.status, 0) << e.err;

  std::map<std::string, std::string> texts;  // samples, by their first 40 bytes
  for (const fakeapi::Request& r : server_->Requests()) {
    if (r.endpoint != "Queries.AddSamples") continue;
    for (const json& smp : BodyOf(r)) {
      auto t = bw::api_client::DecodeBase64(smp.value("text", ""));
      if (t) texts[t->substr(0, 40)] = *t;
    }
  }
  for (const auto& [start, t] : texts) EXPECT_THAT(t, Not(HasSubstr("cut-canary"))) << start;
  for (const fakeapi::Request& r : server_->Requests()) {
    EXPECT_THAT(r.body, Not(HasSubstr("cut-canary"))) << r.endpoint;
    EXPECT_THAT(r.body, Not(HasSubstr("7700123"))) << r.endpoint;
  }
  std::ifstream in(queryLog);
  const std::string rows((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(rows, HasSubstr("'whole-kept-e'"));
  EXPECT_THAT(rows, HasSubstr("SELECT 'after-cut-f' AS f FROM orders"));
  EXPECT_THAT(rows, HasSubstr("SELECT '<secret>' AS a, '<secret>' AS n,"));
  EXPECT_THAT(rows, Not(HasSubstr("cut-canary")));
  EXPECT_THAT(rows, Not(HasSubstr("7700123")));
  EXPECT_THAT(LogText(kHost), Not(HasSubstr("cut-canary")));
}

// Statements whose literals, comments and quoted names hold lines like the
// slow log's own, as a real MariaDB writes them (CRLF line ends too): each
// is one entry, counted once under its own digest, and a statement with a
// secret word leaves nothing of its literals, in its sample, its query-log
// row, its digest or a log line, however the log's lines look. No line
// taken for a header sets the log's clock back.
TEST_F(SlowLogAgentTest, LinesLikeTheLogsOwnStayInTheirStatements) {
  constexpr uint64_t kHost = 2808;
  // A server of its own: its log holds these statements (and the agent's),
  // so each is new, and sampled.
  auto started = mdb::StartPrepared(
      {.extra_args = {"--slow-query-log=ON", "--long-query-time=100", "--slow-query-log-file=slow.log"}},
      {{kUser, kPassword, {"PROCESS, REPLICATION CLIENT, SELECT ON *.*"}}, {kAppUser, kAppPassword, {"ALL ON shop.*"}}},
      {"CREATE DATABASE shop", "SET GLOBAL long_query_time = 0"});
  ASSERT_TRUE(started) << started.error().Text();
  mdb::Server* db = started->get();
  const std::string meta = "# Query_time: 0.000001  Lock_time: 0.000000  Rows_sent: 0  Rows_examined: 0";
  const std::vector<std::string> statements = {
      "SELECT 1 AS hdr_a, 'hdr-canary-1\n# Time: 100101  0:00:00\n' AS password",
      "SELECT 'hdr-canary-2' AS hdr_b /* x\n# User@Host: app[app] @ localhost []\n*/, 2 AS password",
      "SELECT 'hdr-canary-3' AS `hdr_c\n" + meta + "\n`, 3 AS password",
      "SELECT 'hdr-canary-4' AS hdr_d, 'x\nSET timestamp=1285891200;\nuse mysql;\n' AS password",
      "SELECT 'hdr-canary-5' AS hdr_e, 'x\n/usr/sbin/mariadbd, Version: 10.11.19-MariaDB (Debian 12). started with:\n"
      "Tcp port: 3306  Unix socket: /run/mysqld/mysqld.sock\nTime\t\t    Id Command\tArgument\n' AS password",
      "SELECT 'hdr-canary-6' AS hdr_f, 'x\r\n# Time: 100101  0:00:00\r\n# User@Host: app[app] @ localhost []\r\n' AS "
      "password",
      "SELECT 'hdr-canary-7' AS hdr_g, 'x;\n# Time: 100101  0:00:00\n# User@Host: app[app] @ localhost []\n" + meta +
          "\ny' AS password",
      "# Time: 100101  0:00:00\n# User@Host: password[x] @ h []\n" + meta + "\nSELECT 'hdr-canary-8' AS hdr_h",
  };
  const std::string queryLog = RunThenReadLocalLog(kHost, *db, statements, "header-queries.csv");
  ASSERT_FALSE(HasFatalFailure());

  const auto counts = familyCounts();
  const auto digests = digestsAtAPI();
  for (std::string sql : statements) {
    // The reader drops a carriage return before a line feed.
    for (size_t at; (at = sql.find("\r\n")) != std::string::npos;) sql.erase(at, 1);
    SCOPED_TRACE(sql);
    EXPECT_EQ(counts.count(familyName(idOf(sql))) ? counts.at(familyName(idOf(sql))) : 0, 1);
    EXPECT_EQ(digests.count(idOf(sql)), 1u);
  }
  int sampled = 0;
  for (const fakeapi::Request& r : server_->Requests()) {
    EXPECT_THAT(r.body, Not(HasSubstr("hdr-canary"))) << r.endpoint;  // digests among them
    if (r.endpoint != "Queries.AddSamples") continue;
    for (const json& smp : BodyOf(r)) {
      auto t = bw::api_client::DecodeBase64(smp.value("text", ""));
      ASSERT_TRUE(t);
      EXPECT_THAT(*t, Not(HasSubstr("hdr-canary")));
      sampled += t->find("AS hdr_") != std::string::npos ? 1 : 0;
    }
  }
  EXPECT_GT(sampled, 0);
  std::ifstream in(queryLog, std::ios::binary);
  const std::string rows((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* alias : {"hdr_a", "hdr_b", "hdr_d", "hdr_e", "hdr_f", "hdr_g", "hdr_h"}) {
    EXPECT_THAT(rows, HasSubstr(std::string("AS ") + alias));
  }
  EXPECT_THAT(rows, Not(HasSubstr("hdr-canary")));
  const std::string log = LogText(kHost);
  EXPECT_THAT(log, Not(HasSubstr("hdr-canary")));
  EXPECT_THAT(log, Not(HasSubstr("ts decreased")));
  EXPECT_THAT(log, Not(HasSubstr("cannot parse")));
}

// A literal (or a quoted name) that holds a whole entry as the server
// writes it, its SET line and all, after a line that ends with ';': byte
// for byte a failing statement and an entry, so both count; the text the
// forged header starts may be the literal's rest, so nothing of it leaves
// as words, in a sample, the query log or a digest. Under the server's
// defaults and without backslash escapes, where the literal ends inside
// only in that reading; a statement that ends inside only so ('O\'Brien')
// and the statements after it keep their digests.
TEST_F(SlowLogAgentTest, ALiteralHoldingAWholeEntryLeavesNothingOfIt) {
  constexpr uint64_t kHost = 2809;
  auto started = mdb::StartPrepared(
      {.extra_args = {"--slow-query-log=ON", "--long-query-time=100", "--slow-query-log-file=slow.log"}},
      {{kUser, kPassword, {"PROCESS, REPLICATION CLIENT, SELECT ON *.*"}}, {kAppUser, kAppPassword, {"ALL ON shop.*"}}},
      {"CREATE DATABASE shop", "CREATE TABLE shop.t (id INT, note TEXT)", "SET GLOBAL long_query_time = 0"});
  ASSERT_TRUE(started) << started.error().Text();
  mdb::Server* db = started->get();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string entry = "# User@Host: app[app] @ localhost []\n# Thread_id: 1  Schema: shop  QC_hit: No\n"
                            "# Query_time: 0.000001  Lock_time: 0.000000  Rows_sent: 0  Rows_examined: 0\n"
                            "# Rows_affected: 0  Bytes_sent: 0\nSET timestamp=" + std::to_string(now + 1) + ";\n";
  const std::vector<std::string> statements = {
      "SELECT 1 AS whole_a, 'x;\n" + entry + "hunter2 whole-canary-1 words' AS password",
      // Two whole entries: the first reads as a statement of its own, and
      // goes as written (the one thing the reader cannot hide).
      "SELECT 1 AS whole_b, 'x;\n" + entry + "SELECT 2 AS held_by_b;\n" + entry + "third words' AS password",
      "SELECT 1 AS `whole_c;\n" + entry + "hunter2 whole-canary-4 words`",
      "INSERT INTO t VALUES (1, 'O\\'Brien')",
      "INSERT INTO t VALUES (2, 'O\\'Brien')",
      "SELECT id AS obrien_next FROM t WHERE note = 'x'",
      "SET sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')",
      "INSERT INTO t (id, note) VALUES (3, 'C:\\'), (4, 'x;\n" + entry + "hunter2 whole-canary-5 words')",
      "SET sql_mode = DEFAULT",
      "SELECT 1 AS whole_last",
  };
  const std::string queryLog = RunThenReadLocalLog(kHost, *db, statements, "whole-queries.csv");
  ASSERT_FALSE(HasFatalFailure());

  const auto counts = familyCounts();
  const auto digests = digestsAtAPI();
  for (const char* sql : {"INSERT INTO t VALUES (1, 'O\\'Brien')", "SELECT id AS obrien_next FROM t WHERE note = 'x'",
                          "SELECT 1 AS whole_last"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(digests.count(idOf(sql)), 1u);
  }
  // Both O'Brien statements share one family.
  EXPECT_EQ(counts.at(familyName(idOf("INSERT INTO t VALUES (1, 'O\\'Brien')"))), 2);
  for (const fakeapi::Request& r : server_->Requests()) {
    EXPECT_THAT(r.body, Not(HasSubstr("whole-canary"))) << r.endpoint;  // digests among them
    EXPECT_THAT(r.body, Not(HasSubstr("hunter2"))) << r.endpoint;
    if (r.endpoint != "Queries.AddSamples") continue;
    for (const json& smp : BodyOf(r)) {
      auto t = bw::api_client::DecodeBase64(smp.value("text", ""));
      ASSERT_TRUE(t);
      EXPECT_THAT(*t, Not(HasSubstr("whole-canary")));
      EXPECT_THAT(*t, Not(HasSubstr("hunter2")));
    }
  }
  std::ifstream in(queryLog, std::ios::binary);
  const std::string rows((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(rows, HasSubstr("AS whole_last"));
  EXPECT_THAT(rows, HasSubstr("SELECT 2 AS held_by_b"));
  EXPECT_THAT(rows, Not(HasSubstr("whole-canary")));
  EXPECT_THAT(rows, Not(HasSubstr("hunter2")));
  const std::string log = LogText(kHost);
  EXPECT_THAT(log, Not(HasSubstr("whole-canary")));
  EXPECT_THAT(log, Not(HasSubstr("hunter2")));
}

// The words that mark a text as one that may carry a secret take in tokens,
// credentials and keys: such a statement's sample loses its literals,
// numbers and comment bodies, and a comment tag that holds one is never a
// metric name; other statements and tags stay as they are. The agent
// samples five new statements a second at most, and reads a local log at
// once: a server of its own logs only the application's statements (its
// set-up ran under a long_query_time that a new session no longer has).
TEST_F(SlowLogAgentTest, TokensCredentialsAndKeysStayHome) {
  constexpr uint64_t kHost = 2805;
  auto db = mdb::StartPrepared(
      {.extra_args = {"--slow-query-log=ON", "--long-query-time=100", "--slow-query-log-file=slow.log"}},
      {{kUser, kPassword, {"PROCESS, REPLICATION CLIENT, SELECT ON *.*"}}, {kAppUser, kAppPassword, {"ALL ON shop.*"}}},
      {"CREATE DATABASE shop", "CREATE TABLE shop.sessions (id INT PRIMARY KEY, api_token TEXT, api_key TEXT, "
                               "access_key TEXT, private_key TEXT, credential TEXT, apikey TEXT)",
       "SET GLOBAL long_query_time = 0"});
  ASSERT_TRUE(db) << db.error().Text();
  // As run, and as its sample's text must read.
  const std::vector<std::pair<std::string, std::string>> statements = {
      {"UPDATE sessions SET api_token = 'canary-t1' WHERE id = 1",
       "UPDATE sessions SET api_token = '<secret>' WHERE id = '<secret>'"},
      {"SELECT 'canary-t2' AS token", "SELECT '<secret>' AS token"},
      {"/* token=canary-t3 */ SELECT id FROM sessions WHERE id = 3",
       "/* '<secret>' */ SELECT id FROM sessions WHERE id = '<secret>'"},
      {"SELECT id FROM sessions WHERE api_key = 'canary-t4' OR access_key = 'canary-t5' OR private_key = 'canary-t6' OR "
       "'canary-t7' IN (Credential, ApiKey)",
       "SELECT id FROM sessions WHERE api_key = '<secret>' OR access_key = '<secret>' OR private_key = '<secret>' OR "
       "'<secret>' IN (Credential, ApiKey)"},
      {"/* app=web */ SELECT id FROM sessions WHERE id = 9 AND 1 = 1",
       "/* app=web */ SELECT id FROM sessions WHERE id = 9 AND 1 = 1"},
  };
  {
    auto conn = (*db)->Connect(kAppUser, kAppPassword, mdb::Transport::kTcp, "shop");
    ASSERT_TRUE(conn) << conn.error().Text();
    for (const auto& [sql, shown] : statements) ASSERT_TRUE(mdb::Exec(conn->get(), sql)) << sql;
  }

  // Every new statement is sampled, however short.
  Child agent(kAgentBinary, ArgsFor(kHost, **db, {"-slow-log-source", "local", "-sample-min-family-time", "0"}));
  const Exit e = agent.Wait(SteadyClock::now(), kStartWait);
  EXPECT_EQ(e.status, 0) << e.err;

  std::set<std::string> texts;
  for (const fakeapi::Request& r : server_->Requests()) {
    EXPECT_EQ(r.body.find("canary-t"), std::string::npos) << r.endpoint << ": " << r.body;
    if (r.endpoint != "Queries.AddSamples") continue;
    for (const json& s : BodyOf(r)) {
      if (!s["text"].is_string()) continue;
      auto text = bw::api_client::DecodeBase64(s["text"].get<std::string>());
      if (text) texts.insert(*text);
    }
  }
  for (const auto& [sql, shown] : statements) EXPECT_TRUE(texts.contains(shown)) << shown;
  EXPECT_EQ(LogText(kHost).find("canary-t"), std::string::npos);

  std::set<std::string> names;
  for (const auto& d : aggregator_.TakeAll()) {
    std::string err;
    auto m = agg::DecodeBinbuf(d.bytes, &err);
    if (!m) continue;
    for (const auto& p : m->points) names.insert(p.name);
  }
  EXPECT_TRUE(names.contains("host.queries.tagged.app.web.tput"));
  for (const std::string& n : names) {
    EXPECT_EQ(n.find("canary"), std::string::npos) << n;
    EXPECT_FALSE(n.starts_with("host.queries.tagged.token")) << n;
  }
}

// "# Time: " line as MariaDB writes it (local time, the hour padded with a
// space), and the rest of an entry's header up to its statement, as the
// servers of these tests write one: a whole entry of the log's shape.
std::string forgedHeader(std::chrono::system_clock::time_point at) {
  const std::time_t s = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&s, &tm);
  char time[64];
  std::snprintf(time, sizeof time, "# Time: %02d%02d%02d %2d:%02d:%02d\n", tm.tm_year % 100, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(time) +
         "# User@Host: app[app] @ localhost []\n# Thread_id: 1  Schema: shop  QC_hit: No\n"
         "# Query_time: 0.000001  Lock_time: 0.000000  Rows_sent: 0  Rows_examined: 0\n"
         "# Rows_affected: 0  Bytes_sent: 0\nSET timestamp=" + std::to_string(s) + ";\n";
}

// Texts the reader cannot tell apart from statements of their own: a
// literal, a quoted name or a comment that holds whole entries of the
// log's shape, in a statement that ends inside a literal in a reading the
// server did not use (an escaped quote, double quotes as names). Whatever
// the reader makes of them, a value that stands after a secret word in
// any reading stays home: in the samples, the digests, the metric names,
// the query log and the agent's own log. Every entry the server wrote
// still counts.
TEST_F(SlowLogAgentTest, NoValueAfterASecretWordLeavesTextsTheReaderIsUnsureOf) {
  constexpr uint64_t kHost = 2812;
  auto started = mdb::StartPrepared(
      {.extra_args = {"--slow-query-log=ON", "--long-query-time=100", "--slow-query-log-file=slow.log"}},
      {{kUser, kPassword, {"PROCESS, REPLICATION CLIENT, SELECT ON *.*"}}, {kAppUser, kAppPassword, {"ALL ON shop.*"}}},
      {"CREATE DATABASE shop", "CREATE TABLE shop.orders (id INT PRIMARY KEY, note TEXT)",
       "SET GLOBAL long_query_time = 0"});
  ASSERT_TRUE(started) << started.error().Text();
  mdb::Server* db = started->get();
  const std::string entry = forgedHeader(std::chrono::system_clock::now());
  // A statement with a secret word's value, as a whole entry, inside a
  // literal closed after an escaped quote.
  auto escapedClose = [&](char q, const std::string& plain, const std::string& pw) {
    return std::string("UPDATE shop.orders SET note = note WHERE note <> ") + q + "pre;\n" + entry + "SELECT " +
           plain + ", password = " + pw + " FROM appdb.acct;\n" + q + " AND note <> " + q + "O\\" + q + "Brien" + q;
  };
  const std::string secrets = "secret = CnryA1;\ndb_password=CnryA2;\nCREATE USER x IDENTIFIED BY CnryA3;\n"
                              "Authorization: Bearer CnryA4;\napi_key=CnryA5;\n";
  const std::string commentSecrets = "secret = CnryB1;\ndb_password=CnryB2;\nCREATE USER x IDENTIFIED BY CnryB3;\n"
                                     "Authorization: Bearer CnryB4;\napi_key=CnryB5;\n";
  const struct {
    std::string sql;
    bool ansiQuotes = false;  // run with sql_mode ANSI_QUOTES: "..." names
  } statements[] = {
      {escapedClose('\'', "plain_e8w", "Cnry_e8pw")},
      {escapedClose('"', "plain_d2w", "Cnry_d2pw")},
      {escapedClose('"', "plain_n3w", "Cnry_n3pw"), true},
      {"SELECT 1 AS two_in_literal, 'x;\n" + entry + secrets + entry + "SELECT 3 AS tail;\n' AS note"},
      {"SELECT 1 AS two_in_comment /* x;\n" + entry + commentSecrets + entry + "SELECT 3 AS tail;\n*/"},
      {"SELECT 1 AS lf_entry, 'x;\n" + entry + "SELECT 2 AS held;\n''password=Cnry-H1-28' AS note"},
      {"SELECT 1 AS crlf_entry, 'x;\r\n" + [&] {
         std::string crlf;
         for (char c : entry) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }() + "SELECT 2 AS held;\r\n''password=Cnry-H2-28' AS note"},
      {"SELECT id AS secrets_last FROM orders"},
  };
  // The values after secret words. The words beside them (plain_...) may
  // go as written where a text reads as written.
  const std::vector<std::string> canaries = {"Cnry_e8pw", "Cnry_d2pw", "Cnry_n3pw", "CnryA1", "CnryA2",
                                             "CnryA3",    "CnryA4",    "CnryA5",    "CnryB1", "CnryB2",
                                             "CnryB3",    "CnryB4",    "CnryB5",    "Cnry-H1-28", "Cnry-H2-28"};
  for (const auto& st : statements) {
    // Whether the server runs it or refuses it, it logs it.
    auto conn = db->Connect(kAppUser, kAppPassword, mdb::Transport::kTcp, "shop");
    ASSERT_TRUE(conn) << conn.error().Text();
    if (st.ansiQuotes) {
      ASSERT_TRUE(mdb::Exec(conn->get(), "SET SESSION sql_mode='ANSI_QUOTES'"));
    }
    (void)mdb::Exec(conn->get(), st.sql);
  }
  {
    // Each is in the server's log: the test asks for what it meant to ask.
    auto admin = db->ConnectAdmin();
    ASSERT_TRUE(admin) << admin.error().Text();
    auto file = mdb::QueryValue(admin->get(), "SELECT @@slow_query_log_file");
    auto dataDir = mdb::QueryValue(admin->get(), "SELECT @@datadir");
    ASSERT_TRUE(file && *file && dataDir && *dataDir);
    const std::string path = (*file)->starts_with("/") ? **file : **dataDir + "/" + **file;
    std::ifstream in(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& c : canaries) ASSERT_THAT(written, HasSubstr(c)) << "the server's log lacks it";
  }
  const std::string queryLog = (LogDir() / "unsure-queries.csv").string();
  Child agent(kAgentBinary, ArgsFor(kHost, *db, {"-slow-log-source", "local", "-sample-min-family-time", "0",
                                                 "-query-log", queryLog}));
  const Exit e = agent.Wait(SteadyClock::now(), kStartWait);
  EXPECT_EQ(e.status, 0) << e.err;

  // Where each canary went: every text that left, by where it went.
  std::vector<std::pair<std::string, std::string>> left;
  int sampled = 0;
  for (const fakeapi::Request& r : server_->Requests()) {
    left.emplace_back(r.endpoint, r.body);  // the digests among them
    if (r.endpoint != "Queries.AddSamples") continue;
    for (const json& smp : BodyOf(r)) {
      auto t = bw::api_client::DecodeBase64(smp.value("text", ""));
      ASSERT_TRUE(t);
      left.emplace_back("sample", *t);
      ++sampled;
    }
  }
  double counted = 0, lastCounted = 0;
  for (const auto& d : aggregator_.TakeAll()) {
    std::string err;
    auto m = agg::DecodeBinbuf(d.bytes, &err);
    if (!m) continue;
    for (const auto& p : m->points) {
      left.emplace_back("metric name", p.name);
      if (p.name == "host.totals.queries.tput") counted += p.value;
      if (p.name == familyName(idOf("SELECT id AS secrets_last FROM orders"))) lastCounted += p.value;
    }
  }
  std::ifstream in(queryLog, std::ios::binary);
  left.emplace_back("query log", std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  left.emplace_back("agent log", LogText(kHost));
  // Every word that starts like a canary, whole or not, in any case (a
  // digest is in lower case, its digits '?'): where it went, and the text
  // around it the first time.
  std::map<std::string, std::pair<std::set<std::string>, std::string>> leaks;
  for (const auto& [where, text] : left) {
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t at = lower.find("cnry"); at != std::string::npos; at = lower.find("cnry", at + 1)) {
      size_t end = at;
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_' ||
                                   text[end] == '-' || text[end] == '?')) {
        ++end;
      }
      auto& [places, around] = leaks[text.substr(at, end - at)];
      places.insert(where);
      if (around.empty()) around = text.substr(at < 120 ? 0 : at - 120, 240);
    }
  }
  for (const auto& [word, leak] : leaks) {
    ADD_FAILURE() << word << " left in " << ::testing::PrintToString(leak.first) << ", as in:\n" << leak.second;
  }
  EXPECT_GT(sampled, 0);
  EXPECT_GE(counted, static_cast<double>(std::size(statements)));
  EXPECT_GE(lastCounted, 1);
}

// A quote escaped with a backslash ('O\'Brien') ends the statement inside a
// literal only without backslash escapes: where the next statement, read on
// inside that literal, closes it at its own end (a second escaped quote),
// the reader cannot tell, and the first statement's sample keeps what every
// reading reads alike of its start, its comment tag too, the second losing
// its literals; elsewhere both go as they ran, with their tags.
TEST_F(SlowLogAgentTest, AnEscapedQuoteCostsOnlyWhatTheReaderCannotTell) {
  constexpr uint64_t kHost = 2811;
  auto db = mdb::StartPrepared(
      {.extra_args = {"--slow-query-log=ON", "--long-query-time=100", "--slow-query-log-file=slow.log"}},
      {{kUser, kPassword, {"PROCESS, REPLICATION CLIENT, SELECT ON *.*"}}, {kAppUser, kAppPassword, {"ALL ON shop.*"}}},
      {"CREATE DATABASE shop", "CREATE TABLE shop.orders (id INT PRIMARY KEY, note TEXT)",
       "SET GLOBAL long_query_time = 0"});
  ASSERT_TRUE(db) << db.error().Text();
  // As run, as its sample's text must read, and whether it is marked
  // truncated.
  struct Statement {
    std::string sql, shown;
    bool truncated;
  };
  const std::vector<Statement> statements = {
      {"/* app=crm */ SELECT id FROM orders WHERE note = 'Cork' OR note = 'O\\'Brien'",
       "/* app=crm */ SELECT id FROM orders WHERE note = 'Cork' OR note = '<secret>'", true},
      {"/* app=crm */ INSERT INTO orders VALUES (7, 'O\\'Neil')",
       "/* '<secret>' */ INSERT INTO orders VALUES ('<secret>', '<secret>'", true},
      {"/* app=crm */ SELECT note FROM orders WHERE id = 7", "/* app=crm */ SELECT note FROM orders WHERE id = 7", false},
      {"/* app=crm */ UPDATE orders SET note = 'O\\'Hara' WHERE id = 7",
       "/* app=crm */ UPDATE orders SET note = 'O\\'Hara' WHERE id = 7", false},
      {"/* app=crm */ SELECT 'plain' AS note", "/* app=crm */ SELECT 'plain' AS note", false},
  };
  {
    auto conn = (*db)->Connect(kAppUser, kAppPassword, mdb::Transport::kTcp, "shop");
    ASSERT_TRUE(conn) << conn.error().Text();
    for (const Statement& s : statements) ASSERT_TRUE(mdb::Exec(conn->get(), s.sql)) << s.sql;
  }
  Child agent(kAgentBinary, ArgsFor(kHost, **db, {"-slow-log-source", "local", "-sample-min-family-time", "0"}));
  const Exit e = agent.Wait(SteadyClock::now(), kStartWait);
  EXPECT_EQ(e.status, 0) << e.err;

  std::map<std::string, bool> samples;  // text: truncated
  for (const fakeapi::Request& r : server_->Requests()) {
    if (r.endpoint != "Queries.AddSamples") continue;
    for (const json& s : BodyOf(r)) {
      if (!s["text"].is_string()) continue;
      auto text = bw::api_client::DecodeBase64(s["text"].get<std::string>());
      if (text) samples[*text] = s.value("truncated", false);
    }
  }
  for (const Statement& s : statements) {
    SCOPED_TRACE(s.sql);
    auto it = samples.find(s.shown);
    ASSERT_NE(it, samples.end());
    EXPECT_EQ(it->second, s.truncated);
  }
  const auto counts = familyCounts();
  for (const Statement& s : statements) EXPECT_EQ(counts.at(familyName(idOf(s.sql))), 1) << s.sql;
}

// Galera's wsrep_sst_auth holds "user:password" (the server shows it as
// ********), and no word of the statement that sets it says so: a value
// assigned to it, or to a user's variable so named, loses its literals in
// every spelling, in the query log and the samples, and a comment tag of
// that name is no metric name. A value assigned to another variable
// stays.
TEST_F(SlowLogAgentTest, ACredentialVariablesValueStaysHome) {
  constexpr uint64_t kHost = 2810;
  auto db = mdb::StartPrepared(
      {.extra_args = {"--slow-query-log=ON", "--long-query-time=100", "--slow-query-log-file=slow.log"}},
      {{kUser, kPassword, {"PROCESS, REPLICATION CLIENT, SELECT ON *.*"}},
       {kAppUser, kAppPassword, {"ALL ON shop.*", "SUPER ON *.*"}}},
      {"CREATE DATABASE shop", "SET GLOBAL long_query_time = 0"});
  ASSERT_TRUE(db) << db.error().Text();
  // As run, and as its query-log row and sample must read (each a query of
  // its own: the query log writes the text that brought a new query).
  const std::vector<std::pair<std::string, std::string>> statements = {
      {"SET GLOBAL wsrep_sst_auth='sst:canary-s1'", "SET GLOBAL wsrep_sst_auth='<secret>'"},
      {"SET @@global.`wsrep_sst_auth` := 'sst:canary-s2'", "SET @@global.`wsrep_sst_auth` := '<secret>'"},
      {"SET /* ops */ GLOBAL wsrep_sst_auth\n= CONCAT('sst', ':canary-s3')",
       "SET /* '<secret>' */ GLOBAL wsrep_sst_auth\n= CONCAT('<secret>', '<secret>')"},
      {"SET @sstAuth = 'canary-s4'", "SET @sstAuth = '<secret>'"},
      {"/* sst_auth=canary-s5 */ SELECT @sstAuth := 'canary-s6' AS a",
       "/* '<secret>' */ SELECT @sstAuth := '<secret>' AS a"},
      {"SET @note = 'kept-n1'", "SET @note = 'kept-n1'"},
  };
  const std::string queryLog = RunThenReadLocalLog(kHost, **db, [&] {
    std::vector<std::string> sqls;
    for (const auto& [sql, shown] : statements) sqls.push_back(sql);
    return sqls;
  }(), "credential-queries.csv");
  ASSERT_FALSE(HasFatalFailure());

  std::ifstream in(queryLog, std::ios::binary);
  const std::string rows((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& [sql, shown] : statements) EXPECT_THAT(rows, HasSubstr(shown)) << sql;
  EXPECT_THAT(rows, Not(HasSubstr("canary-s")));
  int sampled = 0;
  for (const fakeapi::Request& r : server_->Requests()) {
    EXPECT_THAT(r.body, Not(HasSubstr("canary-s"))) << r.endpoint;
    if (r.endpoint != "Queries.AddSamples") continue;
    for (const json& smp : BodyOf(r)) {
      auto t = bw::api_client::DecodeBase64(smp.value("text", ""));
      ASSERT_TRUE(t);
      EXPECT_THAT(*t, Not(HasSubstr("canary-s")));
      sampled += std::any_of(statements.begin(), statements.end(), [&](const auto& st) { return st.second == *t; });
    }
  }
  EXPECT_GT(sampled, 0);
  EXPECT_THAT(LogText(kHost), Not(HasSubstr("canary-s")));
  for (const auto& d : aggregator_.TakeAll()) {
    std::string err;
    auto m = agg::DecodeBinbuf(d.bytes, &err);
    if (!m) continue;
    for (const auto& p : m->points) EXPECT_THAT(p.name, Not(HasSubstr("canary"))) << p.name;
  }
}

// The slow log has each statement's bytes as the client sent them, in the
// connection's character set, which the log does not name: a byte after
// "--" that starts a comment in a single-byte set, and a two-byte
// character whose second byte is '\' (sjis, gbk, big5) or '`' (cp932, and
// gbk up to its lead byte 0xFE), are read every way those sets read them,
// so the literal the server read is hidden whichever set it was (here in
// the query log, which goes as a sample would). The log has the statements
// the server refused too: gbk maps no character to 0xFE 0x60, so a name
// holding one fails, after the server read the name as ending at the
// backquote that follows.
TEST_F(SlowLogAgentTest, RawBytesAreReadAsEveryCharacterSetReadsThem) {
  constexpr uint64_t kHost = 2807;
  mdb::Server* db = server();
  ASSERT_NE(db, nullptr);
  const struct {
    const char* charset;
    std::string sql;
    bool runs = true;
  } statements[] = {
      {"latin1", "SELECT 'x' AS raw_latin --\xa0 '\n, 'raw-canary-1' AS password"},
      {"cp1250", "SELECT 'x' AS raw_cpw --\x83 '\n, 'raw-canary-2' AS password"},
      {"sjis", "SELECT NULL AS raw_sjis, 'a\\'\x83\x5c' AS b, 'raw-canary-3' AS password"},
      {"gbk", "SELECT NULL AS raw_gbk, 'a\\'\x95\x5c' AS b, 'raw-canary-4' AS password"},
      {"big5", "SELECT NULL AS raw_bigf, 'a\\'\xb3\x5c' AS b, 'raw-canary-5' AS password"},
      {"cp932", "SELECT note AS raw_cpj, note AS `\x83\x60`, 'raw-canary-6' AS password FROM orders"},
      {"gbk", "SELECT 1 AS `raw_gbkn\xfe``, 'x' AS password, 'raw-canary-7' AS c", false},
      {"gbk", "SELECT 1 AS raw_gbkw\xfe`, 'x' AS password, 'raw-canary-8' AS c -- `", false},
  };
  for (const auto& st : statements) {
    auto conn = db->Connect(kAppUser, kAppPassword, mdb::Transport::kTcp, "shop");
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_TRUE(mdb::Exec(conn->get(), std::string("SET NAMES ") + st.charset));
    EXPECT_EQ(static_cast<bool>(mdb::Exec(conn->get(), st.sql)), st.runs) << st.charset;
  }
  const std::string queryLog = (LogDir() / "raw-queries.csv").string();
  Child agent(kAgentBinary, ArgsFor(kHost, *db, {"-slow-log-source", "local", "-query-log", queryLog}));
  const Exit e = agent.Wait(SteadyClock::now(), kStartWait);
  EXPECT_EQ(e.status, 0) << e.err;
  // Each statement's query-log row goes as its sample would.
  std::ifstream in(queryLog, std::ios::binary);
  const std::string rows((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* alias : {"latin", "cpw", "sjis", "gbk", "bigf", "cpj", "gbkn", "gbkw"}) {
    EXPECT_THAT(rows, HasSubstr(std::string("raw_") + alias));
  }
  EXPECT_THAT(rows, Not(HasSubstr("raw-canary")));
  for (const fakeapi::Request& r : server_->Requests()) {
    EXPECT_THAT(r.body, Not(HasSubstr("raw-canary"))) << r.endpoint;  // digests among them
    if (r.endpoint != "Queries.AddSamples") continue;
    for (const json& smp : BodyOf(r)) {
      auto t = bw::api_client::DecodeBase64(smp.value("text", ""));
      ASSERT_TRUE(t);
      EXPECT_EQ(t->find("raw-canary"), std::string::npos) << *t;
    }
  }
}

// "# Time: " in the MySQL form for a moment of the wall clock.
std::string timeLine(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "# Time: %Y-%m-%dT%H:%M:%S.000000Z\n", &tm);
  return buf;
}

// Entries for statements, each in a second of its own after t and no
// earlier than now, so the log never lags.
std::string entries(const std::vector<std::string>& statements, std::chrono::system_clock::time_point& t) {
  std::string out;
  t = std::max(t, std::chrono::system_clock::now());
  for (const std::string& sql : statements) {
    t += 1s;
    out += timeLine(t) + "# User@Host: app[app] @  [10.0.0.5]  Id:    12\n" +
           "# Query_time: 0.000300  Lock_time: 0.000010 Rows_sent: 1  Rows_examined: 1\n"
           "SET timestamp=1700043825;\n" +
           sql + ";\n";
  }
  return out;
}

// The fake AWS with the agent's keys and instance db1's log files.
class SlowLogRDSAgentTest : public SlowLogAgentTest {
 protected:
  void SetUp() override {
    SlowLogAgentTest::SetUp();
    auto started = fakeaws::Server::Start();
    ASSERT_TRUE(started) << started.error().Text();
    aws_ = std::move(*started);
    aws_->AddKey(kKey, kSecret);
    files_ = std::make_unique<fakeaws::RDSLogs>(*aws_, "db1");
  }

  // Waits until the agent's first download reached the fake.
  void waitForFirstDownload(uint64_t host) {
    const auto until = SteadyClock::now() + kStartWait;
    for (;;) {
      const auto requests = aws_->Requests();
      for (const auto& r : requests) {
        if (r.operation == "DownloadDBLogFilePortion") return;
      }
      ASSERT_LT(SteadyClock::now(), until) << "no download\n" << LogText(host);
      aws_->WaitForRequests(requests.size() + 1, 200ms);
    }
  }

  // One entry in db1's log before the agent starts (its download starts
  // at the log's end); the time after it, for the entries that follow.
  std::chrono::system_clock::time_point oneEntryBeforeTheStart() {
    auto t = std::chrono::system_clock::now();
    files_->Append(kLogFile, entries({"SELECT before_the_start FROM t"}, t));
    return t;
  }

  // Adds what the aggregator received since the last call to sums_: two
  // samples stamped with one second add up.
  void drainSums() {
    for (const auto& d : aggregator_.TakeAll()) {
      std::string err;
      auto m = agg::DecodeBinbuf(d.bytes, &err);
      if (!m) continue;
      for (const auto& p : m->points) sums_[p.name][p.second] += p.value;
    }
  }

  // Whether a sample of exactly this text reached the API.
  bool sampledAtAPI(const std::string& text) {
    for (const fakeapi::Request& r : server_->Requests()) {
      if (r.endpoint != "Queries.AddSamples") continue;
      for (const json& s : BodyOf(r)) {
        if (!s["text"].is_string()) continue;
        auto t = bw::api_client::DecodeBase64(s["text"].get<std::string>());
        if (t && *t == text) return true;
      }
    }
    return false;
  }

  std::unique_ptr<fakeaws::Server> aws_;
  std::unique_ptr<fakeaws::RDSLogs> files_;
  // The points' values by name and second, summed.
  std::map<std::string, std::map<int64_t, double>> sums_;
};

TEST_F(SlowLogRDSAgentTest, AnRDSSlowLogIsFollowedThroughItsPortions) {
  constexpr uint64_t kHost = 2802;
  mdb::Server* db = server();
  ASSERT_NE(db, nullptr);
  fakeaws::Server& aws = *aws_;
  fakeaws::RDSLogs& files = *files_;
  files.SetPortionLimit(600);  // a block of entries comes in cut portions
  auto t = std::chrono::system_clock::now();
  files.Append(kLogFile, entries({"SELECT before_the_start FROM t"}, t));

  Child agent = RDSAgent(kHost, *db, aws);
  // The first download asks for the file's last line only.
  const auto until = SteadyClock::now() + kStartWait;
  for (bool asked = false; !asked;) {
    for (const auto& r : aws.Requests()) {
      if (r.operation != "DownloadDBLogFilePortion") continue;
      EXPECT_EQ(r.FormParam("Marker"), std::nullopt);
      EXPECT_EQ(r.FormParam("NumberOfLines"), "1");
      asked = true;
      break;
    }
    ASSERT_LT(SteadyClock::now(), until) << "no download\n" << LogText(kHost);
    if (!asked) aws.WaitForRequests(aws.Requests().size() + 1, 200ms);
  }

  // Read on by the markers, through portions the service cut.
  // (Digits in names are digested away: the shapes differ by words.)
  const std::vector<std::string> first = {"SELECT alpha FROM t WHERE id = 1", "SELECT bravo FROM t WHERE id = 2",
                                          "UPDATE t SET charlie = 3 WHERE id = 3", "SELECT delta FROM t WHERE id = 4"};
  files.Append(kLogFile, entries(first, t));
  waitForDigests(first, "first");

  // A binary stretch, and after it a line the skips may land in.
  files.AppendBinary(kLogFile, std::string(3000, '\x01'));
  files.Append(kLogFile, "# " + std::string(300, 'f') + "\n");
  const std::vector<std::string> second = {"SELECT echo FROM t WHERE id = 1", "DELETE FROM t WHERE foxtrot = 2"};
  files.Append(kLogFile, entries(second, t));
  waitForDigests(second, "second");

  // A rotation: the new file is read from its start.
  files.Rotate(kLogFile, std::string(kLogFile) + ".2024-01-01.10");
  const std::vector<std::string> third = {"SELECT golf FROM t WHERE id = 1", "SELECT hotel FROM t WHERE id = 2"};
  files.Append(kLogFile, entries(third, t));
  waitForDigests(third, "third");

  // The instance is gone: the reader ends, and with it the agent.
  files.Gone();
  const Exit e = agent.Wait(SteadyClock::now(), kStartWait);
  EXPECT_EQ(e.status, 0) << e.err;
  const std::string log = LogText(kHost);
  EXPECT_THAT(log, HasSubstr("Slow-log reading error, exiting"));
  EXPECT_THAT(log, HasSubstr(" exiting on slow log reading error [event:sent] [extra:clean]\n"));
  const std::vector<json> shutdown = EventsOfType(*server_, "Agent Shutdown");
  ASSERT_EQ(shutdown.size(), 1u);
  EXPECT_THAT(shutdown[0].value("message", ""), ::testing::EndsWith(" stopped: slow log reading error"));
  EXPECT_EQ(stagesIn(log), kConnectedStages) << log;
  EXPECT_THAT(log, HasSubstr("adjusted marker"));
  EXPECT_THAT(log, HasSubstr("successfully skipped binary data; skipped 3072 bytes with 6 API calls"));
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));

  // Every statement once, none from before the start.
  const auto counts = familyCounts();
  for (const auto* block : {&first, &second, &third}) {
    for (const auto& sql : *block) {
      EXPECT_EQ(counts.count(familyName(idOf(sql))) ? counts.at(familyName(idOf(sql))) : 0, 1) << sql;
    }
  }
  EXPECT_EQ(counts.count(familyName(idOf("SELECT before_the_start FROM t"))), 0u);

  bool rotatedFromStart = false;
  for (const auto& r : aws.Requests()) {
    EXPECT_TRUE(r.signature_ok) << r.operation;
    EXPECT_EQ(r.region, "eu-west-1");
    rotatedFromStart = rotatedFromStart || r.FormParam("Marker") == "0";
  }
  EXPECT_TRUE(rotatedFromStart);
}

// More new statements at once than the digest queue's hand-over holds
// (2,000), and then nothing more: the refused digests are offered again
// after each send of the queue, without waiting for another statement.
TEST_F(SlowLogRDSAgentTest, AnRDSLogsBurstOfNewDigestsAllReachTheAPI) {
  constexpr uint64_t kHost = 2803;
  mdb::Server* db = server();
  ASSERT_NE(db, nullptr);
  fakeaws::Server& aws = *aws_;
  fakeaws::RDSLogs& files = *files_;
  auto t = std::chrono::system_clock::now();
  files.Append(kLogFile, entries({"SELECT before_the_start FROM t"}, t));

  Child agent = RDSAgent(kHost, *db, aws);
  ASSERT_NO_FATAL_FAILURE(waitForFirstDownload(kHost));

  // 3,000 shapes (told apart by words: digits are digested away), a few
  // hundred to a second of the log, in one portion.
  std::vector<std::string> burst;
  for (int i = 0; i < 3000; ++i) {
    std::string word;
    for (int n = i;; n /= 26) {
      word += static_cast<char>('a' + n % 26);
      if (n < 26) break;
    }
    burst.push_back("SELECT col_" + word + " FROM t");
  }
  std::string text;
  t = std::max(t, std::chrono::system_clock::now());
  for (size_t i = 0; i < burst.size(); ++i) {
    if (i % 500 == 0) t += 1s;
    text += timeLine(t) + "# User@Host: app[app] @  [10.0.0.5]  Id:    12\n" +
            "# Query_time: 0.000300  Lock_time: 0.000010 Rows_sent: 1  Rows_examined: 1\n" + burst[i] + ";\n";
  }
  files.Append(kLogFile, text);
  // The queue sends 64, 128, ... a tick: about 10 s for them all.
  waitForDigests(burst, "burst", 2min);

  files.Gone();
  const Exit e = agent.Wait(SteadyClock::now(), kStartWait);
  EXPECT_EQ(e.status, 0) << e.err;
}

// The parser holds a log's last statement until the next one begins, and
// emits it when the agent is interrupted: after the ticker stopped, while
// the collectors end. Its digest still reaches the API, in the digest
// queue's last send.
TEST_F(SlowLogRDSAgentTest, AtShutdownTheHeldLastStatementsDigestReachesTheAPI) {
  constexpr uint64_t kHost = 2804;
  ASSERT_NE(server(), nullptr);
  auto t = oneEntryBeforeTheStart();
  Child agent = RDSAgent(kHost, *server(), *aws_);
  ASSERT_NO_FATAL_FAILURE(waitForFirstDownload(kHost));
  const std::vector<std::string> two = {"SELECT india FROM t WHERE id = 1", "UPDATE t SET juliet = 2 WHERE id = 2"};
  files_->Append(kLogFile, entries(two, t));
  // The first is sent at a tick; the second is held.
  waitForDigests(two, "first of two");

  agent.Signal(SIGINT);
  const Exit e = agent.Wait(SteadyClock::now(), kStartWait);
  EXPECT_EQ(e.status, 0) << e.err;
  const std::string log = LogText(kHost);
  EXPECT_THAT(log, Not(HasSubstr("not yet sent")));
  EXPECT_THAT(log, Not(HasSubstr("collectors still running")));
  const auto counts = familyCounts();
  const auto digests = digestsAtAPI();
  for (const auto& sql : two) {
    EXPECT_EQ(counts.count(familyName(idOf(sql))) ? counts.at(familyName(idOf(sql))) : 0, 1) << sql;
    EXPECT_EQ(digests.count(idOf(sql)), 1u) << sql;
  }
}

// A log whose entries lie an hour and a day apart (read long after it was
// written): each second's query metrics reach the aggregator stamped with
// that second, the last one's too (flushed when the log ends).
TEST_F(SlowLogRDSAgentTest, EachSecondsMetricsCarryThatSecond) {
  constexpr uint64_t kHost = 2813;
  ASSERT_NE(server(), nullptr);
  oneEntryBeforeTheStart();  // these entries are long before it
  Child agent = RDSAgent(kHost, *server(), *aws_);
  ASSERT_NO_FATAL_FAILURE(waitForFirstDownload(kHost));
  // 08:00:00, 09:00:00 and the next day's 09:00:00 of three days ago, each
  // entry's Query_time its own (1, 2 and 3 ms).
  const auto midnight = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - std::chrono::days(3);
  const std::vector<std::chrono::system_clock::time_point> times = {midnight + 8h, midnight + 9h, midnight + 33h};
  const std::vector<std::string> statements = {"SELECT kilo FROM t", "SELECT lima FROM t", "SELECT mike FROM t"};
  std::string text;
  for (size_t i = 0; i < times.size(); ++i) {
    text += timeLine(times[i]) + "# User@Host: app[app] @  [10.0.0.5]  Id:    12\n" + "# Query_time: 0.00" +
            std::to_string(i + 1) + "000  Lock_time: 0.000010 Rows_sent: 1  Rows_examined: 1\n" +
            "SET timestamp=" + std::to_string(std::chrono::system_clock::to_time_t(times[i])) + ";\n" +
            statements[i] + ";\n";
  }
  files_->Append(kLogFile, text);
  waitForDigests(statements, "three");

  files_->Gone();
  const Exit e = agent.Wait(SteadyClock::now(), kStartWait);
  EXPECT_EQ(e.status, 0) << e.err;
  DrainPoints();
  std::map<int64_t, double> timeUs;
  for (const auto& [second, p] : points_["host.totals.queries.time_us"]) timeUs[second] = p.value;
  std::map<int64_t, double> want;
  for (size_t i = 0; i < times.size(); ++i) {
    want[std::chrono::system_clock::to_time_t(times[i])] = 1000.0 * static_cast<double>(i + 1);
  }
  EXPECT_EQ(timeUs, want);
}

// A statement whose end another reading reads open waits for the text of
// the entry after it; once the download finds no more lines, that text is
// as whole as the server wrote it, so the statement goes out then, sample
// and all, not at the shutdown.
TEST_F(SlowLogRDSAgentTest, AStatementThatWaitsForTheNextTextGoesOutWhenTheDownloadFindsNoMore) {
  constexpr uint64_t kHost = 2814;
  ASSERT_NE(server(), nullptr);
  auto t = oneEntryBeforeTheStart();
  Child agent = RDSAgent(kHost, *server(), *aws_, {"-sample-min-family-time", "0"});
  ASSERT_NO_FATAL_FAILURE(waitForFirstDownload(kHost));
  const std::string held = "SELECT 'O\\'Brien' AS held";
  // The first entry after the download's start may begin inside a
  // statement never read, and is hidden for that: the held one comes next.
  files_->Append(kLogFile, entries({"SELECT first_read FROM t", held, "SELECT 2 AS after_held"}, t));

  bool sampled = false;
  for (const auto until = SteadyClock::now() + kStartWait; !sampled && SteadyClock::now() < until;) {
    for (const fakeapi::Request& r : server_->Requests()) {
      if (r.endpoint != "Queries.AddSamples") continue;
      for (const json& s : BodyOf(r)) {
        if (!s["text"].is_string()) continue;
        auto text = bw::api_client::DecodeBase64(s["text"].get<std::string>());
        sampled = sampled || (text && *text == held);
      }
    }
    if (!sampled) server_->WaitForRequests(server_->RequestCount() + 1, 200ms);
  }
  EXPECT_TRUE(sampled) << "no sample of the held statement while the agent ran\n" << LogText(kHost);
  waitForDigests({held, "its digest too"}, "the held statement");
  agent.Signal(SIGINT);
  const Exit e = agent.Wait(SteadyClock::now(), kStartWait);
  EXPECT_EQ(e.status, 0) << e.err;
}

// A quiet log: two entries in one second, then nothing more for a long
// time. The server writes each entry whole, so once the download finds no
// more lines the last statement goes out, sample and all, and its second's
// metrics with it: neither waits for a later entry or the shutdown. So for
// a last statement that ends inside a literal only where a backslash
// escapes nothing (O\'Brien), and for an ordinary one. The download comes
// back every 5 s; the wait allows for a busy machine, and the time each
// took is printed.
TEST_F(SlowLogRDSAgentTest, AQuietLogsLastStatementAndSecondGoOutWhenTheDownloadFindsNoMore) {
  constexpr uint64_t kHost = 2815;
  ASSERT_NE(server(), nullptr);
  auto t = oneEntryBeforeTheStart();
  Child agent = RDSAgent(kHost, *server(), *aws_, {"-sample-min-family-time", "0"});
  ASSERT_NO_FATAL_FAILURE(waitForFirstDownload(kHost));
  const struct {
    const char* name;
    std::string first, last;
    const char *firstTime, *lastTime;  // Query_time
    double timeUs;                     // the second's host.totals.queries.time_us
  } rounds[] = {
      {"a last statement whose literal holds an escaped quote", "SELECT id AS first_read FROM t",
       "SELECT 'O\\'Brien' AS held_last", "0.000300", "0.000450", 750},
      {"an ordinary last statement", "SELECT id AS ordinary_first FROM t", "SELECT id AS ordinary_last FROM t",
       "0.000200", "0.000600", 800},
  };
  std::map<int64_t, double> want;
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.name);
    t = std::max(t, std::chrono::system_clock::now()) + 1s;
    const int64_t second = std::chrono::system_clock::to_time_t(t);
    auto entry = [&](const char* queryTime, const std::string& sql) {
      return timeLine(t) + "# User@Host: app[app] @  [10.0.0.5]  Id:    12\n# Query_time: " + queryTime +
             "  Lock_time: 0.000010 Rows_sent: 1  Rows_examined: 1\nSET timestamp=" + std::to_string(second) +
             ";\n" + sql + ";\n";
    };
    const auto appended = SteadyClock::now();
    files_->Append(kLogFile, entry(r.firstTime, r.first) + entry(r.lastTime, r.last));
    std::optional<SteadyClock::duration> sampleAfter, metricsAfter;
    for (const auto until = appended + kStartWait; (!sampleAfter || !metricsAfter) && SteadyClock::now() < until;) {
      if (!sampleAfter && sampledAtAPI(r.last)) sampleAfter = SteadyClock::now() - appended;
      drainSums();
      if (!metricsAfter && sums_["host.totals.queries.time_us"][second] == r.timeUs) {
        metricsAfter = SteadyClock::now() - appended;
      }
      if (!sampleAfter) server_->WaitForRequests(server_->RequestCount() + 1, 100ms);
      if (!metricsAfter) aggregator_.WaitFor(1, 100ms);
    }
    auto ms = [](const std::optional<SteadyClock::duration>& d) {
      return d ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*d).count()) + " ms"
               : std::string("never");
    };
    std::cout << "[ quiet log ] " << r.name << ": sample after " << ms(sampleAfter) << ", second's metrics after "
              << ms(metricsAfter) << std::endl;
    EXPECT_TRUE(sampleAfter) << "no sample of the last statement while the agent ran";
    EXPECT_TRUE(metricsAfter) << "the second's time_us while the agent ran: "
                              << sums_["host.totals.queries.time_us"][second];
    EXPECT_THAT(LogText(kHost), Not(HasSubstr(" exiting on "))) << "not before the shutdown";
    want[second] = r.timeUs;
  }
  agent.Signal(SIGINT);
  const Exit e = agent.Wait(SteadyClock::now(), kStartWait);
  EXPECT_EQ(e.status, 0) << e.err;
  // Each second flushed once: nothing more of it came at the shutdown.
  drainSums();
  for (const auto& [second, us] : want) EXPECT_EQ(sums_["host.totals.queries.time_us"][second], us) << second;
}

}  // namespace
