/*
 * Exercises the connection-info code from the hash and address helpers up through whole passes of
 * ConninfoFeed. The bundle tests drive ConninfoBundles directly. FeedTest runs BeginPass, Consider
 * and Send against a fake SQL script, a fake resolver backed by names_, and a real queue that
 * pass() drains, then checks the offered records, the SQL sent and the logged summary. Several
 * tests run successive passes at chosen seconds to show what the two sketches remember between
 * passes.
 */
#include "bw-mysql-metrics/processlist/conninfo.h"

#include <gtest/gtest.h>

#include <map>

#include "bw-mysql-metrics/processlist/test_rows.h"
#include "log/logtest/logtest.h"

namespace bw::bw_mysql_metrics::processlist {
namespace {

using testing::Answer;
using testing::Refuse;

// The comment prefix the socket lookup must carry, checked against the SQL the fake receives.
constexpr char kPrefix[] = "/*bwopts=sampleexplain*/ ";
// Tab-separated header that each fake socket_instances answer begins with; every following line is
// one row.
constexpr char kSocketHeader[] = "THREAD_ID\tIP\tPORT\n";

// Check values computed apart from the code (CRC-64/XZ of the eight bytes).
TEST(HashUint64, IsCrc64XZOfTheLittleEndianBytes) {
  EXPECT_EQ(hashUint64(0), 0xb66a73654282cac0ull);
  EXPECT_EQ(hashUint64(1), 0x6cd4e6ca85059580ull);
  EXPECT_EQ(hashUint64(42), 0xc26850ff1398c90eull);
  EXPECT_EQ(hashUint64(0x3837363534333231ull), 0x5c8b80482bac7809ull);  // "12345678"
}

// Literals only: the unbracketed "::1:5000" parses, a name with a port does not, and port 0 or no
// port fails.
TEST(ValidIPAndPort, AcceptsLiteralsWithAPort) {
  EXPECT_TRUE(validIPAndPort("10.0.0.5:53412"));
  EXPECT_TRUE(validIPAndPort("[::1]:5000"));
  EXPECT_TRUE(validIPAndPort("::1:5000"));
  EXPECT_FALSE(validIPAndPort("10.0.0.5:0"));
  EXPECT_FALSE(validIPAndPort("10.0.0.5"));
  EXPECT_FALSE(validIPAndPort("app-host:3306"));
  EXPECT_FALSE(validIPAndPort("localhost"));
}

// Only id and runtime matter to the bundles' ordering.
Conninfo ci(uint64_t id, uint32_t runtime) {
  Conninfo c;
  c.id = id;
  c.runtime = runtime;
  return c;
}

std::vector<uint64_t> ids(const std::vector<Conninfo>& cis) {
  std::vector<uint64_t> out;
  for (const auto& c : cis) out.push_back(c.id);
  return out;
}

// Descending runtime; equal to the smallest goes after it, equal to the
// largest before it; a full group drops the shortest.
TEST(ConninfoBundles, KeepTheLongestRunningInOrder) {
  // With room for 4 the group ends as runtimes 9, 9, 7, 5: id 5 displaces id 2, the later of the
  // two records at runtime 5.
  ConninfoBundles b(4);
  b.AddConninfo(0, ci(1, 5));
  b.AddConninfo(0, ci(2, 5));   // equal to the smallest: after
  b.AddConninfo(0, ci(3, 9));   // front
  b.AddConninfo(0, ci(4, 9));   // equal to the largest: before
  b.AddConninfo(0, ci(5, 7));   // between: the shortest falls off
  b.AddConninfo(0, ci(6, 1));   // full and shortest: dropped
  // An unknown runtime is never kept.
  b.AddConninfo(0, ci(7, kUnknownRuntime));
  EXPECT_EQ(ids(b.GetConninfosAndReset()), (std::vector<uint64_t>{4, 3, 5, 1}));
  EXPECT_TRUE(b.GetConninfosAndReset().empty());
}

TEST(ConninfoBundles, GroupsFillInPriorityOrderWithinTheBudget) {
  ConninfoBundles b(3);
  EXPECT_TRUE(b.SpaceLeft(1));
  // Groups 2 and 1 take records without a SpaceLeft check, so these sit in their groups whatever
  // the budget.
  b.AddConninfo(2, ci(20, 50));
  b.AddConninfo(1, ci(10, 20));
  b.AddConninfo(0, ci(1, 1));
  b.AddConninfo(0, ci(2, 2));
  EXPECT_TRUE(b.SpaceLeft(1));
  // Group 0 holds 2 and group 1 holds 1, so 3 is not below the budget of 3.
  EXPECT_FALSE(b.SpaceLeft(2));
  b.AddConninfo(0, ci(3, 3));
  EXPECT_FALSE(b.SpaceLeft(1));
  EXPECT_TRUE(b.SpaceLeft(0));
  EXPECT_THROW(b.SpaceLeft(3), std::logic_error);
  // Group 0 alone fills the budget of 3, so the group 1 and group 2 records are cut off; within
  // group 0, runtimes 3, 2, 1 come out longest first.
  EXPECT_EQ(ids(b.GetConninfosAndReset()), (std::vector<uint64_t>{3, 2, 1}));

  ConninfoBundles c(3);
  c.AddConninfo(2, ci(20, 50));
  c.AddConninfo(1, ci(10, 20));
  c.AddConninfo(0, ci(1, 1));
  // Output follows group order, not runtime: group 0's runtime-1 record comes before runtimes 20
  // and 50.
  EXPECT_EQ(ids(c.GetConninfosAndReset()), (std::vector<uint64_t>{1, 10, 20}));
}

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }
  void make() {
    sinks_.serverInfo = &queue_;
    sinks_.commentPrefix = kPrefix;
    // Names missing from names_ fail to resolve.
    sinks_.resolve = [this](std::string_view name) {
      auto it = names_.find(std::string(name));
      return it == names_.end() ? common::ResolvedStr{common::ResolverFailed, ""} : it->second;
    };
    sinks_.socketDetailsOk = [this] { ++socketDetailsOk_; };
    auto f = ConninfoFeed::New();
    ASSERT_TRUE(f);
    feed_ = std::move(*f);
  }

  static ConninfoRow row(uint64_t id, std::string_view host, uint32_t runtime = 3, std::string_view command = "Query",
                         std::optional<double> thread = std::nullopt) {
    ConninfoRow r;
    r.id = id;
    r.host = host;
    r.threadID = thread;
    r.command = command;
    r.user = "app";
    r.db = "shop";
    r.runtime = runtime;
    return r;
  }

  // One pass at second now over the rows; the records offered.
  std::vector<common::MetricAgentData> pass(uint32_t now, const std::vector<ConninfoRow>& rows, uint32_t budget = 66,
                                            bool portInHost = true, Status* status = nullptr) {
    feed_->BeginPass(now, budget, portInHost);
    for (const auto& r : rows) feed_->Consider(r);
    Status s = feed_->Send(*sql_->DB(), stop_, sinks_);
    if (status) *status = s;
    else EXPECT_TRUE(s) << s.error().Text();
    std::vector<common::MetricAgentData> out;
    while (auto d = queue_.TryReceive()) out.push_back(std::move(*d));
    return out;
  }

  std::shared_ptr<log::logtest::CaptureSink> logs_ = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope scope_{logs_, log::LogLevel::kDebug};
  // Capacity 512, which the full-queue test relies on.
  common::MetricAgentDataQueue queue_{512};
  std::map<std::string, common::ResolvedStr> names_;
  int socketDetailsOk_ = 0;
  std::unique_ptr<testing::sqlfake::Script> sql_ = testing::NewScript();
  chan::Signal stop_;
  ConninfoSinks sinks_;
  std::unique_ptr<ConninfoFeed> feed_;
};

TEST_F(FeedTest, TheRecordOfOneConnection) {
  ConninfoRow r = row(42, "10.0.0.5:53412");
  r.queryId = 0;
  auto got = pass(1000, {r});
  ASSERT_EQ(got.size(), 1u);
  // The record's name is the endpoint, and its value joins id, user, database, query id and
  // runtime with line feeds.
  EXPECT_EQ(got[0].Type, 2u);
  EXPECT_EQ(got[0].Name, "10.0.0.5:53412");
  EXPECT_EQ(got[0].Value, "42\napp\nshop\n0\n3");
  EXPECT_EQ(socketDetailsOk_, 1);
  EXPECT_TRUE(logs_->Contains("MetricAgentConninfo: 1 total, 1 sent, 0 completed, 0 unix, 0 resolved, 0 resolving, "
                              "0 unresolved, 0 discarded. Error: <nil>"));

  // The unbracketed IPv6 literal goes out in bracketed form, the missing database as
  // null_database, and query id 0xabc as its decimal 2748.
  r = row(43, "::1:5000");
  r.db = std::nullopt;
  r.queryId = 0xabc;
  got = pass(1000, {r});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "[::1]:5000");
  EXPECT_EQ(got[0].Value, "43\napp\nnull_database\n2748\n3");
}

TEST_F(FeedTest, TheLongestRunningNewConnectionsFillTheBudget) {
  std::vector<std::string> hosts;  // the rows point into them
  for (uint32_t i = 1; i <= 100; ++i) hosts.push_back("10.0.0.5:" + std::to_string(1000 + i));
  std::vector<ConninfoRow> rows;
  // Row i has runtime i, so the budget of 66 keeps runtimes 100 down to 35.
  for (uint32_t i = 1; i <= 100; ++i) rows.push_back(row(i, hosts[i - 1], i));
  auto got = pass(1000, rows);
  ASSERT_EQ(got.size(), 66u);
  EXPECT_EQ(got.front().Name, "10.0.0.5:1100");
  EXPECT_EQ(got.back().Name, "10.0.0.5:1035");
  // The other 34 come next pass, as new connections again.
  got = pass(1001, rows);
  ASSERT_EQ(got.size(), 34u);
  EXPECT_EQ(got.front().Name, "10.0.0.5:1034");
}

// Sent at 1000: quiet until 1015, again from 1016 unless sleeping. A
// connection sent before goes after new ones, long-running before the rest.
TEST_F(FeedTest, ARecordIsSentAgainAfterSixteenSeconds) {
  EXPECT_EQ(pass(1000, {row(1, "10.0.0.5:1")}).size(), 1u);
  for (uint32_t now = 1001; now <= 1015; ++now) EXPECT_TRUE(pass(now, {row(1, "10.0.0.5:1")}).empty()) << now;
  // At 1016 it is eligible again, but a re-sent connection in Sleep is skipped.
  EXPECT_TRUE(pass(1016, {row(1, "10.0.0.5:1", 3, "Sleep")}).empty());
  EXPECT_EQ(pass(1016, {row(1, "10.0.0.5:1")}).size(), 1u);

  // Budget 2: two new ones fill it; the short one sent before waits.
  auto got = pass(1100, {row(1, "10.0.0.5:1", 3), row(3, "10.0.0.5:3", 20), row(2, "10.0.0.5:2", 1)}, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "10.0.0.5:3");
  EXPECT_EQ(got[1].Name, "10.0.0.5:2");
  // A new one, then the long-running one sent before; the short one waits.
  got = pass(1200, {row(1, "10.0.0.5:1", 3), row(3, "10.0.0.5:3", 20), row(4, "10.0.0.5:4", 1)}, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "10.0.0.5:4");
  EXPECT_EQ(got[1].Name, "10.0.0.5:3");
}

TEST_F(FeedTest, LocalSocketsAreNeverSentAndNeverConsideredAgain) {
  // HOST "localhost" has no colon while the port is carried in HOST, so it counts as a local
  // socket and is marked done.
  EXPECT_TRUE(pass(1000, {row(5, "localhost")}).empty());
  EXPECT_TRUE(logs_->Contains("1 total, 0 sent, 0 completed, 1 unix"));
  logs_->Take();
  // Marked done, so Consider skips it and the pass has no records.
  EXPECT_TRUE(pass(1100, {row(5, "localhost")}).empty());
  EXPECT_FALSE(logs_->Contains("MetricAgentConninfo:"));  // nothing to handle, no summary

  // Without the port in HOST (performance_schema) a bare name is nothing.
  EXPECT_TRUE(pass(1000, {row(6, "app-host")}, 66, false).empty());
  EXPECT_FALSE(logs_->Contains("MetricAgentConninfo:"));
}

// performance_schema: addresses from socket_instances by thread.
TEST_F(FeedTest, AddressesAreCompletedFromTheThreadsSockets) {
  // Thread 35 is a TCP socket, 39 a local socket (empty IP, port 0), 41 an IPv6 socket, 42 an
  // unusable IP, and 43 has no row at all.
  Answer(*sql_, "socket_instances",
             std::string(kSocketHeader) +
                 "35\t127.0.0.1\t39692\n"
                 "39\t\t0\n"
                 "41\t::1\t5000\n"
                 "42\tnot-an-ip\t5000\n");
  // With portInHost false every row with a thread waits on the lookup for its host: row 28 ends as
  // a local socket, row 31 gets no address and row 32 has no socket row.
  auto got = pass(1000,
                  {row(24, "127.0.0.1", 5, "Query", 35), row(28, "localhost", 4, "Query", 39),
                   row(30, "::1", 3, "Query", 41), row(31, "x", 2, "Query", 42), row(32, "", 1, "Query", 43)},
                  66, false);
  ASSERT_EQ(sql_->Sent().size(), 1u);
  EXPECT_EQ(sql_->Sent()[0], std::string(kPrefix) + kSocketLookupStatement + "35,39,41,42,43)");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "127.0.0.1:39692");
  EXPECT_EQ(got[1].Name, "[::1]:5000");
  EXPECT_TRUE(logs_->Contains("Invalid thrId(true,42.000000), ip(true,not-an-ip) or port(true,5000): [<nil>]"));
  EXPECT_TRUE(logs_->Contains("Invalid/missing host for id=31 user=[app] db=[shop]"));
  // Rows 24, 28 and 30 are completed, 28 of them as unix; rows 31 and 32 are discarded.
  EXPECT_TRUE(logs_->Contains("MetricAgentConninfo: 5 total, 2 sent, 3 completed, 1 unix, 0 resolved, 0 resolving, "
                              "0 unresolved, 2 discarded. Error: <nil>"));
}

TEST_F(FeedTest, ASocketLookupErrorFailsThePassBeforeSending) {
  // The lookup's error, with its code 1142, is returned from Send before any record is offered or
  // summarized.
  Refuse(*sql_, "socket_instances", Error("Error 1142 (42000): SELECT command denied", 1142));
  Status s;
  auto got = pass(1000, {row(24, "127.0.0.1", 5, "Query", 35)}, 66, false, &s);
  EXPECT_TRUE(got.empty());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), 1142);
  EXPECT_FALSE(logs_->Contains("MetricAgentConninfo:"));
}

TEST_F(FeedTest, HostNamesAreResolvedWithoutWaiting) {
  names_["app-host"] = {common::ResolverPending, ""};
  // Pending: nothing is offered and the connection stays new for the next pass.
  EXPECT_TRUE(pass(1000, {row(7, "app-host:41000")}).empty());
  EXPECT_TRUE(logs_->Contains("0 resolved, 1 resolving"));
  names_["app-host"] = {common::ResolverOK, "fe80::7"};
  auto got = pass(1001, {row(7, "app-host:41000")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "[fe80::7]:41000");

  // Unresolvable, or not a name and port: never considered again.
  EXPECT_TRUE(pass(1000, {row(8, "gone-host:41000")}).empty());
  EXPECT_TRUE(logs_->Contains("1 unresolved"));
  names_["gone-host"] = {common::ResolverOK, "10.0.0.8"};
  logs_->Take();
  EXPECT_TRUE(pass(1100, {row(8, "gone-host:41000")}).empty());
  EXPECT_FALSE(logs_->Contains("MetricAgentConninfo:"));
  // "a:b:c" is already dropped in Consider, so the pass has no records and logs no summary.
  EXPECT_TRUE(pass(1000, {row(9, "a:b:c")}).empty());
  EXPECT_FALSE(logs_->Contains("MetricAgentConninfo:"));
}

// A line feed in the user or database would shift the sibling's fields.
TEST_F(FeedTest, ALineFeedInUserOrDatabaseIsDiscarded) {
  ConninfoRow r = row(50, "10.0.0.5:1");
  r.user = "evil\nuser";
  ConninfoRow d = row(51, "10.0.0.5:2");
  d.db = "shop\n9";
  EXPECT_TRUE(pass(1000, {r, d}).empty());
  EXPECT_TRUE(logs_->Contains("0 sent, 0 completed, 0 unix, 0 resolved, 0 resolving, 0 unresolved, 2 discarded"));
  // Retried, like any discarded record, 16 s later.
  EXPECT_TRUE(pass(1015, {r}).empty());
  EXPECT_FALSE(logs_->Contains("1 total"));
}

TEST_F(FeedTest, AFullQueueStopsSendingAndFailsThePass) {
  common::MetricAgentData filler{1, "sql_mode", ""};
  // 511 fillers leave room for exactly one record in the 512-slot queue.
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(queue_.TrySend(filler));
  feed_->BeginPass(1000, 66, true);
  feed_->Consider(row(1, "10.0.0.5:1", 9));
  feed_->Consider(row(2, "10.0.0.5:2", 8));
  Status s = feed_->Send(*sql_->DB(), stop_, sinks_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(errMetricDataChannelFull));
  // The runtime-9 record goes first and fits; the runtime-8 record is refused and ends the loop.
  EXPECT_EQ(feed_->Counts().sent, 1u);
  EXPECT_TRUE(logs_->Contains("2 total, 1 sent, 0 completed, 0 unix, 0 resolved, 0 resolving, 0 unresolved, 0 "
                              "discarded. Error: metricData channel full"));
}

// Two summaries at INFO, then DEBUG until a full queue resets the count.
TEST_F(FeedTest, SummariesAreLoggedAtInfoTwice) {
  std::shared_ptr<log::logtest::CaptureSink> info = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  {
    log::logtest::SinkScope s(info, log::LogLevel::kInfo);
    // Each new localhost connection makes a pass with records and so a summary, but only the first
    // two reach INFO.
    for (uint64_t i = 1; i <= 4; ++i) pass(1000, {row(i, "localhost")});
    EXPECT_EQ(info->LinesWith("MetricAgentConninfo:").size(), 2u);
    feed_->ResetSummaryCount();
    // After the reset the next summary is at INFO again, making three.
    pass(1000, {row(9, "localhost")});
    EXPECT_EQ(info->LinesWith("MetricAgentConninfo:").size(), 3u);
  }
}

TEST_F(FeedTest, NoBudgetNoWork) {
  // With a zero budget Consider keeps nothing, so Send neither calls socketDetailsOk nor queries.
  EXPECT_TRUE(pass(1000, {row(1, "10.0.0.5:1")}, 0).empty());
  EXPECT_EQ(socketDetailsOk_, 0);
  EXPECT_TRUE(sql_->Sent().empty());
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::processlist
