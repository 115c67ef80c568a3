#include "bw-mysql-metrics/explain/router.h"

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/digest/mysql/mysql.h"
#include "core/ident/ident.h"
#include "features/features_internal.h"
#include "log/logtest/logtest.h"
#include "sqldb/errors.h"
#include "testing/sqlfake/sqlfake.h"

namespace bw::bw_mysql_metrics::explain {
namespace {

using features::ServiceState;
using testing::sqlfake::Cell;
using testing::sqlfake::Script;

constexpr char kTag[] = "/*bwopts=sampleexplain*/ ";
constexpr connector::ServerRelease kServer{connector::ServerKind::kMariaDB, connector::VersionNumber(10, 11, 6)};
std::string tagged(std::string_view sql) { return kTag + std::string(sql); }

TEST(ExplainGate, DecidesFromTheDigestAndRemembersTheIdentifier) {
  struct Case {
    const char* text;
    bool subqueriesAndDML;
    uint8_t dml;
    bool want;
    bool marked;  // the answer is remembered for the identifier
  };
  const Case cases[] = {
      {"SELECT a FROM t WHERE id = 1", false, 0, true, true},
      // Locking reads are refused for the text alone (they may also hide in
      // executable comments, which the digest drops).
      {"SELECT * FROM t WHERE id = 1 FOR UPDATE", true, 0, false, false},
      {"select * from t lock in share mode", true, 0, false, false},
      {"SELECT 1", true, 0, false, true},
      {"SELECT a FROM t; DROP TABLE t", true, 0, false, true},
      {"SELECT a FROM t WHERE b IN (SELECT c FROM u)", false, 0, false, true},
      {"SELECT a FROM t WHERE b IN (SELECT c FROM u)", true, 0, true, true},
      {"INSERT INTO t VALUES (1)", true, 0, false, true},
      {"INSERT INTO t SELECT * FROM u", false, 0, false, true},
      {"INSERT INTO t SELECT * FROM u", true, 0, true, false},
      {"INSERT INTO t SELECT * FROM u", true, 2, false, true},
      {"INSERT INTO t SELECT * FROM u", true, 3, true, true},
      {"UPDATE t SET a = 1", true, 1, true, false},
      {"DELETE FROM t WHERE a = 1", true, 3, true, true},
      {"DELETE FROM t WHERE a = 1", true, 2, false, true},
      {"UPDATE t SET a = 1", false, 3, false, true},
      {"SHOW TABLES", true, 3, false, true},
  };
  for (const Case& c : cases) {
    auto gate = ExplainGate::New(100);
    ASSERT_TRUE(gate);
    const uint64_t id = core::ident::IDFromString(c.text);
    common::Trilean dml(c.dml);
    EXPECT_EQ((*gate)->canExplain(c.text, id, c.subqueriesAndDML, dml, kServer), c.want) << c.text;
    EXPECT_EQ((*gate)->knownExplainable(id), c.want && c.marked) << c.text;
    // A remembered identifier is answered without its text.
    if (c.marked) {
      EXPECT_EQ((*gate)->canExplain("SELECT a FROM t", id, c.subqueriesAndDML, dml, kServer), c.want) << c.text;
    }
  }
  auto gate = ExplainGate::New(100);
  common::Trilean dml;
  EXPECT_FALSE((*gate)->canExplain("SELECT a FROM t", 0, true, dml, kServer)) << "identifier 0";
}

// A locking read or a call the digest does not show (executable comments,
// names it keeps only as words) is refused for its own text only: the
// identifier is marked neither way.
TEST(ExplainGate, LockingReadsAndUnsafeCallsInTheRawTextAreRefusedWithoutMarking) {
  const char* hidden[] = {
      "SELECT v FROM t WHERE id = 30 /*! FOR UPDATE */",
      "SELECT v FROM t WHERE id = 30 /*M!100000 FOR UPDATE */",
      "SELECT v FROM t WHERE id = 30 /*!50000 lock   in share\nmode */",
      "SELECT v FROM t WHERE id = 30 /*M! FOR\tSHARE */",
      "SELECT v FROM t WHERE id = 30 /*!50000 AND SLEEP(1) = 0 */",
      "SELECT v FROM t WHERE id = audit_log(30)",
  };
  for (const char* text : hidden) {
    auto gate = ExplainGate::New(100);
    ASSERT_TRUE(gate);
    common::Trilean dml(3);
    const uint64_t id = 77;
    EXPECT_FALSE((*gate)->canExplain(text, id, true, dml, kServer)) << text;
    EXPECT_FALSE((*gate)->knownExplainable(id)) << text;
    EXPECT_TRUE((*gate)->canExplain("SELECT v FROM t WHERE id = 30", id, true, dml, kServer))
        << text << ": marked unexplainable";
    // Checked before the identifier's verdict is looked up.
    EXPECT_FALSE((*gate)->canExplain(text, id, true, dml, kServer)) << text;
    EXPECT_TRUE((*gate)->knownExplainable(id)) << text;
  }
}

// Other texts with the identifier of an explainable statement are still
// checked; those that fail are refused and change nothing that is known.
TEST(ExplainGate, AKnownExplainableIdentifierStillHasEachTextChecked) {
  auto gate = ExplainGate::New(100);
  ASSERT_TRUE(gate);
  const uint64_t id = 91;
  common::Trilean dmlDenied(2);
  ASSERT_TRUE((*gate)->canExplain("SELECT a FROM t WHERE id = 1", id, true, dmlDenied, kServer));
  struct Case {
    const char* text;
    bool subqueriesAndDML;
    bool want;
  } cases[] = {
      {"SELECT a FROM t WHERE id = 1 ; UPDATE t2 SET b = 2", true, false},
      {"UPDATE t SET a = 1 WHERE id = 1", true, false},  // EXPLAIN of writes is off
      {"DELETE FROM t WHERE id = 1", true, false},
      {"SELECT a FROM t WHERE id = 1 FOR UPDATE", true, false},
      {"SELECT 1", true, false},
      {"SELECT a FROM t WHERE b IN (SELECT c FROM u)", false, false},
      {"SHOW TABLES", true, false},
      {"SELECT a FROM t WHERE id = 2", true, true},
      {"SELECT a FROM t WHERE b IN (SELECT c FROM u)", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((*gate)->canExplain(c.text, id, c.subqueriesAndDML, dmlDenied, kServer), c.want) << c.text;
    EXPECT_TRUE((*gate)->knownExplainable(id)) << c.text;
  }
  // An identifier known not explainable is refused whatever its text.
  const uint64_t no = 92;
  ASSERT_FALSE((*gate)->canExplain("SELECT 1", no, true, dmlDenied, kServer));
  EXPECT_FALSE((*gate)->canExplain("SELECT a FROM t WHERE id = 1", no, true, dmlDenied, kServer));
}

std::shared_ptr<api_client::QuerySample> sample(uint64_t id, std::string text, std::string db) {
  auto s = std::make_shared<api_client::QuerySample>();
  s->Query = id;
  s->Text = std::move(text);
  s->Database = std::move(db);
  return s;
}

const std::vector<std::vector<Cell>> kPlan = {{R"J({"query_block": {"table": {"table_name": "t"}}})J"}};

struct Rig {
  Rig()
      : sink(std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly)), scope(sink, log::LogLevel::kDebug) {
    features::internal::ResetForTesting();
    feature = features::Register("Explain Query Samples", "Explain query samples");
    env.clock = &clk;
    env.hostID = 42;
    env.maxSampleSlots = 100;
    env.explainSubqueriesAndDML = [this] { return subqueriesAndDML.load(); };
    env.explainFeature = feature.get();
    env.events = &events;
    env.process = &process;
    // Every EXPLAIN's transaction, database and warnings; the JSON level
    // works. The cases add the statements they explain.
    sql.Expect(tagged("START TRANSACTION READ ONLY")).Always();
    sql.Expect(tagged("START TRANSACTION")).Always();
    sql.Expect(tagged(kReleaseAllLocks)).Always().Returns({"RELEASE_ALL_LOCKS()"}, {{"0"}});
    sql.Expect(tagged("ROLLBACK")).Always();
    sql.ExpectMatch("^/\\*bwopts=sampleexplain\\*/ USE `").Always();
    sql.ExpectMatch("^/\\*bwopts=sampleexplain\\*/ SELECT 'v', ")
        .Always().AnyArgs()
        .Returns({"v", "TABLE_SCHEMA", "TABLE_NAME", "VIEW_DEFINITION"});
    sql.Expect(tagged("EXPLAIN format=json SELECT 1")).Always();
    sql.Expect(tagged("SHOW WARNINGS")).Always().Returns({"Level", "Code", "Message"});
  }
  ~Rig() {
    in.Close();
    if (router.joinable()) router.join();
    features::internal::ResetForTesting();
  }
  void start() {
    router = std::thread([this] { handleSamples(env, explainDB, in, out, stop); });
  }
  // Sends one sample and takes it back from the output.
  std::shared_ptr<api_client::QuerySample> route(std::shared_ptr<api_client::QuerySample> s) {
    in.Send(s);
    auto got = out.Receive();
    EXPECT_TRUE(got);
    return got ? *got : nullptr;
  }
  features::internal::View view() { return features::internal::Registry().at("Explain Query Samples"); }
  // The statements sent so far that are text.
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& s : sql.Sent()) n += s == text;
    return n;
  }
  // The worker closed the pool: nothing more reaches the server.
  bool closed() {
    const Status s = db->Ping(stop);
    return !s && s.error().Is(sqldb::kClosed);
  }

  std::shared_ptr<log::logtest::CaptureSink> sink;
  log::logtest::SinkScope scope;
  clock::FakeClock clk;
  ExplainProcess process{clk, kTag};
  std::shared_ptr<features::Feature> feature;
  eventreporter::EventQueue events{40};
  std::atomic<bool> subqueriesAndDML{true};
  Script sql{Script::Order::kAnyOrder};
  std::shared_ptr<sqldb::DB> db = sql.DB();
  ExplainDBQueue explainDB{1};
  QuerySampleQueue in{256};
  QuerySampleQueue out{256};
  chan::Signal stop;
  RouterEnv env;
  std::thread router;
};

TEST(SampleRouter, ExplainsWhatItMayAndPassesEverythingOn) {
  Rig r;
  r.sql.Expect(tagged("EXPLAIN format=json SELECT a FROM t")).Returns({"EXPLAIN"}, kPlan);
  ASSERT_TRUE(r.explainDB.Send(r.db));
  r.explainDB.Close();
  r.start();

  auto explained = r.route(sample(1, "SELECT a FROM t", "`sales`"));
  EXPECT_EQ(explained->Database, "sales");
  EXPECT_EQ(explained->Plan, R"J({"ExplainType":"mysql/json/1","ExplainWarnings":[],"query_block":)J"
                             R"J({"table":{"table_name":"t"}}})J");
  EXPECT_EQ(r.count(tagged("USE `sales`")), 1);
  EXPECT_EQ(r.db->Stats().maxOpen, 1);
  EXPECT_EQ(r.db->Stats().maxIdle, 1);
  EXPECT_EQ(r.view().state, ServiceState::kOk);
  EXPECT_TRUE(r.sink->Contains(kExplainDBReceived));

  auto truncated = sample(2, "SELECT a FROM t", "sales");
  truncated->Truncated = true;
  auto failed = sample(3, "SELECT a FROM t", "sales");
  failed->SampleError = "1064";
  auto withheld = sample(4, "", "sales");
  withheld->Text.reset();
  for (auto s : {sample(5, "SELECT a FROM t", "my db"), sample(6, "SELECT a FROM t", "a;b"),
                 sample(7, "SELECT a FROM t", "unknown_database"), sample(8, "SELECT a FROM t", ""),
                 sample(9, "SELECT 1", "sales"), truncated, failed, sample(10, "", "sales"), withheld}) {
    const size_t sent = r.sql.Sent().size();
    auto got = r.route(s);
    EXPECT_FALSE(got->Plan) << got->Query;
    EXPECT_FALSE(got->ExplainError) << got->Query;
    EXPECT_EQ(r.sql.Sent().size(), sent) << got->Query;
  }
}

TEST(SampleRouter, ExpectedErrorsGoOnWithoutExplainErrorOthersCarryIt) {
  Rig r;
  r.sql.Expect(tagged("EXPLAIN format=json SELECT a FROM missing"))
      .Fails(sqldb::kErNoSuchTable, "Table 'd.missing' doesn't exist", "42S02");
  r.sql.Expect(tagged("EXPLAIN format=json SELECT x FROM badcol"))
      .Fails(sqldb::kErBadField, "Unknown column 'x' in 'field list'", "42S22");
  r.sql.Expect(tagged("EXPLAIN format=json SELECT a FROM denied"))
      .Fails(sqldb::kErDBAccessDenied, "Access denied for user 'u'@'%' to database 'd'", "42000");
  r.explainDB.Send(r.db);
  r.explainDB.Close();
  r.start();

  auto missing = r.route(sample(1, "SELECT a FROM missing", "d"));
  EXPECT_FALSE(missing->ExplainError);
  EXPECT_FALSE(missing->Plan);
  auto badcol = r.route(sample(2, "SELECT x FROM badcol", "d"));
  ASSERT_TRUE(badcol->ExplainError);
  EXPECT_EQ(*badcol->ExplainError, (api_client::ExplainError{1054, "1054", "Unknown column 'x' in 'field list'"}));
  EXPECT_TRUE(r.sink->Contains("Can't EXPLAIN query d / 0000000000000002: Error 1054"));

  // 1044: EXPLAINs end for good, with one event and the feature's setup
  // state; later samples go on unexplained.
  auto denied = r.route(sample(3, "SELECT a FROM denied", "d"));
  EXPECT_FALSE(denied->ExplainError);
  EXPECT_TRUE(r.closed());
  const std::string message =
      "Cannot EXPLAIN Query Samples, EXPLAINS will be disabled. ERROR: 1044 - Access denied for user 'u'@'%' to "
      "database 'd'";
  auto event = r.events.TryReceive();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Type, kExplainErrorEvent);
  EXPECT_EQ(event->Level, "warn");
  EXPECT_EQ(event->Message, message);
  EXPECT_EQ(event->Host, 42u);
  EXPECT_EQ(r.view().state, ServiceState::kSetupRequired);
  EXPECT_EQ(r.view().extra, message);

  const size_t sent = r.sql.Sent().size();
  for (uint64_t id = 4; id < 12; ++id) EXPECT_FALSE(r.route(sample(id, "SELECT a FROM t", "d"))->Plan);
  EXPECT_EQ(r.sql.Sent().size(), sent);
  EXPECT_FALSE(r.events.TryReceive());
}

// The server's message quotes the statement as it ran; in the log line of
// a text that may carry a secret that part is hidden, at DEBUG as at INFO,
// and other texts' messages stay as they are.
TEST(SampleRouter, TheLoggedErrorOfATextThatMayCarryASecretLosesItsQuotedPart) {
  Rig r;
  struct Case {
    const char* text;
    int code;
    const char* message;
    const char* logged;
  } cases[] = {
      {"SELECT a FROM users WHERE password = 'pw-in-explain' LIMIT", sqldb::kErParse,
       "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version for "
       "the right syntax to use near 'password = 'pw-in-explain' LIMIT' at line 1",
       "Can't EXPLAIN query d / 0000000000000001: Error 1064 (42000): You have an error in your SQL syntax; check "
       "the manual that corresponds to your MariaDB server version for the right syntax to use near '<secret>' at "
       "line 1"},
      {"SELECT a FROM t WHERE note = \"pw-in-explain\" AND kind = 'SET PASSWORD'", sqldb::kErBadField,
       "Unknown column 'pw-in-explain' in 'where clause'",
       "Can't EXPLAIN query d / 0000000000000002: Error 1054 (42000): Unknown column '<secret>'"},
      {"SELECT a FROM hooks WHERE url = 'https://bot:pw-in-explain@example.com/'", sqldb::kErNoSuchTable,
       "Table 'd.hooks' doesn't exist",
       "Can't EXPLAIN query d / 0000000000000003: Error 1146 (42000): Table '<secret>'t exist"},
      {"SELECT a FROM servers WHERE opts = 'CREATE SERVER s OPTIONS (PASSWORD ''pw-in-explain'')' LIMIT",
       sqldb::kErParse, "You have an error in your SQL syntax; near ''pw-in-explain'')' LIMIT' at line 1",
       "Can't EXPLAIN query d / 0000000000000004: Error 1064 (42000): You have an error in your SQL syntax; near "
       "'<secret>' at line 1"},
      // No word that can introduce a secret: the message as the server wrote it.
      {"SELECT a FROM t WHERE note = \"x\"", sqldb::kErBadField, "Unknown column 'x' in 'where clause'",
       "Can't EXPLAIN query d / 0000000000000005: Error 1054 (42000): Unknown column 'x' in 'where clause'"},
  };
  for (const Case& c : cases) {
    r.sql.Expect(tagged(std::string("EXPLAIN format=json ") + c.text)).Fails(c.code, c.message, "42000");
  }
  r.explainDB.Send(r.db);
  r.explainDB.Close();
  r.start();
  uint64_t id = 0;
  for (const Case& c : cases) {
    auto got = r.route(sample(++id, c.text, "d"));
    EXPECT_EQ(r.count(tagged(std::string("EXPLAIN format=json ") + c.text)), 1) << c.text;
    EXPECT_TRUE(r.sink->Contains(c.logged)) << c.logged << "\n" << r.sink->Text();
  }
  EXPECT_FALSE(r.sink->Contains("pw-in-")) << r.sink->Text();
}

TEST(SampleRouter, DMLExplainFollowsTheFirstAnswer) {
  {
    Rig r;
    r.sql.Expect(tagged("EXPLAIN format=json UPDATE t SET a = 1"))
        .Fails(sqldb::kErTableAccessDenied, "UPDATE command denied to user", "42000");
    r.explainDB.Send(r.db);
    r.explainDB.Close();
    r.start();
    auto denied = r.route(sample(1, "UPDATE t SET a = 1", "d"));
    EXPECT_FALSE(denied->ExplainError);
    EXPECT_TRUE(r.process.dmlExplainAllowed.IsFalse());
    EXPECT_TRUE(r.sink->Contains("EXPLAIN for DELETE/INSERT/UPDATE was disabled due to lack of privileges; "
                                 "check failed for 0000000000000001"));
    const size_t sent = r.sql.Sent().size();
    EXPECT_FALSE(r.route(sample(2, "DELETE FROM t WHERE a = 1", "d"))->Plan);
    EXPECT_EQ(r.sql.Sent().size(), sent) << "no longer offered";
  }
  {
    Rig r;
    r.sql.Expect(tagged("EXPLAIN format=json UPDATE t SET a = 1")).Returns({"EXPLAIN"}, kPlan);
    r.explainDB.Send(r.db);
    r.explainDB.Close();
    r.start();
    EXPECT_TRUE(r.route(sample(1, "UPDATE t SET a = 1", "d"))->Plan);
    EXPECT_TRUE(r.process.dmlExplainAllowed.IsTrue());
  }
}

TEST(SampleRouter, WithoutAConnectionSamplesGoOnUnexplained) {
  Rig r;
  r.start();
  // Nothing arrived yet, then the connection task gives up.
  EXPECT_FALSE(r.route(sample(1, "SELECT a FROM t", "d"))->Plan);
  r.explainDB.Close();
  for (uint64_t id = 2; id < 10; ++id) EXPECT_FALSE(r.route(sample(id, "SELECT a FROM t", "d"))->Plan);
  EXPECT_TRUE(r.sql.Sent().empty());
}

TEST(SampleRouter, EndsAfterDrainingAndTheWorkerClosesItsPool) {
  Rig r;
  r.sql.Expect(tagged("EXPLAIN format=json SELECT a FROM t")).Always().Returns({"EXPLAIN"}, kPlan);
  r.explainDB.Send(r.db);
  r.explainDB.Close();
  r.start();
  for (uint64_t id = 1; id <= 20; ++id) r.in.Send(sample(id, "SELECT a FROM t", "d"));
  r.in.Close();
  r.router.join();
  EXPECT_EQ(r.out.Size(), 20u);
  EXPECT_TRUE(r.closed());
  EXPECT_FALSE(r.out.Closed()) << "the output belongs to the sender";
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::explain
