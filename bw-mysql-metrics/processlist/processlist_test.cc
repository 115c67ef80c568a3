/*
 * Tests Processlist::Pass end to end. Captured processlist batches in several column layouts go
 * through a Harness that wires every sink into a vector. The tests then check the gauge sample,
 * the queued digests, the events, the feed's records and the statements sent to a scripted
 * database. Most tests build a fresh Harness, so the state kept between passes starts empty. The
 * long-running test instead runs several passes on one object to follow episodes. The lock and
 * feed tests script the database's answers before the pass, because the pass sends those
 * statements itself.
 */
#include "bw-mysql-metrics/processlist/processlist.h"

#include <gtest/gtest.h>

#include <map>

#include "api-client/records_json.h"
#include "bw-mysql-metrics/processlist/names.h"
#include "bw-mysql-metrics/processlist/test_rows.h"
#include "bw-mysql-metrics/processlist/setup.h"
#include "core/digest/mysql/mysql.h"
#include "core/ident/ident.h"
#include "log/logtest/logtest.h"

namespace bw::bw_mysql_metrics::processlist {
namespace {

using namespace std::chrono_literals;
using testing::FixtureRows;
using Points = std::map<std::string, double>;

// The host identifier that the sample and the event must carry back; it appears at 295, at 558 and
// as "host":77 in the JSON.
constexpr uint64_t kHost = 77;
// Given both to Locks().Enable and to the feed's commentPrefix; the lock test expects the
// transaction statement to begin with it.
constexpr char kPrefix[] = "/*bwopts=sampleexplain*/ ";

// Captured from MariaDB 10.11 while connection 24 held a row lock in an open
// transaction (then sleeping), 25 and 26 waited on that row (25 before 26,
// so 26 also waits on 25), 27 was idle, 28 (socket) and 29 (no database)
// slept in a statement, and 30 read the list.
constexpr char kMariaDBShow[] =
    "Id\tUser\tHost\tdb\tCommand\tTime\tState\tInfo\tProgress\n"
    "24\tapp\t127.0.0.1:39692\tshop\tQuery\t4\tUser sleep\tSELECT SLEEP(30)\t0.000\n"
    "25\tapp\t127.0.0.1:39702\tshop\tQuery\t3\tUpdating\tUPDATE t SET v=v+10 WHERE id=1\t0.000\n"
    "26\tapp\t127.0.0.1:39708\tshop\tQuery\t3\tUpdating\tUPDATE t SET v=v+20 WHERE id=1\t0.000\n"
    "27\tapp\t127.0.0.1:39710\tshop\tSleep\t3\t\tNULL\t0.000\n"
    "28\troot\tlocalhost\tNULL\tQuery\t3\tUser sleep\tDO SLEEP(30)\t0.000\n"
    "29\tapp\t127.0.0.1:39722\tNULL\tQuery\t3\tUser sleep\tSELECT SLEEP(30)\t0.000\n"
    "30\troot\tlocalhost\tNULL\tQuery\t0\tstarting\tSHOW FULL PROCESSLIST\t0.000\n";

// The same moment through information_schema (its own reading row first).
constexpr char kMariaDBInformationSchema[] =
    "ID\tUSER\tHOST\tDB\tCOMMAND\tTIME\tSTATE\tINFO\n"
    "31\troot\tlocalhost\tNULL\tQuery\t0\tFilling schema table\tSELECT ID, USER, HOST, DB, COMMAND, TIME, STATE, "
    "INFO FROM information_schema.processlist\n"
    "29\tapp\t127.0.0.1:39722\tNULL\tQuery\t3\tUser sleep\tSELECT SLEEP(30)\n"
    "28\troot\tlocalhost\tNULL\tQuery\t3\tUser sleep\tDO SLEEP(30)\n"
    "27\tapp\t127.0.0.1:39710\tshop\tSleep\t3\t\tNULL\n"
    "26\tapp\t127.0.0.1:39708\tshop\tQuery\t3\tUpdating\tUPDATE t SET v=v+20 WHERE id=1\n"
    "25\tapp\t127.0.0.1:39702\tshop\tQuery\t3\tUpdating\tUPDATE t SET v=v+10 WHERE id=1\n"
    "24\tapp\t127.0.0.1:39692\tshop\tQuery\t4\tUser sleep\tSELECT SLEEP(30)\n";

// And through performance_schema.threads, nine columns: HOST without port,
// a sleeping connection's state NULL.
constexpr char kMariaDBPerformanceSchema[] =
    "PROCESSLIST_ID\tPROCESSLIST_USER\tPROCESSLIST_HOST\tPROCESSLIST_DB\tPROCESSLIST_COMMAND\tPROCESSLIST_TIME\t"
    "PROCESSLIST_STATE\tPROCESSLIST_INFO\tTHREAD_ID\n"
    "24\tapp\t127.0.0.1\tshop\tQuery\t5\tUser sleep\tSELECT SLEEP(30)\t35\n"
    "25\tapp\t127.0.0.1\tshop\tQuery\t4\tUpdating\tUPDATE t SET v=v+10 WHERE id=1\t36\n"
    "26\tapp\t127.0.0.1\tshop\tQuery\t4\tUpdating\tUPDATE t SET v=v+20 WHERE id=1\t37\n"
    "27\tapp\t127.0.0.1\tshop\tSleep\t4\tNULL\tNULL\t38\n"
    "28\troot\tlocalhost\tNULL\tQuery\t4\tUser sleep\tDO SLEEP(30)\t39\n"
    "29\tapp\t127.0.0.1\tNULL\tQuery\t4\tUser sleep\tSELECT SLEEP(30)\t40\n"
    "32\troot\tlocalhost\tNULL\tQuery\t0\tSending data\tSELECT PROCESSLIST_ID FROM performance_schema.threads "
    "WHERE PROCESSLIST_ID > 0\t43\n";

// MySQL 8.0's SHOW FULL PROCESSLIST (eight columns): the event scheduler, a
// replica's applier threads (no host), an idle and two busy clients.
constexpr char kMySQL80Show[] =
    "Id\tUser\tHost\tdb\tCommand\tTime\tState\tInfo\n"
    "5\tevent_scheduler\tlocalhost\tNULL\tDaemon\t86400\tWaiting on empty queue\tNULL\n"
    "12\tsystem user\t\tNULL\tConnect\t86399\tWaiting for source to send event\tNULL\n"
    "13\tsystem user\t\tNULL\tQuery\t12\tReplica has read all relay log; waiting for more updates\tNULL\n"
    "21\tapp\t10.0.0.5:53412\tshop\tSleep\t3\t\tNULL\n"
    "22\tapp\t10.0.0.6:41022\tshop\tQuery\t31\texecuting\tSELECT * FROM orders WHERE id = 42\n"
    "23\tapp\t10.0.0.6:41023\tshop\tQuery\t2\tWaiting for table metadata lock\tALTER TABLE orders ADD COLUMN x INT\n"
    "24\tmonitor\tlocalhost\tNULL\tQuery\t0\tinit\tSHOW FULL PROCESSLIST\n";

// MySQL 8.0's performance_schema.threads: a background thread with a
// processlist identifier but no user.
constexpr char kMySQL80PerformanceSchema[] =
    "PROCESSLIST_ID\tPROCESSLIST_USER\tPROCESSLIST_HOST\tPROCESSLIST_DB\tPROCESSLIST_COMMAND\tPROCESSLIST_TIME\t"
    "PROCESSLIST_STATE\tPROCESSLIST_INFO\tTHREAD_ID\n"
    "5\tevent_scheduler\tlocalhost\tNULL\tDaemon\t86400\tWaiting on empty queue\tNULL\t47\n"
    "7\tNULL\tNULL\tNULL\tDaemon\t86400\tSuspending\tNULL\t50\n"
    "21\tapp\t10.0.0.5\tshop\tSleep\t3\tNULL\tNULL\t61\n"
    "22\tapp\t10.0.0.6\tshop\tQuery\t31\texecuting\tSELECT * FROM orders WHERE id = 42\t62\n";

// Builds a query point's name from the identifier of the normalized text, so expectations can be
// written as readable digests such as "select sleep(?)" instead of hex.
std::string q(std::string_view digest, std::string_view suffix) {
  return PointName(kQueryKind, HexID(core::ident::IDFromString(digest)), suffix);
}

// One processlist object and what its sinks received.
struct Harness {
  // A threshold of 0s means no "Long Running Query" events; the fake clock fixes every pass's
  // time.
  explicit Harness(std::chrono::nanoseconds threshold = 0s) {
    Options o;
    o.hostID = kHost;
    o.clock = &clk;
    o.longRunningThreshold = threshold;
    // EXPECT rather than ASSERT, because a gtest ASSERT cannot return from a constructor.
    auto made = Processlist::New(o);
    EXPECT_TRUE(made);
    pl = std::move(*made);
    // Each sink appends to a vector. feed.serverInfo stays unset, so Pass gives the feed a budget
    // of 0 unless a test sets a queue (as at 638).
    sinks.queueDigest = [this](uint64_t id, std::string_view d) { digests.emplace_back(id, std::string(d)); };
    sinks.sendEvent = [this](api_client::Event e) { events.push_back(std::move(e)); };
    sinks.sendSample = [this](core::telemetry::Sample smp) { samples.push_back(std::move(smp)); };
    sinks.feed.commentPrefix = kPrefix;
  }

  // The defaults describe a SHOW FULL PROCESSLIST read: eight columns, no feed budget, HOST
  // carrying a port, and INFO whole (infoKept 0).
  Status pass(std::string_view batch, bool nine = false, uint32_t budget = 0, bool portInHost = true,
              size_t infoKept = 0) {
    FixtureRows rows(batch);
    auto m = MapColumns(rows.Columns(), nine);
    EXPECT_TRUE(m) << m.error().Text();
    // The clock never advances in these tests, so every sample timestamp and every event start is
    // 1700000000.
    PassInput in{clk.Now(), budget, portInHost, *m, infoKept};
    // The same Processlist serves every call, so digit-free states and reported long-running
    // connections carry from one pass to the next.
    return pl->Pass(in, rows, *sql->DB(), stop, sinks);
  }

  // Reads only the most recent sample and requires every point in it to be a gauge, keyed by name
  // for whole-map comparison.
  Points points() const {
    Points out;
    for (const auto& s : samples.back().Points()) {
      EXPECT_EQ(s.Type, core::telemetry::kTypeGauge) << s.Name.View();
      out[s.Name.String()] = s.Value;
    }
    return out;
  }

  // Pass times are taken from this clock, which is where the 1700000000 in the expectations comes
  // from.
  clock::FakeClock clk{clock::TimePoint(1700000000s)};
  // Records every statement the pass sends (Sent()) and answers those matched by a scripted
  // substring.
  std::unique_ptr<testing::sqlfake::Script> sql = testing::NewScript();
  // Never fired, so the lock detector's and the feed's statements run to completion.
  chan::Signal stop;
  std::unique_ptr<Processlist> pl;
  Sinks sinks;
  std::vector<std::pair<uint64_t, std::string>> digests;
  std::vector<api_client::Event> events;
  std::vector<core::telemetry::Sample> samples;
};

// Every point of the captured MariaDB list: per command, state, caller,
// user and query, and the totals.
TEST(Pass, MariaDBShowFullProcesslistGivesEveryGauge) {
  Harness h;
  ASSERT_TRUE(h.pass(kMariaDBShow));
  ASSERT_EQ(h.samples.size(), 1u);
  EXPECT_EQ(h.samples[0].Host, kHost);
  EXPECT_EQ(h.samples[0].Timestamp.Seconds(), 1700000000u);
  // Times are seconds × 1e6. For example, command query covers rows 24, 25, 26, 28, 29 and 30,
  // with 4+3+3+3+3+0 = 16 s, hence 16e6. Row 27 (Sleep, empty state) gives sleep 3e6 and state
  // null. The callers key 127_0_0_1 has its ports cut and covers five rows with 16 s. select
  // sleep(?) sums rows 24 and 29: 4+3 = 7 s. Row 27's NULL text gives no query, so the query total
  // is 6, against 7 for the other kinds.
  const Points want = {
      {"mysql.processlist.command.query.count", 6},
      {"mysql.processlist.command.query.time_us", 16e6},
      {"mysql.processlist.command.sleep.count", 1},
      {"mysql.processlist.command.sleep.time_us", 3e6},
      {"mysql.totals.processlist.command.count", 7},
      {"mysql.totals.processlist.command.time_us", 19e6},
      {"mysql.processlist.state.user_sleep.count", 3},
      {"mysql.processlist.state.user_sleep.time_us", 10e6},
      {"mysql.processlist.state.updating.count", 2},
      {"mysql.processlist.state.updating.time_us", 6e6},
      {"mysql.processlist.state.null.count", 1},
      {"mysql.processlist.state.null.time_us", 3e6},
      {"mysql.processlist.state.starting.count", 1},
      {"mysql.processlist.state.starting.time_us", 0},
      {"mysql.totals.processlist.state.count", 7},
      {"mysql.totals.processlist.state.time_us", 19e6},
      {"mysql.processlist.callers.127_0_0_1.count", 5},
      {"mysql.processlist.callers.127_0_0_1.time_us", 16e6},
      {"mysql.processlist.callers.localhost.count", 2},
      {"mysql.processlist.callers.localhost.time_us", 3e6},
      {"mysql.totals.processlist.callers.count", 7},
      {"mysql.totals.processlist.callers.time_us", 19e6},
      {"mysql.processlist.users.app.count", 5},
      {"mysql.processlist.users.app.time_us", 16e6},
      {"mysql.processlist.users.root.count", 2},
      {"mysql.processlist.users.root.time_us", 3e6},
      {"mysql.totals.processlist.users.count", 7},
      {"mysql.totals.processlist.users.time_us", 19e6},
      {q("select sleep(?)", "count"), 2},
      {q("select sleep(?)", "time_us"), 7e6},
      {q("update t set v=v+? where id=?", "count"), 2},
      {q("update t set v=v+? where id=?", "time_us"), 6e6},
      {q("do sleep(?)", "count"), 1},
      {q("do sleep(?)", "time_us"), 3e6},
      {q("show full processlist", "count"), 1},
      {q("show full processlist", "time_us"), 0},
      {"mysql.totals.processlist.query.count", 6},
      {"mysql.totals.processlist.query.time_us", 16e6},
  };
  EXPECT_EQ(h.points(), want);

  // Every row with a query is queued, known or not (the queue drops repeats).
  ASSERT_EQ(h.digests.size(), 6u);
  // Row 24 is the first row with a text; its digest is lowercased with the literal folded to '?',
  // and the identifier is taken from that digest.
  EXPECT_EQ(h.digests[0], std::make_pair(core::ident::IDFromString("select sleep(?)"), std::string("select sleep(?)")));
  // The default zero threshold raises no event even for the 4-second rows.
  EXPECT_TRUE(h.events.empty());
}

// The other forms of the same moment, and MySQL 8.0's: the same keys, host
// with or without a port, nine columns or eight.
TEST(Pass, EveryFormOfTheListGivesTheSameKinds) {
  // Only the listed points are checked; other points in the sample may exist with any value.
  struct Case {
    const char* name;
    const char* batch;
    bool nine;
    Points want;  // a selection
  };
  // The performance_schema capture was taken one second later, so its times run 5 and 4. That
  // gives callers 127_0_0_1 5+4+4+4+4 = 21e6, a command total of 25e6, and select sleep(?) 5+4 =
  // 9e6, even though HOST has no port there.
  const std::vector<Case> cases = {
      {"MariaDB information_schema",
       kMariaDBInformationSchema,
       false,
       {{"mysql.processlist.callers.127_0_0_1.count", 5},
        {"mysql.processlist.callers.localhost.count", 2},
        {"mysql.processlist.state.filling_schema_table.count", 1},
        {"mysql.processlist.state.null.count", 1},
        {"mysql.totals.processlist.command.count", 7},
        {"mysql.totals.processlist.command.time_us", 19e6},
        {q("update t set v=v+? where id=?", "count"), 2}}},
      {"MariaDB performance_schema",
       kMariaDBPerformanceSchema,
       true,
       {{"mysql.processlist.callers.127_0_0_1.count", 5},
        {"mysql.processlist.callers.127_0_0_1.time_us", 21e6},
        {"mysql.processlist.state.null.count", 1},
        {"mysql.processlist.command.sleep.count", 1},
        {"mysql.totals.processlist.command.time_us", 25e6},
        {q("select sleep(?)", "time_us"), 9e6}}},
      {"MySQL 8.0 SHOW FULL PROCESSLIST",
       kMySQL80Show,
       false,
       {{"mysql.processlist.command.daemon.count", 1},
        {"mysql.processlist.command.connect.count", 1},
        {"mysql.processlist.command.query.count", 4},
        {"mysql.processlist.command.sleep.count", 1},
        {"mysql.processlist.state.waiting_on_empty_queue.time_us", 86400e6},
        {"mysql.processlist.state.replica_has_read_all_relay_log_waiting_for_more_updates.count", 1},
        {"mysql.processlist.callers.10_0_0_5.count", 1},
        {"mysql.processlist.callers.10_0_0_6.count", 2},
        {"mysql.processlist.callers.localhost.count", 2},
        {"mysql.totals.processlist.callers.count", 5},
        {"mysql.processlist.users.system_user.count", 2},
        {"mysql.processlist.users.event_scheduler.count", 1},
        {"mysql.totals.processlist.users.count", 7},
        {q("select * from orders where id=?", "time_us"), 31e6},
        {"mysql.totals.processlist.query.count", 3}}},
      {"MySQL 8.0 performance_schema",
       kMySQL80PerformanceSchema,
       true,
       {{"mysql.processlist.command.daemon.count", 2},
        {"mysql.processlist.state.suspending.count", 1},
        {"mysql.processlist.state.null.count", 1},
        {"mysql.processlist.callers.10_0_0_5.count", 1},
        {"mysql.totals.processlist.callers.count", 3},
        {"mysql.totals.processlist.users.count", 3},
        {"mysql.totals.processlist.query.count", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Harness per case keeps the cases' tallies apart.
    Harness h;
    ASSERT_TRUE(h.pass(c.batch, c.nine));
    const Points got = h.points();
    for (const auto& [name, value] : c.want) {
      auto it = got.find(name);
      ASSERT_NE(it, got.end()) << name;
      EXPECT_EQ(it->second, value) << name;
    }
  }
}

// With no rows, the sample holds only the totals: five kinds with count and time_us each, all
// zero, and no per-key point.
TEST(Pass, AnEmptyListGivesTheTenTotals) {
  Harness h;
  ASSERT_TRUE(h.pass("Id\tUser\tHost\tdb\tCommand\tTime\tState\tInfo\n"));
  Points want;
  for (const char* kind : {"command", "state", "callers", "users", "query"}) {
    want[TotalName(kind, "count")] = 0;
    want[TotalName(kind, "time_us")] = 0;
  }
  EXPECT_EQ(h.points(), want);
}

// How single rows are tallied: the command and state a row counts under,
// and whether its text gives a query.
TEST(Pass, RowsAreTalliedUnderTheirCommandStateAndQuery) {
  struct Case {
    const char* name;
    const char* row;  // Id User Host db Command Time State Info
    const char* command;
    const char* state;
    const char* caller;  // "" for none
    const char* user;    // "" for none
    double queries;
  };
  // A NULL, empty or "cleaned up" state moves a Query row under command sleep and state null and
  // drops its text. Host and user are lowercased, with other characters turned to '_' and the port
  // cut. The user is also cut to 32 bytes.
  const std::vector<Case> cases = {
      {"state NULL: a sleeping row, its text ignored", "1\tu\th:1\td\tQuery\t2\tNULL\tSELECT 1", "sleep", "null",
       "h", "u", 0},
      {"state empty", "1\tu\th:1\td\tQuery\t2\t\tSELECT 1", "sleep", "null", "h", "u", 0},
      {"state cleaned up", "1\tu\th:1\td\tQuery\t2\tcleaned up\tSELECT 1", "sleep", "null", "h", "u", 0},
      {"command NULL counts as null", "1\tu\th:1\td\tNULL\t2\tx\tNULL", "null", "x", "h", "u", 0},
      {"digits in a state fold", "1\tu\th:1\td\tQuery\t2\tWaiting on 12 tables\tNULL", "query",
       "waiting_on_?_tables", "h", "u", 0},
      {"a text without a verb has no query", "1\tu\th:1\td\tQuery\t2\tx\t/* just a comment */", "query", "x", "h",
       "u", 0},
      {"a text with a verb has one", "1\tu\th:1\td\tQuery\t2\tx\tselect 1", "query", "x", "h", "u", 1},
      {"host without port is the caller", "1\tu\tdb-host\td\tQuery\t2\tx\tNULL", "query", "x", "db_host", "u", 0},
      {"bracketed IPv6 with port", "1\tu\t[::1]:5000\td\tQuery\t2\tx\tNULL", "query", "x", "1", "u", 0},
      {"no host, no user", "1\t\t\td\tQuery\t2\tx\tNULL", "query", "x", "", "", 0},
      {"user scrubbed and cut to 32 bytes", "1\tA-Very.Long.User.Name.Of.Forty.Bytes.Total\th:1\td\tQuery\t2\tx\tNULL",
       "query", "x", "h", "a_very_long_user_name_of_forty_b", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The header is eight columns, so each case is a single row read the SHOW way, with the port
    // in HOST.
    ASSERT_TRUE(h.pass(std::string("Id\tUser\tHost\tdb\tCommand\tTime\tState\tInfo\n") + c.row + "\n"));
    const Points got = h.points();
    EXPECT_EQ(got.count(PointName("command", c.command, "count")), 1u);
    EXPECT_EQ(got.count(PointName("state", c.state, "count")), 1u);
    if (*c.caller) {
      EXPECT_EQ(got.count(PointName("callers", c.caller, "count")), 1u);
    }
    // An empty caller or user adds nothing to that kind's total, which is why the expected total
    // is 0 rather than 1.
    EXPECT_EQ(got.at("mysql.totals.processlist.callers.count"), *c.caller ? 1 : 0);
    if (*c.user) {
      EXPECT_EQ(got.count(PointName("users", c.user, "count")), 1u);
    }
    EXPECT_EQ(got.at("mysql.totals.processlist.users.count"), *c.user ? 1 : 0);
    EXPECT_EQ(got.at("mysql.totals.processlist.query.count"), c.queries);
  }
}

// performance_schema.threads keeps 1,024 bytes of a statement's text and
// information_schema 65,535, dropping the rest without a mark (MariaDB
// 10.11); SHOW FULL PROCESSLIST gives it whole. A text of the kept length
// may have lost a secret word with its end: it is digested as one that may
// carry a secret, so a literal the scanner reads as words (here one of a
// NO_BACKSLASH_ESCAPES session) does not reach the digest queue. A whole
// text is digested as it stands.
TEST(Pass, ATextTheServerCutIsDigestedAsOneThatMayCarryASecret) {
  // A text whose quoting depends on the session's escaping mode, with a marker word inside, so the
  // digest shows whether the literal was read as words.
  const std::string head = R"(SELECT a FROM t WHERE b = 'x\' OR c = 'pl-canary' AND d = ')";
  // Pads the head with 'b' to exactly n bytes; n must be at least the head's length.
  auto text = [&head](size_t n) { return head + std::string(n - head.size(), 'b'); };
  struct Case {
    const char* name;
    size_t infoKept;
    std::string info;
    bool cut;
  } cases[] = {
      {"performance_schema, at its length", kPerfSchemaInfoBytes, text(1024), true},
      {"performance_schema, a byte short", kPerfSchemaInfoBytes, text(1023), false},
      {"information_schema, at its length", kInformationSchemaInfoBytes, text(65535), true},
      {"information_schema, shorter", kInformationSchemaInfoBytes, text(1024), false},
      {"SHOW FULL PROCESSLIST", 0, text(70000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.pass("Id\tUser\tHost\tdb\tCommand\tTime\tState\tInfo\n1\tu\th:1\td\tQuery\t2\tx\t" + c.info + "\n",
                       false, 0, true, c.infoKept));
    ASSERT_EQ(h.digests.size(), 1u);
    const core::digest::DigestResult want =
        c.cut ? core::digest::mysql::DigestOfCut(c.info) : core::digest::mysql::Digest(c.info);
    EXPECT_EQ(h.digests[0].second, want.Digest);
    // The queued identifier is derived from the digest's bytes.
    EXPECT_EQ(h.digests[0].first, core::ident::IDFromBytes(want.Digest));
    // The marker must vanish exactly when the text was cut, and survive when it was whole.
    EXPECT_EQ(h.digests[0].second.find("canary") == std::string::npos, c.cut) << h.digests[0].second;
  }
}

// Two names whose metric component is empty are tallied in the total but
// get no point of their own.
TEST(Pass, ATallyWithoutComponentCountsOnlyInTheTotal) {
  Harness h;
  // User ".", host "-", command "!!" and state "--" all scrub to an empty component.
  ASSERT_TRUE(h.pass("Id\tUser\tHost\tdb\tCommand\tTime\tState\tInfo\n1\t.\t-\td\t!!\t2\t--\tNULL\n"));
  const Points got = h.points();
  EXPECT_EQ(got.at("mysql.totals.processlist.command.count"), 1);
  EXPECT_EQ(got.at("mysql.totals.processlist.state.count"), 1);
  EXPECT_EQ(got.at("mysql.totals.processlist.callers.count"), 1);
  // Ten points means only the five kinds' count and time_us totals; the non-empty raw texts still
  // count toward the totals.
  EXPECT_EQ(got.size(), 10u);  // the totals only; the user "." scrubs to "" too
}

// Each run of digits becomes a single '?', so "12" and "3" give the same state. "Sending data" is
// asked twice so that the second call takes the remembered path and must answer the same.
TEST(Pass, DigitFreeStatesAreRemembered) {
  Harness h;
  EXPECT_EQ(h.pl->digestState("Waiting on 3 tables"), "Waiting on ? tables");
  EXPECT_EQ(h.pl->digestState("Waiting on 12 tables"), "Waiting on ? tables");
  EXPECT_EQ(h.pl->digestState("a1b22c333"), "a?b?c?");
  EXPECT_EQ(h.pl->digestState("Sending data"), "Sending data");
  EXPECT_EQ(h.pl->digestState("Sending data"), "Sending data");
}

// TIME "soon" fails ReadRow. Pass returns before endPass, so no sample is sent and the error text
// names the column and value.
TEST(Pass, AnUnreadableRowEndsThePassWithNothingSent) {
  Harness h;
  auto s = h.pass("Id\tUser\tHost\tdb\tCommand\tTime\tState\tInfo\n1\tu\th\td\tQuery\tsoon\tx\tNULL\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "processlist: column TIME: not a number: soon");
  EXPECT_TRUE(h.samples.empty());
}

// "Long Running Query": once per connection while every pass sees it over
// the threshold; again after a pass that did not.
TEST(Pass, LongRunningQueriesAreReportedOncePerEpisode) {
  // Builds a row with the given id and TIME; the defaults give a running query with a verb on
  // database shop.
  const std::string header = "Id\tUser\tHost\tdb\tCommand\tTime\tState\tInfo\n";
  auto row = [](int id, int time, const char* command = "Query", const char* db = "shop",
                const char* info = "SELECT * FROM orders WHERE id = 42") {
    return std::to_string(id) + "\tapp\t10.0.0.6:41022\t" + db + "\t" + command + "\t" + std::to_string(time) +
           "\texecuting\t" + info + "\n";
  };
  // With a 30-second threshold, a TIME of 30 is not over it and raises nothing; 31 is the first
  // value that does.
  Harness h(30s);
  ASSERT_TRUE(h.pass(header + row(22, 30)));
  EXPECT_TRUE(h.events.empty());
  ASSERT_TRUE(h.pass(header + row(22, 31)));
  ASSERT_EQ(h.events.size(), 1u);
  const api_client::Event& e = h.events[0];
  const uint64_t id = core::ident::IDFromString("select * from orders where id=?");
  EXPECT_EQ(e.Type, "Long Running Query");
  EXPECT_EQ(e.Level, "info");
  EXPECT_EQ(e.Host, kHost);
  // Start is the pass's time from the fake clock, not when the query began.
  EXPECT_EQ(e.Start, 1700000000u);
  EXPECT_EQ(e.UUID.size(), 32u);
  EXPECT_EQ(e.Metric, "host.queries.q." + HexID(id) + ".time_us");
  // Duration is the row's TIME in seconds, and the message repeats it.
  EXPECT_EQ(e.Duration, 31);
  EXPECT_EQ(e.Digest, id);
  EXPECT_EQ(e.Message, "Query " + HexID(id) + " from user 'app' on database 'shop' has been running for 31 seconds.");
  // The serialized form is pinned in full: the metric carries the hex identifier, and the digest
  // appears as a decimal string.
  EXPECT_EQ(api_client::ToJSON(e),
            R"({"start":1700000000,"uuid":")" + e.UUID +
                R"(","host":77,"type":"Long Running Query","group":"","metric":"host.queries.q.81cf91ba4c2e30d9.time_us",)"
                R"("duration":31,"level":"info","score":0,"digest":"9353855180399849689","message":"Query 81cf91ba4c2e30d9 )"
                R"(from user 'app' on database 'shop' has been running for 31 seconds.","meta":""})");

  // Still over the threshold in the next pass, so connection 22 stays reported and no second event
  // is sent.
  ASSERT_TRUE(h.pass(header + row(22, 32)));
  EXPECT_EQ(h.events.size(), 1u);
  // A pass without connection 22 ends its episode, so the next time it is over the threshold it is
  // reported again.
  ASSERT_TRUE(h.pass(header + row(23, 1)));  // 22 gone
  // With a NULL database, the message drops its "on database" clause, as checked below.
  ASSERT_TRUE(h.pass(header + row(22, 40, "Query", "NULL")));
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_EQ(h.events[1].Message,
            "Query " + HexID(id) + " from user 'app' has been running for 40 seconds.");

  // Never for a sleeping row, nor one without a query.
  ASSERT_TRUE(h.pass(header + row(30, 99, "Sleep") + row(31, 99, "Query", "shop", "/* nothing */") +
                     row(32, 99, "Binlog Dump")));
  EXPECT_EQ(h.events.size(), 2u);
}

TEST(Pass, AThresholdBelowOneSecondCountsAsZero) {
  // 500ms counts in whole seconds as 0 but is not the "off" value. A TIME of 0 is not over 0 and 1
  // is, so exactly one event is raised.
  Harness h(500ms);
  ASSERT_TRUE(h.pass("Id\tUser\tHost\tdb\tCommand\tTime\tState\tInfo\n"
                     "1\tu\th:1\td\tQuery\t0\tx\tselect 1\n"
                     "2\tu\th:1\td\tQuery\t1\tx\tselect 1\n"));
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_NE(h.events[0].Message.find("running for 1 seconds."), std::string::npos);
}

// Rows without a usable identifier, user, time or command are tallied but
// get no per-connection work: no event, no lock detector input.
TEST(Pass, RowsWithoutConnectionGetNoPerConnectionWork) {
  // Each of the six rows lacks one thing: a NULL identifier, identifier 0, an empty user, a NULL
  // TIME, a NULL command, or the Daemon command.
  Harness h(1s);
  h.pl->Locks().Enable(kPrefix);
  ASSERT_TRUE(h.pass("Id\tUser\tHost\tdb\tCommand\tTime\tState\tInfo\n"
                     "NULL\tu\th:1\td\tQuery\t9\tx\tselect 1\n"
                     "0\tu\th:1\td\tQuery\t9\tx\tselect 1\n"
                     "3\t\th:1\td\tQuery\t9\tx\tselect 1\n"
                     "4\tu\th:1\td\tQuery\tNULL\tx\tselect 1\n"
                     "5\tu\th:1\td\tNULL\t9\tx\tselect 1\n"
                     "6\tu\th:1\td\tDaemon\t9\tx\tselect 1\n"));
  // All six still count as queries, yet with the detector enabled no statement is sent and no
  // event is raised.
  EXPECT_EQ(h.points().at("mysql.totals.processlist.query.count"), 6);
  EXPECT_TRUE(h.events.empty());
  EXPECT_TRUE(h.sql->Sent().empty());
}

// The captured lock waits: 24 holds the row, 25 waits on 24 and blocks 26,
// so only 24 (".lock" of its current query) and 26 (".locked") count.
TEST(Pass, TheLockDetectorSeesTheCapturedWaits) {
  Harness h;
  h.pl->Locks().Enable(kPrefix);
  // Answers are matched by a substring of the statement. In the waits, trx 26 blocks 28 and 27,
  // and 27 blocks 28.
  testing::Answer(*h.sql, "innodb_lock_waits",
              "blocking_trx_id\ttrx_id\ttrx_mysql_thread_id\n27\t28\t26\n26\t28\t26\n26\t27\t25\n");
  // Only trx 26 never appears on the waiting side of the first answer, and the second statement
  // asks for it alone. This answer maps it to connection 24.
  testing::Answer(*h.sql, "WHERE trx_id IN", "trx_id\ttrx_mysql_thread_id\n28\t26\n27\t25\n26\t24\n");
  ASSERT_TRUE(h.pass(kMariaDBShow));

  ASSERT_EQ(h.sql->Sent().size(), 2u);
  // The running connections in ascending order: 27 (Sleep) and the reading connection 30 are not
  // among them.
  EXPECT_EQ(h.sql->Sent()[0], h.pl->Locks().LocksQuery("24,25,26,28,29"));
  EXPECT_EQ(h.sql->Sent()[1], std::string(kPrefix) + kTrxStatement + "26)");
  const Points got = h.points();
  // Two wait rows name trx 26 (connection 24) as the blocker, so the sleep digest's lock point is
  // 2. The update digest gets locked 2 but no lock point, although trx 27 blocks 28.
  EXPECT_EQ(got.at(q("select sleep(?)", "lock")), 2);
  EXPECT_EQ(got.at(q("update t set v=v+? where id=?", "locked")), 2);
  EXPECT_EQ(got.at("mysql.totals.processlist.query.lock"), 2);
  EXPECT_EQ(got.at("mysql.totals.processlist.query.locked"), 2);
  EXPECT_EQ(got.count(q("update t set v=v+? where id=?", "lock")), 0u);
}

// On-host, the captured performance_schema list feeds the sibling agent:
// addresses come from the same moment's socket_instances, the socket
// connection counts as local, the reading connection's socket was gone.
TEST(Pass, TheCapturedListFeedsTheSiblingAgent) {
  Harness h;
  // Setting serverInfo is what lets Pass pass the budget (66) on to the feed.
  common::MetricAgentDataQueue queue(512);
  h.sinks.feed.serverInfo = &queue;
  testing::Answer(*h.sql, "socket_instances",
              "THREAD_ID\tIP\tPORT\n35\t127.0.0.1\t39692\n36\t127.0.0.1\t39702\n37\t127.0.0.1\t39708\n"
              "38\t127.0.0.1\t39710\n39\t\t0\n40\t127.0.0.1\t39722\n");
  // The nine-column read with portInHost false makes the feed take addresses from
  // socket_instances, by thread identifier.
  ASSERT_TRUE(h.pass(kMariaDBPerformanceSchema, true, 66, false));
  ASSERT_EQ(h.sql->Sent().size(), 1u);
  // Every connection's thread identifier is asked for, including 43 (the reading connection) and
  // 39 (the socket connection).
  EXPECT_TRUE(h.sql->Sent()[0].ends_with("WHERE THREAD_ID IN (35,36,37,38,39,40,43)"));
  std::vector<std::pair<std::string, std::string>> got;
  while (auto d = queue.TryReceive()) {
    EXPECT_EQ(d->Type, common::kMetricAgentDataConninfo);
    got.emplace_back(d->Name, d->Value);
  }
  const std::string sleepID = std::to_string(core::ident::IDFromString("select sleep(?)"));
  const std::string updateID = std::to_string(core::ident::IDFromString("update t set v=v+? where id=?"));
  // Each record is keyed by IP:port, with the identifier, user, database, query identifier and
  // TIME joined by newlines. Row 27 has no query, so its identifier is 0; row 29's NULL database
  // becomes null_database.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"127.0.0.1:39692", "24\napp\nshop\n" + sleepID + "\n5"},
      {"127.0.0.1:39702", "25\napp\nshop\n" + updateID + "\n4"},
      {"127.0.0.1:39708", "26\napp\nshop\n" + updateID + "\n4"},
      {"127.0.0.1:39710", "27\napp\nshop\n0\n4"},
      {"127.0.0.1:39722", "29\napp\nnull_database\n" + sleepID + "\n4"},
  };
  EXPECT_EQ(got, want);
  // Thread 39's empty IP and port 0 count as local. Thread 43, absent from the answer, is
  // discarded, so neither gets a record.
  EXPECT_EQ(h.pl->Feed().Counts().unix, 1u);
  EXPECT_EQ(h.pl->Feed().Counts().discarded, 1u);
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::processlist
