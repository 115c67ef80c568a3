// The mutex points of one row and the mutex gate's choices.

#include "bw-mysql-metrics/collectors/mutex_metrics.h"

#include <gtest/gtest.h>

#include "bw-mysql-metrics/collectors/test_rig.h"
#include "log/logtest/logtest.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

using testkit::Rig;

TEST(MutexPoints, CountAndWaitWhenThereIsOne) {
  struct Case {
    uint64_t count;
    std::optional<double> wait;
    size_t points;
  } cases[] = {{5, std::nullopt, 1}, {5, 0.0, 1}, {5, 12.5, 2}, {0, 3.0, 0}};
  for (const Case& c : cases) {
    core::telemetry::Sample s;
    AddMutexPoints(s, "buf_pool_mutex", c.count, c.wait);
    EXPECT_EQ(s.GetNumMetrics(), c.points);
    if (c.points > 0) {
      EXPECT_EQ(s.Get("mysql.mutex.innodb.buf_pool_mutex.count").Value, 5);
      // 'd' is the type code the sample stores for kTypeDerive.
      EXPECT_EQ(s.Get("mysql.mutex.innodb.buf_pool_mutex.count").Type, 'd');
    }
    if (c.points > 1) {
      EXPECT_EQ(s.Get("mysql.mutex.innodb.buf_pool_mutex.wait_us").Value, 12.5);
    }
  }
}

// Off, performance_schema unusable, or the probe failing: silent unless
// the option is "true".
TEST(MutexMetricsGate, Choices) {
  struct Case {
    const char* choice;
    bool perfSchema;
    bool told;
  } cases[] = {{"false", true, false}, {"auto", false, false}, {"auto", true, false},
               {"true", false, true},  {"true", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.choice) + (c.perfSchema ? " ps" : " no ps"));
    // Capture starts at debug level, so any stray line, not only the warning, shows up in
    // sink->Take().
    auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
    log::logtest::SinkScope logs(sink, log::LogLevel::kDebug);
    Rig rig;
    ASSERT_TRUE(rig.opts.mutexMetrics.Set(c.choice));
    rig.env.probes.perfSchemaAvailable = c.perfSchema;
    // The unreachable database makes mutexMetricsAvailable's query fail, so the probe itself is
    // exercised.
    if (c.perfSchema) rig.UnreachableDB();
    chan::Signal stop;
    Context ctx(rig.env, kMutexMetricsTask, clock::Real(), stop);
    EXPECT_FALSE(mutexMetricsGate(ctx));
    auto ev = rig.env.eventQueue.TryReceive();
    if (c.told) {
      // The warning is logged as the bare event type, in exactly one line.
      EXPECT_EQ(sink->Take(), std::vector<std::string>{kMutexMetricsUnavailable});
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->Type, "Mutex Metrics Unavailable");
      EXPECT_EQ(ev->Level, "warn");
      EXPECT_EQ(ev->Message, "Try enabling 'wait/synch/mutex/innodb/%' in P_S.setup_instruments");
    } else {
      // In the silent cases neither a log line nor an event may appear.
      EXPECT_TRUE(sink->Take().empty());
      EXPECT_FALSE(ev);
    }
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
