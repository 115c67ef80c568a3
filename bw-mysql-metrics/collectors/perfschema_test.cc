// The statement-history task's start over a scripted server: where it
// reads the server's start time from, and when it gives up.

#include "bw-mysql-metrics/collectors/perfschema.h"

#include <gtest/gtest.h>

#include "bw-mysql-metrics/collectors/test_rig.h"
#include "log/logtest/logtest.h"
#include "sqldb/errors.h"
#include "testing/sqlfake/sqlfake.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

using testkit::Rig;
namespace sqlfake = ::bw::testing::sqlfake;

constexpr char kTag[] = "/*test*/ ";
constexpr char kHistory[] = "performance_schema.events_statements_history_long";

class SamplesPSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.env.db = sql.DB();
    rig.env.probes.perfSchemaSamplesTable = kHistory;
    // The identity provider's warm-up, when the task first asks for it.
    sql.Expect(std::string(kTag) + perfschema::kWarmupSQL).Returns({"DIGEST", "MAX(DIGEST_TEXT)"});
  }

  // Runs the task over the script while body hands it ticks.
  void run(const std::function<void(Rig::Ticking&)>& body) {
    auto ids = std::make_shared<IDProviderOnce>();
    auto chain = std::make_shared<queryagent::filter::FilterChain>(queryagent::filter::NewFilterChain({}));
    Rig::Ticking t;
    t.task = chan::Go(perfschema::kSamplesTask, [&](const chan::Signal& stop) {
      Context ctx(rig.env, perfschema::kSamplesTask, clock::Real(), stop);
      SamplesPS c(ctx, ids, chain);
      RunPeriodic(c, ctx, t.ticks);
    });
    body(t);
  }

  std::shared_ptr<log::logtest::CaptureSink> sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs{sink, log::LogLevel::kInfo};
  sqlfake::Script sql;
  Rig rig;
};

// information_schema's status refused: performance_schema's answers, and
// the history's times are placed by the start time read there (the server
// started 3600 s before its "now", the tick's second). A poll that finds no
// rows has the start time read again, from performance_schema alone.
TEST_F(SamplesPSTest, StartTimeComesFromPerformanceSchemaForGoodOnceInformationSchemaRefuses) {
  sql.Expect(std::string(kTag) + perfschema::kStartTimeSQLIS).Fails(sqldb::kErUnknownTable, "Unknown table");
  for (const char* now : {"1700000000", "1700000001"}) {
    sql.Expect(std::string(kTag) + perfschema::kStartTimeSQLPS).Returns({"start", "now"}, {{"1699996400.000000", now}});
    // How much of a text the server keeps is read with the start time.
    sql.Expect(std::string(kTag) + perfschema::kSQLTextLengthSQL).Returns({"length"}, {{"1024"}});
    sql.ExpectMatch("^/\\*test\\*/ select thread_id, event_id, digest, IFNULL\\(current_schema,''\\), -3500 \\+ "
                    "timer_start .* from performance_schema.events_statements_history_long where")
        .Returns({"thread_id", "event_id", "digest", "schema", "start", "wait", "timer_end", "errno", "warnings"});
  }
  run([&](Rig::Ticking& t) {
    for (uint32_t second : {100, 101}) {
      t.Tick(second);
      // Bounded, so that a pass that sends nothing fails the test.
      auto s = rig.env.metricData.ReceiveFor(std::chrono::seconds(10)).value;
      ASSERT_TRUE(s) << second;
      EXPECT_EQ(s->Get("agents.bw_mysql_metrics.samples.row_count").Value, 0) << second;
    }
  });
  EXPECT_FALSE(sink->Contains(perfschema::kUptimeFailed)) << sink->Text();
}

// Neither answers: the task says so and ends, without reading the history.
TEST_F(SamplesPSTest, NoStartTimeFromEitherSchemaEndsTheTask) {
  sql.Expect(std::string(kTag) + perfschema::kStartTimeSQLIS).Fails(sqldb::kErUnknownTable, "Unknown table");
  sql.Expect(std::string(kTag) + perfschema::kStartTimeSQLPS).Fails(sqldb::kErNoSuchTable, "Table doesn't exist");
  run([&](Rig::Ticking& t) {
    t.Tick(100);
    t.task.Join();  // ended by itself: the ticks are still open
  });
  EXPECT_TRUE(sink->Contains(std::string(perfschema::kSamplesFatal) + " cannot get Uptime from I_S nor P_S"))
      << sink->Text();
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
