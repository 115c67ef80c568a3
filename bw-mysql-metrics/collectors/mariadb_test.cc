// The variable checkers and the status, InnoDB metrics and variables
// collectors against real MariaDB servers: the shared throwaway server, and
// a primary with its replica for the replication cases; a statement in
// progress ends with its task's stop; the processlist task ends with the
// ticker.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "bw-mysql-metrics/collectors/innodb_metrics.h"
#include "bw-mysql-metrics/collectors/innodb_status.h"
#include "bw-mysql-metrics/collectors/processlist.h"
#include "bw-mysql-metrics/collectors/replication_checks.h"
#include "bw-mysql-metrics/collectors/status.h"
#include "bw-mysql-metrics/collectors/test_rig.h"
#include "bw-mysql-metrics/collectors/variables.h"
#include "bw-mysql-metrics/status/checkers.h"
#include "bw-mysql-metrics/status/detectors/replica_errors.h"
#include "chan/task.h"
#include "log/logtest/logtest.h"
#include "sqldb/errors.h"
#include "testing/mariadb/server.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

namespace mdb = ::bw::testing::mariadb;
using testkit::Ticking;
using namespace std::chrono_literals;

constexpr uint64_t kHost = 4242;
constexpr char kPrefix[] = "/*bwopts=sampleexplain*/ ";
constexpr char kPassword[] = "mon-pw";

std::shared_ptr<sqldb::DB> openTCP(const mdb::Server& s, const std::string& user) {
  sqldb::Config c;
  c.host = s.Host();
  c.port = static_cast<unsigned>(s.Port());
  c.user = user;
  c.password = kPassword;
  auto db = sqldb::DB::Open(c);
  if (!db) return nullptr;
  (*db)->SetMaxOpenConns(4);
  (*db)->SetMaxIdleConns(4);
  return std::move(*db);
}

std::string statusValue(MYSQL* conn, const std::string& name) {
  auto v = mdb::QueryValue(conn, "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = " +
                                     mdb::QuoteString(conn, name));
  return v && *v ? **v : "";
}

// The agent's environment over db, with the checkers start-up builds.
struct Agent {
  Agent(std::shared_ptr<sqldb::DB> db, bool perfSchema) {
    env.opts = &opts;
    env.fw = &framework.fw;
    env.hostID = kHost;
    env.queryCommentPrefix = kPrefix;
    env.db = std::move(db);
    env.probes.perfSchemaAvailable = perfSchema;
    chan::Signal never;
    BuildCollectorState(env, never);
  }
  AgentOptions opts;
  testkit::DefaultFramework framework;
  AgentEnv env;
};

// c's task over env with the clock clk, on ticks the test hands in; args
// follow the context in C's constructor.
template <class C, class... A>
void startOn(const clock::Clock& clk, Ticking& t, AgentEnv& env, const std::string& name, A... args) {
  t.task = chan::Go(name, [&clk, &env, &t, name, args...](const chan::Signal& stop) {
    Context ctx(env, name, clk, stop);
    C c(ctx, args...);
    RunPeriodic(c, ctx, t.ticks);
  });
}

// The same on the real clock.
template <class C, class... A>
void start(Ticking& t, AgentEnv& env, const std::string& name, A... args) {
  startOn<C>(clock::Real(), t, env, name, args...);
}

clock::TimePoint unixTime(double seconds) {
  return clock::TimePoint(
      std::chrono::duration_cast<clock::TimePoint::duration>(std::chrono::duration<double>(seconds)));
}

class StatusMariaDBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = mdb::Shared();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    ASSERT_TRUE(server_->CreateUser("mon", kPassword, {"PROCESS, SELECT ON *.*"}));
  }
  void SetUp() override {
    db_ = openTCP(*server_, "mon");
    ASSERT_TRUE(db_);
    auto admin = server_->ConnectAdmin();
    ASSERT_TRUE(admin) << admin.error().Text();
    admin_ = std::move(*admin);
  }
  status::CheckerEnv env() {
    status::CheckerEnv e;
    e.db = db_.get();
    e.clock = &clock::Real();
    e.commentPrefix = kPrefix;
    e.hostID = kHost;
    e.events = &events_;
    return e;
  }

  static mdb::Server* server_;
  std::shared_ptr<sqldb::DB> db_;
  mdb::Connection admin_;
  chan::Signal never_;
  eventreporter::EventQueue events_{40};
};
mdb::Server* StatusMariaDBTest::server_ = nullptr;

TEST_F(StatusMariaDBTest, StatusPointsAgreeWithTheServerAndFirstReadIsAllChanges) {
  status::SlaveStatus replica(env(), 15);
  status::MySQLStatus status(env(), &replica);
  core::telemetry::Sample sample;
  auto r = status.Update(never_, core::ts::Ts(1000), &sample, false);
  ASSERT_TRUE(r) << r.error().Text();
  const double questions = std::stod(statusValue(admin_.get(), "QUESTIONS"));
  const double uptime = std::stod(statusValue(admin_.get(), "UPTIME"));

  EXPECT_TRUE(r->read);
  const status::detectors::VariableChange* up = r->changes.Find("Uptime");
  ASSERT_NE(up, nullptr);
  EXPECT_TRUE(up->Previous.empty());
  EXPECT_EQ(up->PreviousTs, core::ts::Ts(0));

  auto q = sample.Get("mysql.status.questions");
  EXPECT_EQ(q.Type, 'd');
  EXPECT_LE(q.Value, questions);
  EXPECT_GE(q.Value, questions - 5);
  auto u = sample.Get("mysql.status.uptime");
  EXPECT_EQ(u.Type, 'g');
  EXPECT_NEAR(u.Value, uptime, 2);
  auto running = sample.Get("mysql.status.threads_running");
  EXPECT_EQ(running.Type, 'g');
  EXPECT_GE(running.Value, 1);
  EXPECT_FALSE(sample.Has("mysql.status.slave_running"));
  EXPECT_GT(sample.GetNumMetrics(), 200u);

  // The second read reports only what moved.
  core::telemetry::Sample second;
  auto r2 = status.Update(never_, core::ts::Ts(1001), &second, false);
  ASSERT_TRUE(r2);
  EXPECT_LT(r2->changes.size(), r->changes.size() / 2);
  EXPECT_TRUE(r2->changes.Has("Questions"));
}

TEST_F(StatusMariaDBTest, VariablesWithConsumersAndBlacklist) {
  status::MySQLVariables vars(env(), 15, true);
  EXPECT_FALSE(vars.Populated());
  auto r = vars.Update(never_, core::ts::Ts(2000), nullptr, true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(vars.Populated());
  EXPECT_TRUE(vars.Wait(never_));  // returns at once now
  EXPECT_TRUE(r->changes.Has("max_connections"));
  // MariaDB lists gtid_current_pos globally (timestamp is a session value).
  EXPECT_FALSE(r->changes.Has("gtid_current_pos"));
  EXPECT_FALSE(vars.GetVariables({}).contains("gtid_current_pos"));
  EXPECT_TRUE(vars.GetVariable("gtid_current_pos").second);
  EXPECT_FALSE(vars.GetVariable("timestamp").second);
  vars.SetBlacklistedVariable("timestamp", "1700000000");
  vars.SetBlacklistedVariable("max_connections", "1");  // not blacklisted: ignored
  EXPECT_EQ(vars.GetVariable("timestamp").first, "1700000000");
  EXPECT_NE(vars.GetVariable("max_connections").first, "1");
  auto history = vars.GetVariable("performance_schema_events_statements_history");
  ASSERT_TRUE(history.second);
  EXPECT_TRUE(history.first == "YES" || history.first == "NO") << history.first;

  // Gated: not again in the same period, unless forced.
  auto again = vars.Update(never_, core::ts::Ts(2001), nullptr, false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->read);
}

// A consumers read that fails (here refused; at shutdown, cancelled by the
// stop) says nothing about the consumers: they keep their last values and
// change nowhere, where a change would restart the agent.
TEST_F(StatusMariaDBTest, AFailedConsumersReadIsNoChange) {
  ASSERT_TRUE(server_->CreateUser("mon3", kPassword, {"PROCESS ON *.*", "SELECT ON performance_schema.*"}));
  auto db3 = openTCP(*server_, "mon3");
  ASSERT_TRUE(db3);
  status::CheckerEnv e = env();
  e.db = db3.get();
  status::MySQLVariables vars(e, 15, true);
  auto r = vars.Update(never_, core::ts::Ts(4000), nullptr, true);
  ASSERT_TRUE(r) << r.error().Text();
  auto before = vars.GetVariable("performance_schema_events_statements_history");
  ASSERT_TRUE(before.second);

  ASSERT_TRUE(mdb::Exec(admin_.get(), "REVOKE SELECT ON performance_schema.* FROM 'mon3'@'%'"));
  auto again = vars.Update(never_, core::ts::Ts(4015), nullptr, true);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->read);
  for (const char* name : {"performance_schema_statements_digest", "performance_schema_events_statements_current",
                           "performance_schema_events_statements_history",
                           "performance_schema_events_statements_history_long"}) {
    EXPECT_FALSE(again->changes.Has(name)) << name;
  }
  EXPECT_EQ(vars.GetVariable("performance_schema_events_statements_history"), before);
}

TEST_F(StatusMariaDBTest, ReplicaStatusWithoutPrivilegeOrRows) {
  status::SlaveStatus replica(env(), 15);
  auto r = replica.Update(never_, core::ts::Ts(3000), nullptr, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), sqldb::kErSpecificAccessDenied) << r.error().Text();

  ASSERT_TRUE(server_->CreateUser("mon2", kPassword, {"PROCESS, SELECT, SLAVE MONITOR ON *.*"}));
  auto db2 = openTCP(*server_, "mon2");
  status::CheckerEnv e = env();
  e.db = db2.get();
  status::SlaveStatus replica2(e, 15);
  auto r2 = replica2.Update(never_, core::ts::Ts(3000), nullptr, true);
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_TRUE(r2->read);
  EXPECT_TRUE(replica2.GetVariables({}).empty());
}

// On MariaDB 10.11 REPLICATION CLIENT (BINLOG MONITOR) does not allow SHOW
// SLAVE STATUS: a user holding it still lacks SLAVE MONITOR, and the event
// says so; a user holding SLAVE MONITOR gets none.
TEST_F(StatusMariaDBTest, TheReplicaPrivilegeEventNamesSlaveMonitorOnMariaDB) {
  const struct {
    const char* user;
    const char* grants;
    bool event;
  } cases[] = {
      {"repl_client", "PROCESS, SELECT, REPLICATION CLIENT ON *.*", true},
      {"binlog_mon", "PROCESS, SELECT, BINLOG MONITOR ON *.*", true},
      {"slave_mon", "PROCESS, SELECT, REPLICATION CLIENT, SLAVE MONITOR ON *.*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    ASSERT_TRUE(server_->CreateUser(c.user, kPassword, {c.grants}));
    Agent agent(openTCP(*server_, c.user), true);
    {
      Ticking st;
      start<Status>(st, agent.env, kStatusTask);
      st.Tick(1'700'000'200);
      ASSERT_TRUE(agent.env.metricData.Receive());
    }
    auto e = agent.env.eventQueue.TryReceive();
    EXPECT_EQ(e.has_value(), c.event);
    if (!e) continue;
    EXPECT_EQ(e->Type, kLacksPrivilegesEvent);
    EXPECT_EQ(e->Message.rfind("User lacks SLAVE MONITOR privilege, so we can't monitor replication", 0), 0u)
        << e->Message;
    EXPECT_FALSE(agent.env.privileges->hasPrivilege(kReplicaPrivilegeKey));
  }
}

TEST_F(StatusMariaDBTest, RefusedConnectionQueuesOneConnectionErrorEvent) {
  // A port nobody listens on: bound, then closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  sqldb::Config c;
  c.host = "127.0.0.1";
  c.port = ntohs(a.sin_port);
  c.user = "mon";
  auto dead = sqldb::DB::Open(c);
  ASSERT_TRUE(dead);
  status::CheckerEnv e = env();
  e.db = dead->get();
  status::MySQLStatus status(e, nullptr);
  core::telemetry::Sample sample;
  auto r = status.Update(never_, core::ts::Ts(5), &sample, false);
  ASSERT_FALSE(r);
  auto ev = events_.TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "Database Connection Error");
  EXPECT_EQ(ev->Level, "warn");
  EXPECT_EQ(ev->Message, r.error().Text());
  EXPECT_EQ(ev->Host, kHost);
  EXPECT_FALSE(events_.TryReceive());
  EXPECT_EQ(sample.GetNumMetrics(), 0u);
}

TEST_F(StatusMariaDBTest, InnodbMetricsEverySecond) {
  Agent agent(db_, false);
  {
    Ticking t;
    start<InnodbMetrics>(t, agent.env, kInnodbMetricsTask);
    t.Tick(1'700'000'000);
    auto s = agent.env.metricData.Receive();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Host, kHost);
    EXPECT_EQ(s->Timestamp, core::ts::Ts(1'700'000'000));
    ASSERT_GT(s->GetNumMetrics(), 10u);
    for (const auto& p : s->Points()) {
      const std::string name = p.Name.String();
      EXPECT_EQ(name.rfind("mysql.status.i_s_innodb_metrics.", 0), 0u) << name;
      EXPECT_TRUE(p.Type == 'g' || p.Type == 'd') << name;
    }
  }
}

// The status text through the agent's statement, and the task's end for
// good without PROCESS, with the missing privilege recorded and its event.
TEST_F(StatusMariaDBTest, InnodbStatusTextAndNoProcessPrivilege) {
  Agent agent(db_, false);
  chan::Signal stop;
  Context ctx(agent.env, kInnodbStatusTask, clock::Real(), stop);
  Statement sql(ctx, kInnodbStatusTimer, {kInnodbStatusSQL});
  auto text = getShowEngineInnodbStatusText(ctx, sql);
  ASSERT_TRUE(text) << text.error().Text();
  innodbstatus::ParserState state;
  const innodbstatus::Parsed parsed = innodbstatus::parseShowEngineInnodbStatus(true, *text, state);
  EXPECT_TRUE(parsed.error) << *text;

  ASSERT_TRUE(server_->CreateUser("mon_noprocess", kPassword, {"SELECT ON *.*"}));
  Agent denied(openTCP(*server_, "mon_noprocess"), false);
  {
    Ticking t;
    t.task = chan::Go(kInnodbStatusTask, [&](const chan::Signal& s) {
      Context c(denied.env, kInnodbStatusTask, clock::Real(), s);
      InnodbStatus collector(c, {.period = 1}, std::make_shared<innodbstatus::ParserState>());
      RunPeriodic(collector, c, t.ticks);
    });
    t.Tick(1'700'000'000);
  }
  auto e = denied.env.eventQueue.TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, kLacksPrivilegesEvent);
  EXPECT_FALSE(denied.env.privileges->hasProcessPrivilege());
  EXPECT_FALSE(denied.env.metricData.TryReceive());
  // Known to be missing: no statement is sent for it again.
  Context deniedCtx(denied.env, kInnodbStatusTask, clock::Real(), stop);
  auto again = getShowEngineInnodbStatusText(deniedCtx, Statement(deniedCtx, "", {kInnodbStatusSQL}));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrNoProcessPrivilege));
}

// A statement in progress ends when its task's stop fires, not when the
// server is done with it.
TEST_F(StatusMariaDBTest, AStatementEndsWithItsTasksStop) {
  Agent agent(db_, false);
  chan::Signal stop;
  Context ctx(agent.env, "getSlowThings", clock::Real(), stop);
  Statement sleep(ctx, "Query slow things", {"SELECT SLEEP(60)"});
  chan::Queue<Error> result(1);
  chan::Task task = chan::Go("getSlowThings", [&](const chan::Signal&) {
    auto rows = ctx.Query(sleep);
    result.Send(rows ? Error("no error") : rows.error());
  });
  // Bounded wait until the server runs it.
  const std::string running =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%SELECT SLEEP(60)' AND USER = 'mon'";
  for (int i = 0; i < 200; ++i) {
    auto n = mdb::QueryValue(admin_.get(), running);
    if (n && *n && **n == "1") break;
    std::this_thread::sleep_for(25ms);
  }
  stop.Fire();
  auto err = result.Receive();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(sqldb::kCanceled)) << err->Text();
  task.Join();
}

// The processlist task paces itself: its first pass reaches the metric
// queue, and it ends once the ticker stops, also when its own stop never
// fires (the tickers stopped alone for a restart).
TEST_F(StatusMariaDBTest, TheProcesslistTaskEndsWithTheTicker) {
  Agent agent(db_, true);
  agent.env.oneSecondTicker = core::polytick::New(1s, 1s);
  auto state = processlist::Processlist::New({kHost, &clock::Real(), 0s});
  ASSERT_TRUE(state);
  chan::Signal never;
  chan::Task task = chan::Go(kProcesslistTask, [&](const chan::Signal&) {
    Context ctx(agent.env, kProcesslistTask, clock::Real(), never);
    getProcessList(ctx, **state);
  });
  auto sample = agent.env.metricData.Receive();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->Host, kHost);
  EXPECT_GE(sample->Get("mysql.totals.processlist.command.count").Value, 1);
  EXPECT_GE(sample->Get("mysql.processlist.users.mon.count").Value, 1);
  agent.env.oneSecondTicker->Stop();
  task.Join();
  EXPECT_TRUE(agent.env.oneSecondTicker->FinishCh().Fired());
}

TEST_F(StatusMariaDBTest, StatusAndVariablesTasksWithConfigurationChangeAndConnectionLimit) {
  Agent agent(db_, true);
  AgentEnv& env = agent.env;
  env.faultHighAlert->Set(true);  // every gated read happens at once
  env.serverInfo = std::make_unique<common::MetricAgentDataQueue>(10);
  agent.opts.maxDbConnsThreshold = 50;
  int restarts = 0;
  env.hooks.restartExit = [&] { ++restarts; };
  std::vector<std::string> restartsAsked;
  env.hooks.significantChange = [&](const std::string& why) { restartsAsked.push_back(why); };
  status::detectors::VariableChecker& vars = *env.checkers->mysqlVariables;
  auto& metrics = env.metricData;
  auto& upload = env.vars;
  auto& events = env.eventQueue;

  Ticking st, vt;
  start<Status>(st, env, kStatusTask);
  start<Variables>(vt, env, kVariablesTask);
  uint32_t second = 1'700'000'100;

  // First variables read: the whole set goes up, no events.
  vt.Tick(second);
  auto first = upload.Receive();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->contains("max_connections"));
  EXPECT_TRUE(first->contains("sql_mode"));
  auto offered = env.serverInfo->TryReceive();
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->Name, "sql_mode");
  EXPECT_FALSE(env.serverInfo->TryReceive());

  // First status tick: the sample, no events. The replica read lacks its
  // privilege: one missing-privilege event.
  st.Tick(second);
  auto s1 = metrics.Receive();
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Get("mysql.status.questions").Type, 'd');
  EXPECT_EQ(s1->Get("mysql.status.threads_running").Type, 'g');
  EXPECT_EQ(s1->Get("mysql.status.uptime").Type, 'g');
  EXPECT_FALSE(s1->Has(kReplicationDelayMetric));
  auto priv = events.TryReceive();
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->Type, "MySQL User Lacks Privileges");
  EXPECT_NE(priv->Message.find("SLAVE MONITOR"), std::string::npos) << priv->Message;

  // A configuration change.
  const std::string oldMax = vars.GetVariable("max_connections").first;
  ASSERT_TRUE(mdb::Exec(admin_.get(), "SET GLOBAL max_connections = 40"));
  vt.Tick(++second);
  auto changed = upload.Receive();
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (common::sendstuff::Variables{{"max_connections", "40"}}));
  auto ev = events.Receive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "Database Configuration Change");
  EXPECT_EQ(ev->Message, "MySQL Configuration Change: max_connections changed from '" + oldMax + "' to '40'");

  // Connections near the limit: 50 % of 40 is 20.
  st.Tick(++second);
  ASSERT_TRUE(metrics.Receive());
  std::vector<mdb::Connection> held;
  auto connectTo = [&](int n) {
    while (std::stoi(statusValue(admin_.get(), "THREADS_CONNECTED")) < n) {
      auto c = server_->Connect("mon", kPassword);
      ASSERT_TRUE(c) << c.error().Text();
      held.push_back(std::move(*c));
    }
  };
  connectTo(25);
  st.Tick(++second);
  ASSERT_TRUE(metrics.Receive());
  auto approaching = events.TryReceive();
  ASSERT_TRUE(approaching);
  EXPECT_EQ(approaching->Type, "Approaching Max MySQL Connections");
  EXPECT_NE(approaching->Message.find("exceeds 50% of max connections (40)"), std::string::npos);

  connectTo(40);
  st.Tick(++second);
  ASSERT_TRUE(metrics.Receive());
  auto reached = events.TryReceive();
  ASSERT_TRUE(reached);
  EXPECT_EQ(reached->Type, "Max MySQL Connections Reached");
  EXPECT_NE(reached->Message.find("reached MySQL max connections limit (40)"), std::string::npos);
  held.clear();

  ASSERT_TRUE(mdb::Exec(admin_.get(), "SET GLOBAL max_connections = " + oldMax));
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(restartsAsked.empty());
}

// A primary with its replica, shared by the cases below; each case finds
// replication running.
class ReplicaMariaDBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mdb::Options po;
    po.extra_args = {"--log-bin=primary-bin", "--server-id=1"};
    auto p = mdb::Server::Start(po);
    ASSERT_TRUE(p) << p.error().Text();
    primary_ = std::move(*p).release();
    mdb::Options ro;
    ro.extra_args = {"--server-id=2"};
    auto r = mdb::Server::Start(ro);
    ASSERT_TRUE(r) << r.error().Text();
    replica_ = std::move(*r).release();
    ASSERT_TRUE(primary_->CreateUser("repl", kPassword, {"REPLICATION SLAVE ON *.*"}));
    ASSERT_TRUE(replica_->CreateUser("mon", kPassword, {"PROCESS, SELECT, SLAVE MONITOR ON *.*"}));
    auto radmin = replica_->ConnectAdmin();
    ASSERT_TRUE(radmin);
    ASSERT_TRUE(mdb::Exec(radmin->get(), "CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=" +
                                             std::to_string(primary_->Port()) +
                                             ", MASTER_USER='repl', MASTER_PASSWORD='" + kPassword +
                                             "', MASTER_USE_GTID=no"));
  }
  static void TearDownTestSuite() {
    delete replica_;
    delete primary_;
    replica_ = primary_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(replica_, nullptr);
    auto p = primary_->ConnectAdmin();
    ASSERT_TRUE(p);
    padmin_ = std::move(*p);
    auto r = replica_->ConnectAdmin();
    ASSERT_TRUE(r);
    radmin_ = std::move(*r);
    ASSERT_TRUE(mdb::Exec(radmin_.get(), "START SLAVE"));
    // The replica threads start on their own.
    waitSlaveRunning("ON");
  }
  // Waits (bounded) until the replica's Slave_running reads want.
  void waitSlaveRunning(const std::string& want) {
    for (int i = 0; i < 100 && statusValue(radmin_.get(), "SLAVE_RUNNING") != want; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(statusValue(radmin_.get(), "SLAVE_RUNNING"), want);
  }
  // One column of the replica's SHOW SLAVE STATUS ("" when unread).
  std::string replicaValue(const std::string& column) {
    if (mysql_query(radmin_.get(), "SHOW SLAVE STATUS") != 0) return "";
    MYSQL_RES* res = mysql_store_result(radmin_.get());
    if (res == nullptr) return "";
    std::string value;
    MYSQL_ROW row = mysql_fetch_row(res);
    const unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned i = 0; row != nullptr && i < n; ++i) {
      if (column == fields[i].name && row[i] != nullptr) value = row[i];
    }
    mysql_free_result(res);
    return value;
  }
  // The replica status of the event a status task on the replica queues
  // when replication stops: the task ticks at second with replication
  // running, stopReplication stops it one way or another, and the task
  // ticks again once Slave_running reads OFF. message: the event's.
  nlohmann::json stoppedReplicaStatus(uint32_t second, const std::function<void()>& stopReplication,
                                      const std::string& message) {
    Agent agent(openTCP(*replica_, "mon"), false);
    agent.env.faultHighAlert->Set(true);
    Ticking st;
    start<Status>(st, agent.env, kStatusTask);
    st.Tick(second);
    EXPECT_TRUE(agent.env.metricData.Receive());
    stopReplication();
    waitSlaveRunning("OFF");
    st.Tick(second + 1);
    EXPECT_TRUE(agent.env.metricData.Receive());
    auto ev = agent.env.eventQueue.TryReceive();
    if (!ev) {
      ADD_FAILURE() << "no event";
      return nlohmann::json::object();
    }
    EXPECT_EQ(ev->Type, "MySQL Replication Stopped");
    EXPECT_EQ(ev->Message, message);
    const nlohmann::json meta = nlohmann::json::parse(ev->Meta, nullptr, false);
    if (!meta.is_object() || !meta.contains("slaveStatus") || !meta["slaveStatus"].is_object()) {
      ADD_FAILURE() << ev->Meta;
      return nlohmann::json::object();
    }
    return meta["slaveStatus"];
  }
  // The heartbeat table on the primary (and so on the replica), the
  // writer's user "hb" on the primary and the reader's "hbro" on the
  // replica.
  void heartbeatTable() {
    ASSERT_TRUE(mdb::Exec(padmin_.get(), "CREATE DATABASE IF NOT EXISTS brindlewick"));
    ASSERT_TRUE(mdb::Exec(padmin_.get(),
                          "CREATE TABLE IF NOT EXISTS brindlewick.heartbeat (server_id INT UNSIGNED PRIMARY KEY, "
                          "host_id BIGINT UNSIGNED NOT NULL, ts DECIMAL(20,6) NOT NULL)"));
    ASSERT_TRUE(primary_->CreateUser("hb", kPassword, {"SELECT, INSERT, UPDATE ON brindlewick.*"}));
    ASSERT_TRUE(replica_->CreateUser("hbro", kPassword, {"SELECT ON brindlewick.*"}));
    caughtUp();
  }
  // Waits until the replica applied everything the primary wrote so far.
  void caughtUp() {
    auto pos = mdb::QueryValue(padmin_.get(), "SELECT @@gtid_binlog_pos");
    ASSERT_TRUE(pos && *pos);
    auto waited = mdb::QueryValue(radmin_.get(), "SELECT MASTER_GTID_WAIT(" + mdb::QuoteString(radmin_.get(), **pos) + ", 30)");
    ASSERT_TRUE(waited && *waited);
    ASSERT_EQ(**waited, "0");
  }

  static mdb::Server* primary_;
  static mdb::Server* replica_;
  mdb::Connection padmin_;
  mdb::Connection radmin_;
};
mdb::Server* ReplicaMariaDBTest::primary_ = nullptr;
mdb::Server* ReplicaMariaDBTest::replica_ = nullptr;

TEST_F(ReplicaMariaDBTest, DelayAndStopEvent) {
  Agent agent(openTCP(*replica_, "mon"), false);
  agent.env.faultHighAlert->Set(true);
  auto& metrics = agent.env.metricData;
  auto& events = agent.env.eventQueue;

  {
    Ticking st;
    start<Status>(st, agent.env, kStatusTask);
    st.Tick(1'700'000'500);
    auto s1 = metrics.Receive();
    ASSERT_TRUE(s1);
    auto delay = s1->Get(kReplicationDelayMetric);
    EXPECT_EQ(delay.Type, 'g');
    EXPECT_EQ(delay.Value, 0);
    EXPECT_TRUE(s1->Has(kReplicationDelayMetric));

    ASSERT_TRUE(mdb::Exec(radmin_.get(), "STOP SLAVE"));
    st.Tick(1'700'000'501);
    auto s2 = metrics.Receive();
    ASSERT_TRUE(s2);
    EXPECT_FALSE(s2->Has(kReplicationDelayMetric));  // NULL once stopped
    auto ev = events.TryReceive();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Type, "MySQL Replication Stopped");
    EXPECT_EQ(ev->Message, "MySQL slave has stopped because STOP SLAVE was executed");
    EXPECT_EQ(ev->Metric, "mysql.status.slave_running");
    EXPECT_NE(ev->Meta.find("\"Slave_IO_Running\":\"No\""), std::string::npos) << ev->Meta;
  }
}

// The replica's SQL thread stops on a statement that holds a password: the
// event's replica status quotes it in Last_SQL_Error and Last_Error, and
// the password must not go with them: the statement keeps its words and
// names, its literals go.
TEST_F(ReplicaMariaDBTest, AFailedStatementsPasswordStaysOutOfTheStopEvent) {
  ASSERT_TRUE(mdb::Exec(padmin_.get(), "CREATE DATABASE IF NOT EXISTS shop"));
  ASSERT_TRUE(mdb::Exec(padmin_.get(), "CREATE TABLE shop.login (id INT PRIMARY KEY, password VARCHAR(40))"));
  caughtUp();
  ASSERT_TRUE(mdb::Exec(radmin_.get(), "INSERT INTO shop.login VALUES (1, 'replica-only')"));

  const nlohmann::json status = stoppedReplicaStatus(
      1'700'000'600,
      [&] {
        ASSERT_TRUE(
            mdb::Exec(padmin_.get(), "INSERT INTO shop.login (id, password) VALUES (1, 'pw-in-repl')"));
      },
      "MySQL slave has stopped without STOP SLAVE command");
  EXPECT_EQ(status.value("Last_SQL_Errno", ""), "1062") << status;
  EXPECT_EQ(status.value("Last_SQL_Error", ""),
            "Error 'Duplicate entry '<secret>' for key 'PRIMARY'' on query. Default database: ''. Query: 'INSERT "
            "INTO shop.login (id, password) VALUES ('<secret>', '<secret>')'")
      << status;
  EXPECT_EQ(status.dump().find("pw-in-"), std::string::npos) << status;

  // The replica applies the statement again and goes on.
  ASSERT_TRUE(mdb::Exec(radmin_.get(), "DELETE FROM shop.login WHERE id = 1"));
  ASSERT_TRUE(mdb::Exec(radmin_.get(), "START SLAVE"));
  caughtUp();
}

// The replica holds a row the primary then inserts, on a unique key: the
// SQL thread's error quotes the row's value, in row-based replication the
// duplicate entry and the key, in statement-based the statement besides.
// The value goes with the event in no form, whatever its words (the values
// here hold none); the key's name, the table's, the error number and the
// server's own words stay, and the statement with its literals hidden.
TEST_F(ReplicaMariaDBTest, ARowsValuesStayOutOfTheStopEvent) {
  ASSERT_TRUE(mdb::Exec(padmin_.get(), "CREATE DATABASE IF NOT EXISTS rpl"));
  ASSERT_TRUE(mdb::Exec(padmin_.get(), "CREATE TABLE rpl.tok (id INT PRIMARY KEY, api_token VARCHAR(64), "
                                       "UNIQUE KEY uk1 (api_token))"));
  caughtUp();
  struct Case {
    std::string format, value;
    std::regex shown;
  } cases[] = {
      {"ROW", "tok-canary-1",
       std::regex("Could not execute Write_rows_v1 event on table rpl\\.tok; Duplicate entry '<secret>' for key "
                  "'uk1', Error_code: 1062; handler error HA_ERR_FOUND_DUPP_KEY; the event's master log "
                  "primary-bin\\.[0-9]+, end_log_pos [0-9]+")},
      // A value that holds quotes, a line break and the message's words, as
      // the server writes it raw: "Duplicate entry 'tok-canary-2's\nx' for
      // key 'y' for key 'uk1'".
      {"ROW", "tok-canary-2's\nx' for key 'y",
       std::regex("Could not execute Write_rows_v1 event on table rpl\\.tok; Duplicate entry '<secret>' for key "
                  "'uk1', Error_code: 1062; handler error HA_ERR_FOUND_DUPP_KEY; the event's master log "
                  "primary-bin\\.[0-9]+, end_log_pos [0-9]+")},
      {"STATEMENT", "tok-canary-3",
       std::regex("Error 'Duplicate entry '<secret>' for key 'uk1'' on query\\. Default database: ''\\. Query: "
                  "'INSERT INTO rpl\\.tok VALUES \\('<secret>', '<secret>'\\)'")},
      // The statement escapes the value's quotes with backslashes, which a
      // session without backslash escapes reads as a literal left open to
      // the end.
      {"STATEMENT", "tok-canary-4's\nx' for key 'y",
       std::regex("Error 'Duplicate entry '<secret>' for key 'uk1'' on query\\. Default database: ''\\. Query: "
                  "'INSERT INTO rpl\\.tok VALUES \\('<secret>', '<secret>''")},
  };
  int id = 0;
  uint32_t second = 1'700'000'700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " " + c.value);
    const std::string value = mdb::QuoteString(radmin_.get(), c.value);
    ASSERT_TRUE(mdb::Exec(radmin_.get(), "INSERT INTO rpl.tok VALUES (" + std::to_string(++id) + ", " + value + ")"));
    const nlohmann::json status = stoppedReplicaStatus(
        second += 10,
        [&] {
          ASSERT_TRUE(mdb::Exec(padmin_.get(), "SET SESSION binlog_format = '" + c.format + "'"));
          ASSERT_TRUE(
              mdb::Exec(padmin_.get(), "INSERT INTO rpl.tok VALUES (" + std::to_string(++id) + ", " + value + ")"));
        },
        "MySQL slave has stopped without STOP SLAVE command");
    EXPECT_EQ(status.value("Last_SQL_Errno", ""), "1062") << status;
    const std::string shown = status.value("Last_SQL_Error", "");
    EXPECT_TRUE(std::regex_match(shown, c.shown)) << shown;
    EXPECT_EQ(status.value("Last_Error", ""), shown);
    EXPECT_EQ(status.dump().find("canary"), std::string::npos) << status;

    // The replica gives way to the primary's row and goes on.
    ASSERT_TRUE(mdb::Exec(radmin_.get(), "DELETE FROM rpl.tok WHERE api_token = " + value));
    ASSERT_TRUE(mdb::Exec(radmin_.get(), "START SLAVE"));
    caughtUp();
  }
}

// The IO thread's error names the account and address it connects with,
// and what the connection met: "error connecting to master
// 'repl@127.0.0.1:1' - retry-time: 1  maximum-retries: 100000  message:
// Can't connect to server on '127.0.0.1' (111 "Connection refused")". The
// names stay, and the server's words.
TEST_F(ReplicaMariaDBTest, AnIOErrorKeepsItsAccountAndAddress) {
  const std::string primaryPort = std::to_string(primary_->Port());
  struct Case {
    std::string change, errorNumber;
    std::regex shown;
  } cases[] = {
      // Nothing listens on port 1: the connection is refused at once.
      {"MASTER_PORT=1", "2003",
       std::regex("error connecting to master 'repl@127\\.0\\.0\\.1:1' - retry-time: 1  maximum-retries: [0-9]+  "
                  "message: Can't connect to server on '127\\.0\\.0\\.1' \\(111 \"Connection refused\"\\)")},
      {"MASTER_PASSWORD='wrong-pw-canary'", "1045",
       std::regex("error connecting to master 'repl@127\\.0\\.0\\.1:" + primaryPort +
                  "' - retry-time: 1  maximum-retries: [0-9]+  message: Access denied for user "
                  "'repl'@'127\\.0\\.0\\.1' \\(using password: YES\\)")},
  };
  uint32_t second = 1'700'000'800;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const std::string file = replicaValue("Relay_Master_Log_File");
    const std::string pos = replicaValue("Exec_Master_Log_Pos");
    ASSERT_NE(file, "");
    const nlohmann::json status = stoppedReplicaStatus(
        second += 10,
        [&] {
          ASSERT_TRUE(mdb::Exec(radmin_.get(), "STOP SLAVE"));
          ASSERT_TRUE(mdb::Exec(radmin_.get(), "CHANGE MASTER TO " + c.change + ", MASTER_CONNECT_RETRY=1"));
          ASSERT_TRUE(mdb::Exec(radmin_.get(), "START SLAVE"));
          for (int i = 0; i < 100 && replicaValue("Last_IO_Errno") == "0"; ++i) std::this_thread::sleep_for(100ms);
          ASSERT_NE(replicaValue("Last_IO_Error"), "");
        },
        "MySQL slave has stopped because STOP SLAVE was executed");
    EXPECT_EQ(status.value("Last_IO_Errno", ""), c.errorNumber) << status;
    const std::string shown = status.value("Last_IO_Error", "");
    EXPECT_TRUE(std::regex_match(shown, c.shown)) << shown;
    EXPECT_EQ(status.dump().find("canary"), std::string::npos) << status;

    // Back to the primary, where the replica left off.
    ASSERT_TRUE(mdb::Exec(radmin_.get(), "STOP SLAVE"));
    ASSERT_TRUE(mdb::Exec(radmin_.get(), "CHANGE MASTER TO MASTER_PORT=" + primaryPort + ", MASTER_PASSWORD='" +
                                             kPassword + "', MASTER_CONNECT_RETRY=60, MASTER_LOG_FILE=" +
                                             mdb::QuoteString(radmin_.get(), file) + ", MASTER_LOG_POS=" + pos));
    ASSERT_TRUE(mdb::Exec(radmin_.get(), "START SLAVE"));
    waitSlaveRunning("ON");
  }
}

// A statement the replica cannot apply though it holds no row data: a
// table only the primary has. The error reads as the server wrote it, the
// names and the server's words kept, the statement's number hidden; the
// same insert, row-based, reads whole.
TEST_F(ReplicaMariaDBTest, AStatementsErrorKeepsItsNamesAndStructure) {
  ASSERT_TRUE(mdb::Exec(padmin_.get(), "CREATE DATABASE IF NOT EXISTS rpl"));
  caughtUp();
  ASSERT_TRUE(mdb::Exec(padmin_.get(), "SET SESSION sql_log_bin = 0"));
  ASSERT_TRUE(mdb::Exec(padmin_.get(), "CREATE TABLE rpl.only_p (a INT)"));
  ASSERT_TRUE(mdb::Exec(padmin_.get(), "SET SESSION sql_log_bin = 1"));
  ASSERT_TRUE(mdb::Exec(padmin_.get(), "USE rpl"));
  struct Case {
    std::string format, statement, shown;
  } cases[] = {
      {"STATEMENT", "INSERT INTO rpl.only_p VALUES (13)",
       "Error 'Table 'rpl.only_p' doesn't exist' on query. Default database: 'rpl'. Query: 'INSERT INTO rpl.only_p "
       "VALUES ('<secret>')'"},
      {"ROW", "INSERT INTO rpl.only_p VALUES (14)", "Error executing row event: 'Table 'rpl.only_p' doesn't exist'"},
  };
  uint32_t second = 1'700'000'900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const nlohmann::json status = stoppedReplicaStatus(
        second += 10,
        [&] {
          ASSERT_TRUE(mdb::Exec(padmin_.get(), "SET SESSION binlog_format = '" + c.format + "'"));
          ASSERT_TRUE(mdb::Exec(padmin_.get(), c.statement));
        },
        "MySQL slave has stopped without STOP SLAVE command");
    EXPECT_EQ(status.value("Last_SQL_Errno", ""), "1146") << status;
    EXPECT_EQ(status.value("Last_SQL_Error", ""), c.shown) << status;
    EXPECT_EQ(status.value("Last_Error", ""), c.shown) << status;

    // The replica gets the table and applies the insert.
    ASSERT_TRUE(mdb::Exec(radmin_.get(), "CREATE TABLE IF NOT EXISTS rpl.only_p (a INT)"));
    ASSERT_TRUE(mdb::Exec(radmin_.get(), "START SLAVE"));
    caughtUp();
    ASSERT_TRUE(mdb::Exec(radmin_.get(), "DROP TABLE rpl.only_p"));
  }
}

// The messages the reader knows as MariaDB's are the installed server's
// own: its message file (errmsg-utf8.txt, beside the server's shared
// files) holds each under its number.
TEST_F(ReplicaMariaDBTest, TheKnownMessagesAreTheServersOwn) {
  auto base = mdb::QueryValue(radmin_.get(), "SELECT @@basedir");
  ASSERT_TRUE(base && *base);
  const std::string path = **base + "/share/mysql/errmsg-utf8.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  // Each message's English text by number, as the file numbers them.
  std::map<int, std::string> english;
  const std::regex numbering("(start|skip-to)-error-number ([0-9]+)\\s*");
  const std::regex name("[A-Z][A-Za-z0-9_]*\\b.*");
  const std::regex text("\\s+eng \"(.*)\"\\s*");
  int code = 0;
  bool inMessages = false;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, numbering)) {
      code = std::stoi(m[2]);
      inMessages = true;
    } else if (inMessages && std::regex_match(line, name)) {
      ++code;
    } else if (inMessages && std::regex_match(line, m, text)) {
      english[code - 1] = m[1];
    }
  }
  ASSERT_GT(english.size(), 1000u) << path;
  int checked = 0;
  for (const auto& table : {status::detectors::ReplicaErrorMessages(), status::detectors::ReplicaErrorWrappers()}) {
    for (const status::detectors::ReplicaErrorFormat& f : table) {
      if (f.messageFileCode == 0) continue;
      EXPECT_EQ(english[f.messageFileCode], f.format) << f.messageFileCode;
      ++checked;
    }
  }
  EXPECT_GT(checked, 80);
}

// The heartbeat between the two servers: the primary's writer inserts and
// then updates its row, the replica's reader reports the row's age, the
// primary's own reader sees no other server; a user without INSERT ends
// the writer with its event, one without SELECT gets one event for
// repeated read failures.
TEST_F(ReplicaMariaDBTest, HeartbeatRowsDelayAndRefusals) {
  heartbeatTable();
  ASSERT_TRUE(replica_->CreateUser("hbnone", kPassword, {"USAGE ON *.*"}));

  const std::string table = "brindlewick.heartbeat";
  const std::string ident = *HeartbeatTableIdentifier(table);
  auto tickAt = [](Ticking& t, double seconds) { t.ticks.Send(unixTime(seconds)); };
  // Ticks near the real time, as the agent's are.
  const double base = std::floor(std::chrono::duration<double>(clock::Real().Now().time_since_epoch()).count());
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);

  Agent onPrimary(openTCP(*primary_, "hb"), false);
  {
    Ticking w;
    start<HeartbeatWriter>(w, onPrimary.env, kHeartbeatWriterTask, table, ident, uint32_t{1});
    tickAt(w, base);
    tickAt(w, base + 1);
    w.Finish();
  }
  auto row = mdb::QueryValue(padmin_.get(), "SELECT CONCAT(host_id, ' ', ts) FROM brindlewick.heartbeat WHERE server_id = 1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, std::to_string(kHost) + " " + std::to_string(static_cast<int64_t>(base) + 1) + ".000000");
  EXPECT_FALSE(onPrimary.env.eventQueue.TryReceive());
  caughtUp();

  Agent onReplica(openTCP(*replica_, "hbro"), false);
  {
    // The read comes back at base + 1.7 on the reader's clock.
    clock::FakeClock fake(unixTime(base + 1.7));
    Ticking r;
    startOn<HeartbeatReader>(fake, r, onReplica.env, kHeartbeatReaderTask, table, ident, uint32_t{2});
    tickAt(r, base + 1.5);
    auto s = onReplica.env.metricData.Receive();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Timestamp, core::ts::Ts(static_cast<uint32_t>(base) + 1));
    EXPECT_EQ(s->Get(kReplicationDelayMetric).Type, 'g');
    EXPECT_NEAR(s->Get(kReplicationDelayMetric).Value, 200000, 1);
  }
  {
    Ticking r;
    start<HeartbeatReader>(r, onPrimary.env, kHeartbeatReaderTask, table, ident, uint32_t{1});
    tickAt(r, base + 2.5);
    auto s = onPrimary.env.metricData.Receive();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Get(kReplicationDelayMetric).Value, 0);
  }
  sink->Take();

  {
    Ticking w;
    start<HeartbeatWriter>(w, onReplica.env, kHeartbeatWriterTask, table, ident, uint32_t{2});
    tickAt(w, base + 3);
    w.task.Join();  // the failed insert ends it
  }
  auto insertEvent = onReplica.env.eventQueue.TryReceive();
  ASSERT_TRUE(insertEvent);
  EXPECT_EQ(insertEvent->Type, "Replication Heartbeat Failure");
  EXPECT_EQ(insertEvent->Level, "warn");
  EXPECT_EQ(insertEvent->Message.rfind("Can't INSERT heartbeat table brindlewick.heartbeat: ", 0), 0u)
      << insertEvent->Message;
  EXPECT_NE(insertEvent->Message.find("INSERT command denied"), std::string::npos) << insertEvent->Message;
  auto lines = sink->Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("couldn't INSERT heartbeat ", 0), 0u) << lines[0];

  Agent refused(openTCP(*replica_, "hbnone"), false);
  {
    Ticking r;
    start<HeartbeatReader>(r, refused.env, kHeartbeatReaderTask, table, ident, uint32_t{2});
    for (int i = 0; i < 3; ++i) tickAt(r, base + 4 + i);
  }
  EXPECT_FALSE(refused.env.metricData.TryReceive());
  auto selectEvent = refused.env.eventQueue.TryReceive();
  ASSERT_TRUE(selectEvent);
  EXPECT_EQ(selectEvent->Message.rfind("Can't SELECT heartbeat table brindlewick.heartbeat: ", 0), 0u)
      << selectEvent->Message;
  EXPECT_FALSE(refused.env.eventQueue.TryReceive());
  lines = sink->Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("getReplDelay: ", 0), 0u) << lines[0];
}

// A fresh row the replica applied sets the delay whatever the clocks say.
// The primary's writer stamps its tick's time (its clock); the replica's
// reader reads on a clock of its own, set to each tick's time (a pass on
// time). Its row 8 s old: 8 s. The replica's SQL thread stopped, the
// writer's clock 2 s ahead: the replica still holds the old row. Once it
// has caught up, the first read gives 0 (the row is stamped after now).
// Then the writer's clock 10 minutes behind, past the TTL: its row counts
// because it moved; not moving any more, it no longer counts and the last
// delay is repeated.
TEST_F(ReplicaMariaDBTest, HeartbeatFreshRowsCountWhateverTheClocks) {
  heartbeatTable();
  const std::string table = "brindlewick.heartbeat";
  const std::string ident = *HeartbeatTableIdentifier(table);
  Agent onPrimary(openTCP(*primary_, "hb"), false);
  Agent onReplica(openTCP(*replica_, "hbro"), false);
  // The primary's row stamped ts: a writer's first tick inserts (or leaves
  // the row it finds), its second updates.
  auto write = [&](double ts) {
    Ticking w;
    start<HeartbeatWriter>(w, onPrimary.env, kHeartbeatWriterTask, table, ident, uint32_t{1});
    w.ticks.Send(unixTime(ts - 1));
    w.ticks.Send(unixTime(ts));
    w.Finish();
    EXPECT_FALSE(onPrimary.env.eventQueue.TryReceive());
  };
  const double base = std::floor(std::chrono::duration<double>(clock::Real().Now().time_since_epoch()).count());
  clock::FakeClock readerClock(unixTime(base));
  Ticking r;
  startOn<HeartbeatReader>(readerClock, r, onReplica.env, kHeartbeatReaderTask, table, ident, uint32_t{2});
  auto delayAt = [&](double now) -> double {
    readerClock.Set(unixTime(now));
    r.ticks.Send(unixTime(now));
    auto s = onReplica.env.metricData.Receive();
    if (!s) return -1;
    EXPECT_EQ(s->Timestamp, core::ts::Ts(static_cast<uint32_t>(now)));
    return s->Get(kReplicationDelayMetric).Value;
  };

  write(base - 8);
  caughtUp();
  EXPECT_EQ(delayAt(base + 0.5), 8'000'000);

  ASSERT_TRUE(mdb::Exec(radmin_.get(), "STOP SLAVE SQL_THREAD"));
  write(base + 3);
  EXPECT_EQ(delayAt(base + 1.5), 9'000'000);
  ASSERT_TRUE(mdb::Exec(radmin_.get(), "START SLAVE SQL_THREAD"));
  caughtUp();
  auto ts = mdb::QueryValue(radmin_.get(), "SELECT ts FROM brindlewick.heartbeat WHERE server_id = 1");
  ASSERT_TRUE(ts && *ts);
  EXPECT_EQ(**ts, std::to_string(static_cast<int64_t>(base) + 3) + ".000000");
  EXPECT_EQ(delayAt(base + 2.5), 0);

  write(base + 3 - 600);
  caughtUp();
  EXPECT_EQ(delayAt(base + 3.5), 600'000'000);
  EXPECT_EQ(delayAt(base + 4.5), 600'000'000);
  r.Finish();
  EXPECT_FALSE(onReplica.env.eventQueue.TryReceive());
}

// A table that does not exist: the set-up's lines, the "not configured"
// event, the flag off, no task.
TEST_F(ReplicaMariaDBTest, HeartbeatTableMissing) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  Agent agent(openTCP(*replica_, "mon"), false);
  agent.opts.replHeartbeatTable = "brindlewick.nothere";
  agent.env.checkers->replHeartbeat = true;
  chan::Signal never;
  ASSERT_TRUE(agent.env.checkers->mysqlVariables->Update(never, core::ts::Ts(1), nullptr, true));
  Context ctx(agent.env, kReplicationChecksTask, clock::Real(), never);
  runReplicationChecks(ctx);

  EXPECT_FALSE(agent.env.checkers->replHeartbeat);
  auto ev = agent.env.eventQueue.TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "Replication Heartbeat Not Configured");
  auto lines = sink->Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "@@binlog_format=MIXED, @@server_id=2");
  EXPECT_EQ(lines[1].rfind("Error querying heartbeat table: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("doesn't exist"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "no replication heartbeat table configured by the name brindlewick.nothere");
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
