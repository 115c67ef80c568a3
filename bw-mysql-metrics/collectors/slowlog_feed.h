#pragma once
// The slow-log feed: the parser's events into query analysis.
//
// startMonitoringSlowLog starts the parser over the line queue and the feed
// task "sampleMetricsSL". The feed hands every event to the query-family
// task (SampleMetrics, blocking, so metrics stay complete) and offers it to
// the sampling task (SampleStats, dropped when its 1024 places are full),
// which queues new digests and puts chosen samples on querySamples. The log
// keeps its own time: the families are flushed whenever an entry's
// completion time enters a new second (and once more at the end of the
// log), and each second's metrics carry that second of the log, however
// long after it the next entry came or the log was read. A download that
// finds no more lines (an empty batch from the parser) flushes the last
// second too: a quiet RDS log may see its next entry hours later, and its
// last second's metrics must not wait for it. When the log lags
// more than a minute behind the wall clock the feed asks the RDS download,
// through the reset queue, to jump to the end of the log.
//
// Threads: startMonitoringSlowLog on the start-up task; everything else on
// the tasks it starts, each with its context (context.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "bw-mysql-metrics/agent_env.h"
#include "bw-mysql-metrics/slowlog/parser/parser.h"
#include "chan/queue.h"
#include "chan/signal.h"
#include "checkin/checkin.h"
#include "clock/clock.h"
#include "common/err_logger.h"
#include "dbagent/sample_metrics.h"

namespace bw::bw_mysql_metrics::collectors {

inline constexpr char kSampleMetricsSL[] = "sampleMetricsSL";
inline constexpr char kSlowLogParserTask[] = "slowLogParser";
inline constexpr char kSlowLogMetricsTask[] = "slowLogSampleMetrics";
inline constexpr char kSlowLogMinutesTask[] = "slowLogMinuteTicks";
inline constexpr char kSlowLogStatsTask[] = "slowLogSampleStats";
inline constexpr std::chrono::seconds kSampleMetricsSLTimeout{180};
inline constexpr std::chrono::seconds kSlowLogMaxLag{60};
// Blocks of lines (slowlog/parser/parser.h says what bounds them in bytes).
inline constexpr size_t kSlowLogLineCapacity = slowlog::parser::kLineQueueBlocks;
inline constexpr size_t kSlowLogStatsCapacity = 1024;
// How long the feed waits, at most, for the sampling task to make room in
// its full queue before it drops the event for sampling (once per stall:
// see SlowLogFeed).
inline constexpr std::chrono::seconds kSlowLogStatsWait{1};
// The most events the feed holds for the query families before it hands
// them over; it hands over fewer whenever it would otherwise wait, and
// before every flush.
inline constexpr size_t kSlowLogFamilyBatch = 1024;

// How long the end of a log waits for the digest queue to take and
// send the new digests it refused while the log was read (its sender
// sends 64, 128, ... a tick: 5,000 new digests take about 15 ticks).
inline constexpr std::chrono::seconds kSlowLogDigestLimit{30};

inline constexpr char kSlowLogDelayed[] = "slowlog delayed %v; resetting read pointer";
inline constexpr char kTsDecreased[] = "ts decreased from %v to %v";
inline constexpr char kSampleMetricsSLErrPrefix[] = "sampleMetricsSL:";

// Asks the RDS download to jump to the end of the log.
using SlowLogResetQueue = chan::Queue<bool>;
using SlowLogEventPtr = std::shared_ptr<const slowlog::parser::QueryEvent>;

// The feed's step per event: the flush on a new second of the log, the
// check-in, the reset request while the log lags, and the hand-over to the
// two analysis tasks. The query families get the events in batches, each
// within one second of the log: a new second hands the batch held over
// before its flush. The sampling task is offered each event at once,
// without waiting (dropped when full); but a log read from a file or
// downloaded comes faster than real time, so when that queue is full the
// feed first waits, at most kSlowLogStatsWait and not past the stop, until
// the sampling task has taken half of it (the events held for the families
// are handed over before). A wait that runs out marks the sampling task as
// stalled: the feed drops without waiting until an offer succeeds again, so
// a task that stopped taking costs one bound, not one per event.
class SlowLogFeed {
 public:
  // reset may be null (the local file has no download to reset).
  SlowLogFeed(dbagent::TimeQueue& flush, dbagent::EventBatchQueue& metricsEvents, dbagent::EventQueue& statsEvents,
              SlowLogResetQueue* reset, checkin::State& checkin, const clock::Clock& clk, const chan::Signal& stop);

  void Handle(SlowLogEventPtr e);
  // Hands the events held over to the query families (a blocking send);
  // the caller does so before it waits for more.
  void HandOver();
  // The log has no more lines for now (the RDS download found its end):
  // what is held is handed over, and the last second is flushed if it has
  // events no flush took yet. Called every few seconds while the log is
  // quiet, it flushes a second once; an event of that second that comes
  // later goes with the next flush, stamped with that second again. It
  // tells the check-in the task is well, unless the last entries lagged.
  void Idle();
  // The end of the log: what is held is handed over and the families of
  // its last second are flushed too (unless an idle flush took them all).
  void End();

 private:
  void offerStats(const SlowLogEventPtr& e);
  bool awaitStatsRoom();
  void flushLastSecond();

  dbagent::TimeQueue& flush_;
  dbagent::EventBatchQueue& metricsEvents_;
  dbagent::EventBatch held_;
  dbagent::EventQueue& statsEvents_;
  SlowLogResetQueue* reset_;
  checkin::State& checkin_;
  const clock::Clock& clock_;
  const chan::Signal& stop_;
  bool statsStalled_ = false;
  common::currentError errLog_;
  int64_t lastSecond_ = 0;
  // Events came since the last flush: a second with none is not flushed
  // again (an idle flush may have taken them).
  bool unflushed_ = false;
  uint64_t delayCount_ = 0;
  int64_t lastWallSecond_ = 0;
};

// Starts the parser over lines and the feed as plain tasks on env.tasks and
// returns at once. reset is null for the local file. The signal fires once
// the feed has ended: the line queue was closed, every event has been
// counted and sampled, the last flush has been made and both analysis
// tasks have finished, and the new digests the digest queue refused were
// taken and sent (at most kSlowLogDigestLimit; no wait once the context's
// stop has fired, as at shutdown). The feed reads env's queues, digest
// queue, options (through env.fw) and the "Query Metrics" feature, which
// mirrors its check-in.
std::shared_ptr<chan::Signal> startMonitoringSlowLog(AgentEnv& env, std::shared_ptr<slowlog::parser::LineQueue> lines,
                                                     std::shared_ptr<SlowLogResetQueue> reset);

}  // namespace bw::bw_mysql_metrics::collectors
