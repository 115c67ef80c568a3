/*
 * Drives SetUp against a scripted server whose probe answers Server toggles. An Outcome records
 * the plan, the lock detector's final state, each hook call and the captured log lines. A table
 * checks the method, statement, flags and lock mode for each option and server. Further tests
 * cover missing socket details, a missing PROCESS privilege, a prepare failure and a bad
 * lock-detector value.
 */
#include "bw-mysql-metrics/processlist/setup.h"

#include <gtest/gtest.h>

#include "bw-mysql-metrics/processlist/test_rows.h"
#include "log/logtest/logtest.h"
#include "sqldb/errors.h"

namespace bw::bw_mysql_metrics::processlist {
namespace {

// SetUp puts this prefix before every probe and the prepared statement, and the tests expect
// exactly prefix plus statement to be prepared.
constexpr char kPrefix[] = "/*bwopts=sampleexplain*/ ";
// Carries the one code the privilege probe lists, so refusing the probe with it reads as a missing
// PROCESS privilege.
const Error kDenied("Error 1227 (42000): Access denied; you need (at least one of) the PROCESS privilege(s)", sqldb::kErSpecificAccessDenied);
// Code 1146 is not on the performance_schema probe's empty list, so this refusal only makes that
// probe unavailable.
const Error kNoTable("Error 1146 (42S02): Table 'performance_schema.threads' doesn't exist", 1146);

// What the server answers to the probes.
struct Server {
  bool perfSchema = true;     // performance_schema.threads readable
  bool sockets = true;        // socket_instances has a row
  bool infoSchema = true;     // information_schema.processlist readable
  bool process = true;        // PROCESS privilege
  // The lock detector's trial queries innodb_lock_waits, so clearing this makes Check turn the
  // detector off.
  bool lockWaits = true;      // information_schema.innodb_lock_waits exists
};

// Filled by the hooks while SetUp runs, then with the plan, lock state and logs after it.
struct Outcome {
  std::optional<Plan> plan;
  bool locksOn = false;
  std::vector<std::string> warnings;  // check-in Warn texts
  int checkinErrors = 0;
  std::string socketDetails;
  std::vector<std::string> prepared;
  std::vector<std::string> logs;
};

// Runs one SetUp against the server s with a fresh script, lock detector and log capture, and
// collects what it did. prepareResult is what the prepare hook returns.
Outcome setUp(const Server& s, SetupInput in, Status prepareResult = Ok()) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope scope(sink, log::LogLevel::kInfo);
  // The script answers a statement by a text it contains. "a\n1\n" is a header with one row, which
  // a probe counts as available. "a\n" is a header alone, which it counts as unavailable.
  auto sql = testing::NewScript();
  chan::Signal stop;
  using testing::Answer, testing::Refuse;
  if (!s.perfSchema) Refuse(*sql, "FROM performance_schema.threads", kNoTable);
  else Answer(*sql, "FROM performance_schema.threads", "a\n1\n");
  Answer(*sql, "socket_instances", s.sockets ? "a\n1\n" : "a\n");
  Answer(*sql, "information_schema.processlist", s.infoSchema ? "a\n1\n" : "a\n");
  if (!s.process) Refuse(*sql, "SHOW ENGINE INNODB STATUS", kDenied);
  else Answer(*sql, "SHOW ENGINE INNODB STATUS", "a\n1\n");
  // With lockWaits set, the lock query gets its columns but no rows.
  if (!s.lockWaits) Refuse(*sql, "innodb_lock_waits", Error("Error 1109 (42S02): Unknown table", 1109));
  else Answer(*sql, "innodb_lock_waits", "blocking_trx_id\ttrx_id\ttrx_mysql_thread_id\n");

  Outcome o;
  SetupHooks h;
  h.db = sql->DB().get();
  h.stop = &stop;
  // Checks that runOnce is set exactly for the SHOW statement, and records each statement
  // prepared.
  h.prepare = [&](const std::string& sql, bool runOnce) {
    EXPECT_EQ(runOnce, sql.ends_with(kShowStatement));
    o.prepared.push_back(sql);
    return prepareResult;
  };
  h.needsProcessPrivilege = [] { return std::string("User lacks PROCESS privilege"); };
  h.checkinWarn = [&](const std::string& t) { o.warnings.push_back(t); };
  h.checkinError = [&] { ++o.checkinErrors; };
  h.socketDetailsSetupRequired = [&](const std::string& t) { o.socketDetails = t; };
  // The prefix is set here over whatever the caller's input held, so every case shares kPrefix.
  in.commentPrefix = kPrefix;
  auto locks = LockDetector::New();
  o.plan = SetUp(in, h, **locks);
  o.locksOn = (*locks)->On();
  o.logs = sink->Lines();
  return o;
}

// The defaults are auto, a sibling queue, lock detector "v2" and Aurora known to be false, so the
// detector stays on unless a case changes one of these.
SetupInput input(std::string query = "auto", bool sibling = true, std::string locks = "v2",
                 uint8_t aurora = common::Trilean::kFalse) {
  SetupInput in;
  in.processlistQuery = std::move(query);
  in.lockDetector = std::move(locks);
  in.siblingQueue = sibling;
  in.isAurora = common::Trilean(aurora);
  return in;
}

TEST(SetUp, ChoosesTheMethodFromTheOptionAndTheProbes) {
  struct Case {
    const char* name;
    Server server;
    SetupInput in;
    Method method;
    const char* statement;
    bool nine, portInHost, feed, locksOn;
    const char* logLine;
  };
  // Each case gives the expected method, statement, nineColumns, portInHost, feed, final lock
  // state and one log line. For instance, with neither schema readable, auto falls to SHOW and
  // logs that it turns the detector off. A chosen performance_schema is used even though its probe
  // would fail.
  const std::vector<Case> cases = {
      {"auto, on-host: performance_schema with thread ids", {}, input(), Method::kPerformanceSchema,
       kPerfSchemaStatement9, true, false, true, true, "using PERFORMANCE_SCHEMA for processlist"},
      {"auto, off-host: eight columns, no feed", {}, input("auto", false), Method::kPerformanceSchema,
       kPerfSchemaStatement8, false, false, false, true, "using PERFORMANCE_SCHEMA for processlist"},
      {"auto without performance_schema: information_schema", {.perfSchema = false}, input(),
       Method::kInformationSchema, kInformationSchemaStatement, false, true, true, true,
       "using INFORMATION_SCHEMA for processlist"},
      {"auto with neither: SHOW, lock detector off", {.perfSchema = false, .infoSchema = false}, input(),
       Method::kShow, kShowStatement, false, true, true, false, "no I_S, disabling processlist lock detector"},
      {"chosen SHOW", {}, input("processlist"), Method::kShow, kShowStatement, false, true, true, false,
       "using SHOW FULL PROCESSLIST for processlist"},
      {"chosen information_schema", {}, input("information_schema", false), Method::kInformationSchema,
       kInformationSchemaStatement, false, true, false, true, "using INFORMATION_SCHEMA for processlist"},
      {"chosen performance_schema is not probed", {.perfSchema = false}, input("performance_schema", false),
       Method::kPerformanceSchema, kPerfSchemaStatement8, false, false, false, true,
       "using PERFORMANCE_SCHEMA for processlist"},
      {"\"true\" is \"v2\"", {}, input("auto", true, "true"), Method::kPerformanceSchema, kPerfSchemaStatement9,
       true, false, true, true, "using PERFORMANCE_SCHEMA for processlist"},
      {"lock detector off by option", {}, input("auto", true, "false"), Method::kPerformanceSchema,
       kPerfSchemaStatement9, true, false, true, false, "using PERFORMANCE_SCHEMA for processlist"},
      {"Aurora status unknown: lock detector off", {}, input("auto", true, "v2", common::Trilean::kUnknown),
       Method::kPerformanceSchema, kPerfSchemaStatement9, true, false, true, false,
       "disabling processlist lock detector due to known bugs in Aurora"},
      {"no innodb_lock_waits (MySQL 8.0): lock detector off", {.lockWaits = false}, input(),
       Method::kPerformanceSchema, kPerfSchemaStatement9, true, false, true, false,
       "disabling processlist lock detector due to query error: Error 1109 (42S02): Unknown table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = setUp(c.server, c.in);
    ASSERT_TRUE(o.plan);
    EXPECT_EQ(o.plan->method, c.method);
    EXPECT_EQ(o.plan->statement, c.statement);
    // Exactly one statement is prepared, with the prefix before it.
    EXPECT_EQ(o.prepared, std::vector<std::string>{kPrefix + o.plan->statement});
    EXPECT_EQ(o.plan->nineColumns, c.nine);
    EXPECT_EQ(o.plan->portInHost, c.portInHost);
    EXPECT_EQ(o.plan->feed, c.feed);
    // What each reading keeps of a statement's text.
    EXPECT_EQ(o.plan->infoKept, c.method == Method::kPerformanceSchema   ? kPerfSchemaInfoBytes
                                : c.method == Method::kInformationSchema ? kInformationSchemaInfoBytes
                                                                         : 0u);
    EXPECT_EQ(o.locksOn, c.locksOn);
    // The expected line may appear anywhere among the captured logs.
    EXPECT_NE(std::find(o.logs.begin(), o.logs.end(), c.logLine), o.logs.end());
    // The socket hook is not called when sockets answer or when there is no sibling queue.
    EXPECT_TRUE(o.socketDetails.empty());
  }
}

// On-host without socket_instances: connection details cannot be fed and
// "Socket Details" asks to be set up.
TEST(SetUp, WithoutSocketsTheFeedIsOff) {
  // With a sibling queue but no socket row, setup falls back to eight columns and no feed, and
  // reports the socket text both to the hook and to the log.
  Outcome o = setUp({.sockets = false}, input());
  ASSERT_TRUE(o.plan);
  EXPECT_EQ(o.plan->statement, kPerfSchemaStatement8);
  EXPECT_FALSE(o.plan->feed);
  EXPECT_EQ(o.socketDetails, kSocketDetailsUnavailable);
  EXPECT_NE(std::find(o.logs.begin(), o.logs.end(), kSocketDetailsUnavailable), o.logs.end());
}

TEST(SetUp, WithoutProcessTheSchemaAndShowMethodsEnd) {
  // Both methods run the privilege probe. When it is refused, setup ends before prepare, warns the
  // check-in once and logs once.
  for (const char* q : {"information_schema", "processlist"}) {
    SCOPED_TRACE(q);
    Outcome o = setUp({.process = false}, input(q));
    EXPECT_FALSE(o.plan);
    EXPECT_EQ(o.warnings, std::vector<std::string>{"User lacks PROCESS privilege"});
    EXPECT_EQ(std::count(o.logs.begin(), o.logs.end(), "getProcessList disabled due to lack of PROCESS privilege"), 1);
    EXPECT_TRUE(o.prepared.empty());
  }
  // performance_schema needs no PROCESS.
  EXPECT_TRUE(setUp({.process = false}, input()).plan);
}

TEST(SetUp, AStatementThatCannotBePreparedEndsTheTask) {
  // A failed prepare ends setup, counts one check-in error and logs the error's text.
  Outcome o = setUp({}, input(), Fail(Error("Error 1142 (42000): SELECT command denied", 1142)));
  EXPECT_FALSE(o.plan);
  EXPECT_EQ(o.checkinErrors, 1);
  EXPECT_NE(std::find(o.logs.begin(), o.logs.end(), "Error 1142 (42000): SELECT command denied"), o.logs.end());
}

TEST(SetUp, AnUnknownLockDetectorValueIsABug) {
  // "v3" is none of the three accepted values, so SetUp throws before any probe runs.
  EXPECT_THROW(setUp({}, input("auto", true, "v3")), std::logic_error);
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::processlist
