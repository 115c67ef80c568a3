// The agent's binary capturing queries from performance_schema, off-host,
// against a real MariaDB whose statement-history consumers were turned on
// with the README's statement. A test client runs statements; the agent
// must send:
//  - their per-query rates ("host.queries.q.<id>.*") to the aggregator and
//    their digests to PUT /queries, under the identifier of the server's
//    DIGEST_TEXT digested by the agent;
//  - samples with EXPLAIN plans to POST /queries/samples;
//  - for a statement whose EXPLAIN fails, its explain error once, then
//    (blacklisted for an hour) no further attempt;
//  - for the expected EXPLAIN errors (a temporary table another session
//    cannot see: 1146) and a view over a table the agent may not read
//    (the look-up keeps it from EXPLAIN; the server would refuse it with
//    1345) a sample without an explain error; for a database the agent may not use
//    (1044) the "MySQL EXPLAIN error" event, after which samples go on
//    without plans;
// and never a sample of its own statements, which do not use up the
// second's samples either; and no password in a sample or a digest,
// whatever the session's quoting, nor a number, comment or plan literal of
// a text that may carry one, nor a value assigned to a variable that holds
// a credential (wsrep_sst_auth).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api-client/records_json.h"
#include "core/digest/mysql/mysql.h"
#include "core/ident/ident.h"
#include "testing/aggregator/decode.h"
#include "testing/mariadb/server.h"
#include "tests/agent/agent_fixture.h"

namespace {

using namespace bw::tests::agent;
using ::testing::HasSubstr;
using ::testing::Not;
namespace mdb = ::bw::testing::mariadb;
namespace agg = ::bw::testing::aggregator;

constexpr char kUser[] = "bw_ps_agent";
constexpr char kPassword[] = "ps-agent-pw";
constexpr char kAppUser[] = "bw_ps_app";
constexpr char kAppPassword[] = "ps-app-pw";
// The statement the README gives to turn MariaDB's statement-history
// consumers on.
constexpr char kConsumersOn[] =
    "UPDATE performance_schema.setup_consumers SET ENABLED = 'YES' WHERE NAME LIKE 'events_statements%'";
constexpr auto kWait = 60s;

mdb::Server* server() {
  // The agent reads shop but not vault; shop.v shows vault's rows.
  static const auto s = mdb::StartPrepared(
      {},
      {{kUser, kPassword, {"PROCESS ON *.*", "SELECT ON shop.*", "SELECT ON performance_schema.*"}},
       {kAppUser, kAppPassword, {"ALL ON shop.*", "ALL ON vault.*", "CREATE USER ON *.*"}}},
      {"CREATE DATABASE shop", "CREATE DATABASE vault", "CREATE TABLE shop.orders (id INT PRIMARY KEY, note TEXT)",
       "INSERT INTO shop.orders VALUES (1, 'a'), (2, 'b')", "CREATE TABLE vault.items (id INT PRIMARY KEY)",
       "INSERT INTO vault.items VALUES (1), (2)",
       "CREATE SQL SECURITY INVOKER VIEW shop.v AS SELECT id FROM vault.items", kConsumersOn});
  return StartedOrFail(s);
}

std::string hex16(uint64_t id) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
  return buf;
}

class PerfSchemaAgentTest : public AgentFixture {
 protected:
  std::vector<std::string> ArgsFor(uint64_t host, const mdb::Server& db, std::vector<std::string> more) {
    return ArgsWithCreds(host, DBCreds(kUser, kPassword, db.Host(), db.Port()), more);
  }

  // The agent's query identifier of the statement whose server digest text
  // contains like (a LIKE pattern), from the server's own summary. The
  // server answers the client before it adds the statement to the summary,
  // so a loaded machine can ask before the row is there: asked again until
  // it is.
  uint64_t idFromServer(const mdb::Server& db, const std::string& like) {
    auto admin = db.ConnectAdmin();
    EXPECT_TRUE(admin) << admin.error().Text();
    if (!admin) return 0;
    const std::string sql =
        "SELECT DIGEST_TEXT FROM performance_schema.events_statements_summary_by_digest "
        "WHERE DIGEST_TEXT LIKE 'SELECT%' AND DIGEST_TEXT LIKE " +
        mdb::QuoteString(admin->get(), like) + " LIMIT 1";
    const auto until = SteadyClock::now() + kWait;
    for (;;) {
      auto text = mdb::QueryValue(admin->get(), sql);
      if (text && *text) return bw::core::ident::IDFromBytes(bw::core::digest::mysql::Digest(**text).Digest);
      if (SteadyClock::now() >= until) {
        ADD_FAILURE() << like << ": " << (text ? "no row" : text.error().Text());
        return 0;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // Every sample posted so far, its text decoded into "_text".
  std::vector<json> samples() const {
    std::vector<json> out;
    for (const fakeapi::Request& r : server_->Requests()) {
      if (r.endpoint != "Queries.AddSamples") continue;
      for (json s : BodyOf(r)) {
        if (s["text"].is_string()) {
          auto t = bw::api_client::DecodeBase64(s["text"].get<std::string>());
          s["_text"] = t ? *t : "";
        }
        out.push_back(std::move(s));
      }
    }
    return out;
  }
  std::vector<json> samplesOf(uint64_t id) const {
    std::vector<json> out;
    for (json& s : samples()) {
      if (s.value("query", "") == std::to_string(id)) out.push_back(std::move(s));
    }
    return out;
  }

  std::map<uint64_t, std::string> digestsAtAPI() const {
    std::map<uint64_t, std::string> out;
    for (const fakeapi::Request& r : server_->Requests()) {
      if (r.endpoint != "Queries.BulkCreate") continue;
      for (const json& q : BodyOf(r)) out[std::stoull(q.value("id", "0"))] = q.value("digest", "");
    }
    return out;
  }

  // The names of the points received so far.
  std::set<std::string> pointNames() {
    for (const auto& d : aggregator_.TakeAll()) {
      std::string err;
      auto m = agg::DecodeBinbuf(d.bytes, &err);
      if (!m) continue;
      for (const auto& p : m->points) {
        points_.insert(p.name);
        seconds_[p.name].insert(p.second);
      }
    }
    return points_;
  }
  // The seconds of the points of one name received so far.
  std::set<uint32_t> secondsOf(const std::string& name) {
    pointNames();
    return seconds_[name];
  }
  // Takes datagrams until done holds.
  void waitForPoints(const std::function<bool()>& done, std::string_view what) {
    SCOPED_TRACE(what);
    const auto until = SteadyClock::now() + kWait;
    while (!done()) {
      ASSERT_LT(SteadyClock::now(), until) << "gave up waiting";
      aggregator_.WaitFor(1, 300ms);
    }
  }

  // Runs the statement on conn again whenever the API has heard nothing new,
  // until done holds.
  void runUntil(MYSQL* conn, const std::string& sql, const std::function<bool()>& done, std::string_view what) {
    SCOPED_TRACE(what);
    const auto until = SteadyClock::now() + kWait;
    while (!done()) {
      ASSERT_LT(SteadyClock::now(), until) << "gave up waiting";
      mdb::Exec(conn, sql);  // some fail on purpose
      server_->WaitForRequests(server_->RequestCount() + 1, 300ms);
    }
  }

  // The agent as host, sampling each statement shape once a second at
  // most (so a repeated statement comes back as a sample of its own), and an
  // application connection to shop (app_).
  std::unique_ptr<Child> startAgent(uint64_t host, mdb::Server& db, std::vector<std::string> more = {}) {
    auto app = db.Connect(kAppUser, kAppPassword, mdb::Transport::kTcp, "shop");
    EXPECT_TRUE(app) << app.error().Text();
    if (!app) return nullptr;
    app_ = std::move(*app);
    std::vector<std::string> args = {"-enable-perf-schema", "-sample-interval", "1"};
    args.insert(args.end(), more.begin(), more.end());
    auto agent = std::make_unique<Child>(kAgentBinary, ArgsFor(host, db, args));
    WaitForStartup();
    return agent;
  }

  std::set<std::string> points_;
  std::map<std::string, std::set<uint32_t>> seconds_;
  mdb::Connection app_;
};

TEST_F(PerfSchemaAgentTest, MetricsDigestsSamplesAndExplains) {
  constexpr uint64_t kHost = 2701;
  mdb::Server* db = server();
  ASSERT_NE(db, nullptr);
  auto agent = startAgent(kHost, *db);
  ASSERT_TRUE(agent);
  MYSQL* conn = app_.get();

  // Metrics, digest and an explained sample of an ordinary statement.
  const std::string select = "SELECT note FROM orders WHERE id = 1";
  ASSERT_TRUE(mdb::Exec(conn, select));
  const uint64_t orders = idFromServer(*db, "%`orders`%");
  ASSERT_NE(orders, 0u);
  const std::string tput = "host.queries.q." + hex16(orders) + ".tput";
  ASSERT_NO_FATAL_FAILURE(runUntil(
      conn, select, [&] { return pointNames().count(tput) != 0 && !samplesOf(orders).empty(); }, "orders"));
  EXPECT_EQ(pointNames().count("host.queries.q." + hex16(orders) + ".time_us"), 1u);
  EXPECT_EQ(pointNames().count("host.dbs.shop.tput"), 1u);
  EXPECT_EQ(pointNames().count("host.verbs.select.tput"), 1u);
  EXPECT_EQ(pointNames().count("agents.bw_mysql_metrics.samples.row_count"), 1u);
  const auto digests = digestsAtAPI();
  ASSERT_EQ(digests.count(orders), 1u);
  EXPECT_THAT(digests.at(orders), HasSubstr("orders"));
  {
    const json s = samplesOf(orders).front();
    EXPECT_EQ(s.value("db", ""), "shop");
    EXPECT_EQ(s.value("_text", ""), select);
    EXPECT_EQ(s.value("user", ""), kAppUser);
    const std::string plan = s.value("plan", "");
    EXPECT_THAT(plan, HasSubstr("\"ExplainType\":\"mysql/json/1\""));
    EXPECT_THAT(plan, HasSubstr("\"table_name\":\"orders\""));
    EXPECT_FALSE(s.contains("explainError")) << s.dump();
  }

  // A temporary table the EXPLAIN connection cannot see (1146): expected,
  // no explain error.
  ASSERT_TRUE(mdb::Exec(conn, "CREATE TEMPORARY TABLE scratch (id INT PRIMARY KEY)"));
  const std::string scratch = "SELECT id FROM scratch WHERE id = 1";
  ASSERT_TRUE(mdb::Exec(conn, scratch));
  const uint64_t scratchID = idFromServer(*db, "%`scratch`%");
  ASSERT_NE(scratchID, 0u);
  ASSERT_NO_FATAL_FAILURE(runUntil(conn, scratch, [&] { return !samplesOf(scratchID).empty(); }, "temporary table"));
  EXPECT_FALSE(samplesOf(scratchID).front().contains("explainError")) << samplesOf(scratchID).front().dump();
  EXPECT_FALSE(samplesOf(scratchID).front().contains("plan"));

  // A view over a table the agent may not read: the look-up keeps it from
  // EXPLAIN (the server would refuse it with 1345), so no error either.
  const std::string view = "SELECT id FROM v WHERE id = 1";
  ASSERT_TRUE(mdb::Exec(conn, view));
  const uint64_t viewID = idFromServer(*db, "%`v`%");
  ASSERT_NE(viewID, 0u);
  ASSERT_NO_FATAL_FAILURE(runUntil(conn, view, [&] { return !samplesOf(viewID).empty(); }, "view"));
  EXPECT_FALSE(samplesOf(viewID).front().contains("explainError")) << samplesOf(viewID).front().dump();

  // A table the agent may not read (1142): the explain error once, then the
  // statement is blacklisted and its next sample goes on untried.
  const std::string hidden = "SELECT id FROM vault.items WHERE id = 1";
  ASSERT_TRUE(mdb::Exec(conn, hidden));
  const uint64_t hiddenID = idFromServer(*db, "%`vault`%");
  ASSERT_NE(hiddenID, 0u);
  ASSERT_NO_FATAL_FAILURE(runUntil(conn, hidden, [&] { return samplesOf(hiddenID).size() >= 2; }, "blacklist"));
  {
    const auto got = samplesOf(hiddenID);
    ASSERT_TRUE(got[0].contains("explainError")) << got[0].dump();
    EXPECT_EQ(got[0]["explainError"].value("code", 0), 1142);
    EXPECT_EQ(got[0]["explainError"].value("codeStr", ""), "1142");
    EXPECT_FALSE(got[1].contains("explainError")) << got[1].dump();
    EXPECT_FALSE(got[1].contains("plan"));
  }

  // A database the agent may not use (1044): EXPLAINs end with one event;
  // samples go on without plans.
  auto vaultApp = db->Connect(kAppUser, kAppPassword, mdb::Transport::kTcp, "vault");
  ASSERT_TRUE(vaultApp) << vaultApp.error().Text();
  const std::string inVault = "SELECT id FROM items WHERE id = 2";
  ASSERT_TRUE(mdb::Exec(vaultApp->get(), inVault));
  ASSERT_NO_FATAL_FAILURE(runUntil(
      vaultApp->get(), inVault, [&] { return !EventsOfType(*server_, "MySQL EXPLAIN error").empty(); }, "1044"));
  const auto events = EventsOfType(*server_, "MySQL EXPLAIN error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value("level", ""), "warn");
  EXPECT_THAT(events[0].value("message", ""),
              HasSubstr("Cannot EXPLAIN Query Samples, EXPLAINS will be disabled. ERROR: 1044 - Access denied"));
  const auto explainFeature = [&] {
    const auto f = publishedFeature(*server_, "Explain Query Samples");
    return !f.empty() && f.back().value("state", "") == "SetupRequired";
  };
  const auto published = SteadyClock::now() + kWait;
  while (!explainFeature() && SteadyClock::now() < published) {
    server_->WaitForRequests(server_->RequestCount() + 1, 500ms);
  }
  ASSERT_TRUE(explainFeature());
  EXPECT_EQ(publishedFeature(*server_, "Explain Query Samples").back().value("severity", ""), "warn");
  EXPECT_EQ(publishedFeature(*server_, "Query Metrics").back().value("state", ""), "Ok");
  EXPECT_EQ(publishedFeature(*server_, "Query Samples").back().value("state", ""), "Ok");
  const size_t before = samplesOf(orders).size();
  ASSERT_NO_FATAL_FAILURE(runUntil(conn, select, [&] { return samplesOf(orders).size() > before; }, "after 1044"));
  EXPECT_FALSE(samplesOf(orders).back().contains("plan")) << samplesOf(orders).back().dump();

  // The agent's own statements are never sampled.
  for (const json& s : samples()) EXPECT_THAT(s.value("_text", ""), Not(HasSubstr("bwopts"))) << s.dump();

  agent->Signal(SIGINT);
  const Exit e = agent->Wait();
  EXPECT_EQ(e.status, 0) << e.err;
  const std::string log = LogText(kHost);
  EXPECT_EQ(stagesIn(log), kConnectedStages) << log;
  EXPECT_THAT(log, HasSubstr("using PERFORMANCE_SCHEMA for query metrics; psSleepTime=5m0s"));
  EXPECT_THAT(log, HasSubstr("IdProvider warmup:"));
  EXPECT_THAT(log, HasSubstr("Explain DB connection received, will begin running explains for samples."));
  EXPECT_THAT(log, HasSubstr("Rejected by blacklist shop / " + std::to_string(hiddenID)));
  EXPECT_THAT(log, Not(HasSubstr(kPassword)));
  EXPECT_THAT(log, Not(HasSubstr("PS metrics query failed")));
  EXPECT_THAT(log, Not(HasSubstr("PS samples query failed")));
}

// With one connection in its pool (-max-db-conns 1) every task takes turns
// on it: the digest poll, whose rows wait while the identity provider reads
// a new DIGEST's text, and the samples poll, which reads statement texts
// for its rows, go on sending rates and samples of statements new after the
// start, beside the other collectors' metrics; the shutdown passes every
// stage.
TEST_F(PerfSchemaAgentTest, OneConnectionServesEveryTask) {
  constexpr uint64_t kHost = 2703;
  mdb::Server* db = server();
  ASSERT_NE(db, nullptr);
  auto agent = startAgent(kHost, *db, {"-max-db-conns", "1"});
  ASSERT_TRUE(agent);
  MYSQL* conn = app_.get();
  // Statements of shapes no other case runs, sent once the warm-up has read
  // the summary: their DIGESTs are new to the provider.
  ASSERT_NO_FATAL_FAILURE(WaitForLog(kHost, "IdProvider warmup:"));
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"SELECT SUM(id) FROM orders WHERE note IS NOT NULL", "SELECT SUM%`orders`%"},
      {"SELECT AVG(id) FROM orders WHERE note <> 'z'", "SELECT AVG%`orders`%"}};
  uint32_t lastRate = 0;
  for (const auto& [sql, like] : shapes) {
    ASSERT_TRUE(mdb::Exec(conn, sql));
    const uint64_t id = idFromServer(*db, like);
    ASSERT_NE(id, 0u) << like;
    const std::string tput = "host.queries.q." + hex16(id) + ".tput";
    ASSERT_NO_FATAL_FAILURE(runUntil(
        conn, sql, [&] { return !secondsOf(tput).empty() && !samplesOf(id).empty(); }, sql));
    lastRate = std::max(lastRate, *secondsOf(tput).rbegin());
  }
  ASSERT_NO_FATAL_FAILURE(waitForPoints(
      [&] {
        const auto s = secondsOf("mysql.status.uptime");
        return !s.empty() && *s.rbegin() > lastRate;
      },
      "the status task after the rates"));

  agent->Signal(SIGINT);
  const Exit e = agent->Wait();
  EXPECT_EQ(e.status, 0) << e.err;
  const std::string log = LogText(kHost);
  EXPECT_EQ(stagesIn(log), kConnectedStages) << log;
  EXPECT_THAT(log, Not(HasSubstr("PS metrics query failed")));
  EXPECT_THAT(log, Not(HasSubstr("PS samples query failed")));
}

// Five statements carrying the agent's comment tag (as its own EXPLAINs
// do), then an application SELECT in the same second: the tagged ones are
// dropped at the end of the chain, and the SELECT still gets one of the
// second's five samples.
TEST_F(PerfSchemaAgentTest, OwnStatementsLeaveTheSecondsSamplesToTheApplication) {
  constexpr uint64_t kHost = 2702;
  constexpr char kTag[] = "/*bwopts=sampleexplain*/ ";
  mdb::Server* db = server();
  ASSERT_NE(db, nullptr);
  auto agent = startAgent(kHost, *db);
  ASSERT_TRUE(agent);
  MYSQL* conn = app_.get();

  // Five families of tagged statements (each with a LIKE pattern of its
  // digest text) and the application's.
  const std::vector<std::pair<std::string, std::string>> own = {
      {"SELECT id FROM orders WHERE id = 1", "SELECT ID FROM `orders`%"},
      {"SELECT id, note FROM orders WHERE id = 1", "SELECT ID , `note` FROM `orders`%"},
      {"SELECT COUNT(*) FROM orders", "SELECT COUNT%`orders`%"},
      {"SELECT MAX(id) FROM orders", "SELECT MAX%`orders`%"},
      {"SELECT MIN(id) FROM orders", "SELECT MIN%`orders`%"}};
  const std::string select = "SELECT note FROM orders WHERE id = 2";

  // Only families the digest metrics have seen are sampled: all six run
  // until the rate of each has reached the aggregator.
  const auto runAll = [&] {
    for (const auto& [sql, like] : own) ASSERT_TRUE(mdb::Exec(conn, kTag + sql));
    ASSERT_TRUE(mdb::Exec(conn, "SELECT note FROM orders WHERE id = 1"));
  };
  ASSERT_NO_FATAL_FAILURE(runAll());
  std::vector<std::string> rates;
  for (const auto& [sql, like] : own) {
    const uint64_t id = idFromServer(*db, like);
    ASSERT_NE(id, 0u) << like;
    rates.push_back("host.queries.q." + hex16(id) + ".tput");
  }
  const uint64_t orders = idFromServer(*db, "SELECT `note` FROM `orders`%");
  ASSERT_NE(orders, 0u);
  rates.push_back("host.queries.q." + hex16(orders) + ".tput");
  const auto allTracked = [&] {
    for (const std::string& r : rates) {
      if (secondsOf(r).empty()) return false;
    }
    return true;
  };
  const auto until = SteadyClock::now() + kWait;
  while (!allTracked()) {
    ASSERT_LT(SteadyClock::now(), until) << "rates";
    ASSERT_NO_FATAL_FAILURE(runAll());
    aggregator_.WaitFor(1, 300ms);
  }
  // A statement that ended before second s is read by the samples poll of
  // second s at the latest. Once a poll of a later second is over, the next
  // statements fall into a second of their own.
  const auto lastRun = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  ASSERT_NO_FATAL_FAILURE(waitForPoints(
      [&] {
        const auto s = secondsOf("agents.bw_mysql_metrics.samples.row_count");
        return !s.empty() && *s.rbegin() > lastRun + 1;
      },
      "a later samples poll"));

  for (const auto& [sql, like] : own) ASSERT_TRUE(mdb::Exec(conn, kTag + sql));
  ASSERT_TRUE(mdb::Exec(conn, select));
  const auto sampled = [&] {
    for (const json& s : samplesOf(orders)) {
      if (s.value("_text", "") == select) return true;
    }
    return false;
  };
  const auto sampledBy = SteadyClock::now() + kWait;
  while (!sampled() && SteadyClock::now() < sampledBy) server_->WaitForRequests(server_->RequestCount() + 1, 300ms);
  EXPECT_TRUE(sampled()) << "the application's SELECT after five of the agent's own statements";
  for (const json& s : samples()) EXPECT_THAT(s.value("_text", ""), Not(HasSubstr("bwopts"))) << s.dump();

  agent->Signal(SIGINT);
  const Exit e = agent->Wait();
  EXPECT_EQ(e.status, 0) << e.err;
}

// Under the session's NO_BACKSLASH_ESCAPES 'x\' is a whole literal and the
// password after it one of its own; the agent cannot know the session's
// mode. Neither the samples' texts, nor their EXPLAIN errors (the EXPLAIN
// connection reads the same SELECT with backslash escapes, where it does
// not parse, and the server's message quotes it), nor their plans carry the
// passwords; nor does any digest the agent makes of a raw text (here the
// processlist's, of a statement that runs long enough for a pass to see
// it), nor anything else the API receives.
TEST_F(PerfSchemaAgentTest, NoPasswordLeavesTheHostWhateverTheSessionsQuoting) {
  constexpr uint64_t kHost = 2703;
  mdb::Server* db = server();
  ASSERT_NE(db, nullptr);
  auto agent = startAgent(kHost, *db);
  ASSERT_TRUE(agent);
  MYSQL* conn = app_.get();
  ASSERT_TRUE(mdb::Exec(conn, "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"));

  const std::string create =
      "CREATE OR REPLACE USER bw_ps_nbe_a IDENTIFIED BY 'x\\', bw_ps_nbe_b IDENTIFIED BY 'pw-in-create'";
  const std::string select = "SELECT id AS password FROM orders WHERE note = 'x\\' OR note = 'pw-in-select'";
  // The text of the first sample whose text starts with prefix; none yet:
  // empty.
  const auto sampled = [&](std::string_view prefix) {
    for (const json& s : samples()) {
      const std::string text = s.value("_text", "");
      if (text.starts_with(prefix)) return text;
    }
    return std::string();
  };
  ASSERT_NO_FATAL_FAILURE(
      runUntil(conn, create, [&] { return !sampled("CREATE OR REPLACE USER").empty(); }, "CREATE USER"));
  ASSERT_NO_FATAL_FAILURE(runUntil(conn, select, [&] { return !sampled("SELECT id AS").empty(); }, "SELECT"));
  // The plan quotes the literal in its condition.
  const std::string planned = "SELECT note AS password FROM orders WHERE note = 'pw-in-plan'";
  const auto plan = [&] {
    for (const json& s : samples()) {
      if (s.value("_text", "").starts_with("SELECT note AS") && s.contains("plan")) return s.value("plan", "");
    }
    return std::string();
  };
  ASSERT_NO_FATAL_FAILURE(runUntil(conn, planned, [&] { return !plan().empty(); }, "explained SELECT"));
  EXPECT_EQ(sampled("CREATE OR REPLACE USER"), "CREATE OR REPLACE USER bw_ps_nbe_a IDENTIFIED BY '<secret>'");
  EXPECT_EQ(sampled("SELECT id AS"), "SELECT id AS password FROM orders WHERE note = '<secret>'");
  EXPECT_EQ(sampled("SELECT note AS"), "SELECT note AS password FROM orders WHERE note = '<secret>'");
  EXPECT_THAT(plan(), HasSubstr("'<secret>'"));
  for (const json& s : samples()) EXPECT_THAT(s.dump(), Not(HasSubstr("pw-in-"))) << s.dump();

  // Read with backslash escapes, the password falls outside the literals.
  const std::string sleeping = "SELECT SLEEP(2) AS password, 'x\\' AS a, 'pw-in-sleep' AS b";
  constexpr std::string_view kSleepDigest = "select sleep(?) as password, ?";
  const auto digested = [&] {
    for (const auto& [id, digest] : digestsAtAPI()) {
      if (digest.starts_with(kSleepDigest)) return digest;
    }
    return std::string();
  };
  ASSERT_NO_FATAL_FAILURE(runUntil(conn, sleeping, [&] { return !digested().empty(); }, "processlist digest"));
  EXPECT_EQ(digested(), kSleepDigest);
  for (const fakeapi::Request& r : server_->Requests()) {
    EXPECT_THAT(r.body, Not(HasSubstr("pw-in-"))) << r.endpoint << " " << r.body;
  }

  agent->Signal(SIGINT);
  const Exit e = agent->Wait();
  EXPECT_EQ(e.status, 0) << e.err;
}


// In a text that may carry a secret, numbers and comment bodies are hidden
// as its literals are, and the plan loses every literal the server prints
// into its conditions (a hex or decimal number unquoted) while its own
// figures stay: no canary leaves, in a text, a plan or anything else.
TEST_F(PerfSchemaAgentTest, NumbersCommentsAndPlanLiteralsOfAFlaggedTextStayHome) {
  constexpr uint64_t kHost = 2704;
  mdb::Server* db = server();
  ASSERT_NE(db, nullptr);
  auto agent = startAgent(kHost, *db);
  ASSERT_TRUE(agent);
  MYSQL* conn = app_.get();
  ASSERT_TRUE(mdb::Exec(conn, "CREATE TABLE IF NOT EXISTS users (id INT PRIMARY KEY, password VARBINARY(16), "
                              "pin_pwd INT, note TEXT)"));
  ASSERT_TRUE(mdb::Exec(conn, "INSERT IGNORE INTO users VALUES (1, 0x01, 1, 'a'), (2, 0x02, 2, 'b'), (3, 0x03, 3, 'c')"));

  struct Statement {
    std::string sql;
    std::string prefix;  // of its sample's text
    std::string want;    // the sample's text
    bool planned;        // wait for a sample with a plan
  } statements[] = {
      {"UPDATE users SET pin_pwd = 77310042 WHERE id = 1", "UPDATE users SET pin_pwd",
       "UPDATE users SET pin_pwd = '<secret>' WHERE id = '<secret>'", false},
      {"SELECT id FROM users WHERE password = 0x5a71c0de", "SELECT id FROM users WHERE password",
       "SELECT id FROM users WHERE password = '<secret>'", true},
      {"SELECT note FROM users WHERE pin_pwd = 66120457", "SELECT note FROM users WHERE pin_pwd",
       "SELECT note FROM users WHERE pin_pwd = '<secret>'", true},
      {"SELECT note, id FROM users /* password: cmt-canary-block */ WHERE id = 2", "SELECT note, id FROM users",
       "SELECT note, id FROM users /* '<secret>' */ WHERE id = '<secret>'", false},
      {"SELECT id, note FROM users -- pwd cmt-canary-dash\nWHERE id = 3", "SELECT id, note FROM users",
       "SELECT id, note FROM users -- '<secret>'\nWHERE id = '<secret>'", false},
      {"SELECT COUNT(*) FROM users # pwd cmt-canary-hash", "SELECT COUNT(*) FROM users",
       "SELECT COUNT(*) FROM users # '<secret>'", false},
  };
  const char* canaries[] = {"77310042", "5a71c0de", "5A71C0DE", "66120457", "cmt-canary"};

  // The first sample whose text starts with prefix (and that has a plan,
  // when planned): its text and plan; none yet: empty texts.
  const auto sampled = [&](const Statement& st) -> std::pair<std::string, std::string> {
    for (const json& s : samples()) {
      const std::string text = s.value("_text", "");
      if (!text.starts_with(st.prefix) || (st.planned && !s.contains("plan"))) continue;
      return {text, s.value("plan", "")};
    }
    return {};
  };
  for (const Statement& st : statements) {
    ASSERT_NO_FATAL_FAILURE(runUntil(conn, st.sql, [&] { return !sampled(st).first.empty(); }, st.sql));
  }
  for (const Statement& st : statements) {
    const auto [text, plan] = sampled(st);
    EXPECT_EQ(text, st.want);
    if (!st.planned) continue;
    EXPECT_THAT(plan, HasSubstr("\"attached_condition\":\"users.")) << plan;
    EXPECT_THAT(plan, HasSubstr("'<secret>'")) << plan;
    EXPECT_THAT(plan, HasSubstr("\"table_name\":\"users\"")) << plan;
  }
  for (const json& s : samples()) {
    for (const char* canary : canaries) EXPECT_THAT(s.dump(), Not(HasSubstr(canary))) << s.dump();
  }
  for (const fakeapi::Request& r : server_->Requests()) {
    for (const char* canary : canaries) EXPECT_THAT(r.body, Not(HasSubstr(canary))) << r.endpoint << " " << r.body;
  }

  agent->Signal(SIGINT);
  const Exit e = agent->Wait();
  EXPECT_EQ(e.status, 0) << e.err;
  for (const char* canary : canaries) EXPECT_THAT(e.err, Not(HasSubstr(canary)));
}

// Galera's wsrep_sst_auth holds "user:password" (the server shows it as
// ********), and no word of the statement that sets it says so: its value
// leaves in no sample, nor does one assigned to a user's variable so
// named, whatever the spelling.
TEST_F(PerfSchemaAgentTest, ACredentialVariablesValueStaysHome) {
  constexpr uint64_t kHost = 2707;
  mdb::Server* db = server();
  ASSERT_NE(db, nullptr);
  auto agent = startAgent(kHost, *db);
  ASSERT_TRUE(agent);
  auto admin = db->ConnectAdmin();
  ASSERT_TRUE(admin) << admin.error().Text();
  struct Statement {
    MYSQL* conn;
    std::string sql;
    std::string prefix;  // of its sample's text
    std::string want;    // its sample's text
  } statements[] = {
      {admin->get(), "SET GLOBAL wsrep_sst_auth='sst:ps-canary-1'", "SET GLOBAL",
       "SET GLOBAL wsrep_sst_auth='<secret>'"},
      {admin->get(), "SET /* ops */ @@global.`wsrep_sst_auth` := 'sst:ps-canary-2'", "SET /*",
       "SET /* '<secret>' */ @@global.`wsrep_sst_auth` := '<secret>'"},
      {app_.get(), "SET @sstAuth = 'ps-canary-3'", "SET @sstAuth", "SET @sstAuth = '<secret>'"},
  };
  // The text of the first sample whose text starts with the statement's
  // prefix; none yet: empty.
  const auto sampled = [&](const Statement& st) {
    for (const json& s : samples()) {
      const std::string text = s.value("_text", "");
      if (text.starts_with(st.prefix)) return text;
    }
    return std::string();
  };
  for (const Statement& st : statements) {
    ASSERT_NO_FATAL_FAILURE(runUntil(st.conn, st.sql, [&] { return !sampled(st).empty(); }, st.sql));
  }
  for (const Statement& st : statements) EXPECT_EQ(sampled(st), st.want);
  for (const fakeapi::Request& r : server_->Requests()) {
    EXPECT_THAT(r.body, Not(HasSubstr("ps-canary"))) << r.endpoint << " " << r.body;
  }
  EXPECT_TRUE(mdb::Exec(admin->get(), "SET GLOBAL wsrep_sst_auth = DEFAULT"));

  agent->Signal(SIGINT);
  const Exit e = agent->Wait();
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_THAT(e.err, Not(HasSubstr("ps-canary")));
}

// performance_schema keeps the first performance_schema_max_sql_text_length
// bytes of a text (1,024 here) and ends what it cut with "...": the word
// past the cut never reaches the agent, which hides the literals of every
// text so cut. A text the server kept whole keeps its literals.
TEST_F(PerfSchemaAgentTest, ATextTheServerCutIsHiddenAsASecretsText) {
  constexpr uint64_t kHost = 2705;
  mdb::Server* db = server();
  ASSERT_NE(db, nullptr);
  auto agent = startAgent(kHost, *db);
  ASSERT_TRUE(agent);
  MYSQL* conn = app_.get();
  const std::string cut = "SELECT 'ps-cut-canary' AS a, 7700456 AS n, '" + std::string(1150, 'b') + "' AS b, 'x' AS password";
  const std::string whole = "SELECT 'ps-whole-kept' AS a, 8 AS n, '" + std::string(900, 'b') + "' AS b";
  const auto sampled = [&](std::string_view prefix) {
    for (const json& s : samples()) {
      if (s.value("_text", "").starts_with(prefix)) return s;
    }
    return json();
  };
  ASSERT_NO_FATAL_FAILURE(runUntil(conn, cut, [&] { return !sampled("SELECT '<secret>' AS a").is_null(); }, "cut"));
  ASSERT_NO_FATAL_FAILURE(runUntil(conn, whole, [&] { return !sampled("SELECT 'ps-whole-kept'").is_null(); }, "whole"));
  const json c = sampled("SELECT '<secret>' AS a");
  EXPECT_EQ(c.value("_text", ""), "SELECT '<secret>' AS a, '<secret>' AS n, '<secret>'");
  EXPECT_TRUE(c.value("truncated", false)) << c.dump();
  EXPECT_EQ(sampled("SELECT 'ps-whole-kept'").value("_text", ""), whole);
  for (const fakeapi::Request& r : server_->Requests()) {
    EXPECT_THAT(r.body, Not(HasSubstr("ps-cut-canary"))) << r.endpoint;
    EXPECT_THAT(r.body, Not(HasSubstr("7700456"))) << r.endpoint;
  }

  agent->Signal(SIGINT);
  const Exit e = agent->Wait();
  EXPECT_EQ(e.status, 0) << e.err;
}

// performance_schema shows a statement's text in UTF-8, each byte it
// cannot convert as '?': what the server read as a comment start ("--"
// before latin1's 0xA0) or as a two-byte character ending in '\' (sjis,
// gbk, big5) or '`' (cp932) reaches the agent as "--?", "?\" or "?`".
// The agent reads each such '?' both ways, so the literal the server read
// after it is hidden whichever it was.
TEST_F(PerfSchemaAgentTest, BytesShownAsAQuestionMarkAreReadEveryWayTheServerMayHaveReadThem) {
  constexpr uint64_t kHost = 2706;
  mdb::Server* db = server();
  ASSERT_NE(db, nullptr);
  auto agent = startAgent(kHost, *db);
  ASSERT_TRUE(agent);
  struct Statement {
    const char* charset;
    std::string sql;
    std::string prefix;  // of its sample's text
  } statements[] = {
      {"latin1", "SELECT 'x' AS a --\xa0 '\n, 'cs-canary-1' AS password", "SELECT '<secret>' AS a --"},
      {"sjis", "SELECT NULL AS z, 'a\\'\x83\x5c' AS b, 'cs-canary-2' AS password", "SELECT NULL AS z, '<secret>'"},
      {"gbk", "SELECT NULL AS y, 'a\\'\x95\x5c' AS b, 'cs-canary-3' AS password", "SELECT NULL AS y, '<secret>'"},
      {"big5", "SELECT NULL AS x, 'a\\'\xb3\x5c' AS b, 'cs-canary-4' AS password", "SELECT NULL AS x, '<secret>'"},
      {"cp932", "SELECT note AS `\x83\x60`, 'cs-canary-5' AS password FROM orders", "SELECT note AS `?`"},
  };
  const auto sampled = [&](std::string_view prefix) {
    for (const json& s : samples()) {
      const std::string text = s.value("_text", "");
      if (text.starts_with(prefix)) return text;
    }
    return std::string();
  };
  for (const Statement& st : statements) {
    SCOPED_TRACE(st.charset);
    auto conn = db->Connect(kAppUser, kAppPassword, mdb::Transport::kTcp, "shop");
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_TRUE(mdb::Exec(conn->get(), std::string("SET NAMES ") + st.charset));
    ASSERT_NO_FATAL_FAILURE(runUntil(conn->get(), st.sql, [&] { return !sampled(st.prefix).empty(); }, st.sql));
  }
  for (const json& s : samples()) EXPECT_THAT(s.value("_text", ""), Not(HasSubstr("cs-canary"))) << s.dump();
  for (const fakeapi::Request& r : server_->Requests()) {
    EXPECT_THAT(r.body, Not(HasSubstr("cs-canary"))) << r.endpoint << " " << r.body;
  }

  agent->Signal(SIGINT);
  const Exit e = agent->Wait();
  EXPECT_EQ(e.status, 0) << e.err;
}

}  // namespace
