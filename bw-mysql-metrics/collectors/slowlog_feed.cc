#include "bw-mysql-metrics/collectors/slowlog_feed.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "bw-mysql-metrics/collectors/context.h"
#include "bw-mysql-metrics/collectors/table.h"
#include "chan/select.h"
#include "core/ts/unix_seconds.h"
#include "dbagent/query_log.h"
#include "dbagent/sample_stats.h"
#include "log/log.h"

namespace bw::bw_mysql_metrics::collectors {

namespace {

using namespace std::chrono;
namespace parser = slowlog::parser;

// What the feed and its helper tasks share; held by each of them, so it
// lives until the last one has let go.
struct feedState {
  explicit feedState(AgentEnv& e)
      : env(e),
        metrics(e.fw->qa->Metrics()),
        sampling(e.fw->qa->Sampling()),
        queryLog(e.fw->qa->queryLog),
        api(e.fw->apiClient ? &e.fw->apiClient->Events : nullptr) {
    metrics.hostID = sampling.hostID = env.hostID;
  }
  AgentEnv& env;
  dbagent::MetricsSettings metrics;
  dbagent::SampleSettings sampling;
  std::string queryLog;                   // the query-log file, "" for none
  // For the tag-rate event; null without an API client (tests).
  api_client::EventsService* api = nullptr;
  // The parser's output.
  parser::EventQueue events{parser::kEventQueueBatches};
  // To the query-family task: both unbuffered, so the families of a
  // second are flushed before the next second's first batch arrives.
  dbagent::TimeQueue flush{0};
  dbagent::EventBatchQueue metricsEvents{0};
  dbagent::TimeQueue minutes{1};
  // To the sampling task; dropped when full.
  dbagent::EventQueue statsEvents{kSlowLogStatsCapacity};
  chan::Signal metricsDone, minutesDone, statsDone;
  // Never fired: the analysis tasks end when the feed closes their queues,
  // after the last events and the last flush (also at shutdown, which
  // waits for them).
  chan::Signal byQueuesOnly;
  // Fired when the feed's own loop has ended (the minute ticks stop).
  chan::Signal ended;
  // Fired when the feed has ended (startMonitoringSlowLog's result).
  std::shared_ptr<chan::Signal> finished = std::make_shared<chan::Signal>();
};

// The two analysis tasks and the minute ticks of the query families. A task
// the starter refuses (only while the process shuts down) counts as ended,
// so the feed never waits for it.
void startAnalysisTasks(const std::shared_ptr<feedState>& st, const clock::Clock& clk) {
  AgentEnv& env = st->env;
  const bool metrics = GoPlainTask(env, kSlowLogMetricsTask, metricagent::CheckinNone(), [st](Context& ctx) {
    dbagent::SampleMetrics(st->metricsEvents, st->env.metricData, st->flush, st->minutes, nullptr, st->api,
                           st->metrics, ctx.Clock(), st->byQueuesOnly);
    // Nothing waits on a consumer that is gone.
    st->flush.Close();
    st->metricsEvents.Close();
    st->metricsDone.Fire();
  });
  if (!metrics) st->metricsDone.Fire();
  const bool minuteTicks = GoPlainTask(env, kSlowLogMinutesTask, metricagent::CheckinNone(), [st](Context& ctx) {
    while (!chan::SelectUntil({&st->ended, &ctx.Stop()}, ctx.Clock().Now() + minutes(1), ctx.Clock())) {
      st->minutes.TrySend(ctx.Clock().Now());
    }
    st->minutesDone.Fire();
  });
  if (!minuteTicks) st->minutesDone.Fire();

  auto chain = dbagent::NewSampleChain(st->sampling);
  if (!chain) log::Fatalln("sample filter chain:", chain.error());  // the option checks keep this from happening
  std::unique_ptr<dbagent::QueryLog> queryLog;
  if (!st->queryLog.empty()) {
    auto opened = dbagent::OpenQueryLog(st->queryLog);
    if (opened) {
      queryLog = std::move(*opened);
    } else {
      log::Warnln("query log:", opened.error());
    }
  }
  auto stats = std::make_shared<dbagent::SampleStats>(st->sampling, std::move(*chain), env.digestQueue,
                                                      &env.querySamples, nullptr, std::move(queryLog), clk);
  const bool sampling = GoPlainTask(env, kSlowLogStatsTask, metricagent::CheckinNone(), [st, stats](Context& ctx) {
    stats->Run(st->statsEvents, st->byQueuesOnly);
    // The new digests of a log must reach the API before the agent ends:
    // the local file is read once, and the RDS download ends with the agent
    // (at shutdown the stop has fired: the kept digests are offered once
    // more, for the queue's last send, and nothing waits).
    stats->FinishDigests(ctx.Stop(), kSlowLogDigestLimit);
    st->statsEvents.Close();
    st->statsDone.Fire();
  });
  if (!sampling) st->statsDone.Fire();
}

// The flush that closes a second of the log. The families stamp their
// sample with the second this time falls in, so it is that second itself:
// not the time of the entry that ended it, which may come hours or days
// later, nor the second after it.
clock::TimePoint flushTime(int64_t second) { return clock::TimePoint(seconds(second)); }

// sampleMetricsSL: every event of the parser through the feed step, until
// the parser's queue ends; then the last flush and the analysis tasks'
// end, in order. The stop does not end it: the parser ends on the stop
// and closes its queue, so what was read before is still counted.
void sampleMetricsSL(const std::shared_ptr<feedState>& st, SlowLogResetQueue* reset, Context& ctx,
                     core::polytick::Subscriber* sub) {
  SlowLogFeed feed(st->flush, st->metricsEvents, st->statsEvents, reset, *ctx.Checkin(), ctx.Clock(), ctx.Stop());
  // The subscription only names the check-in; it is given up when the
  // ticker stops, so the shutdown's wait for the tickers is not held up.
  const chan::Signal* tickerStop = sub != nullptr ? &ctx.OneSecondTicker().StopCh() : nullptr;
  for (;;) {
    if (st->events.Size() == 0) feed.HandOver();  // nothing more to add now
    const size_t which = chan::Select({&st->events, tickerStop});
    if (which == 1) {
      sub->Unsubscribe();
      tickerStop = nullptr;
      continue;
    }
    auto batch = st->events.TryReceive();
    if (!batch) break;  // the parser has ended
    if (batch->empty()) feed.Idle();  // the log has no more lines for now
    for (auto& e : *batch) feed.Handle(std::move(e));
  }
  feed.End();
  st->metricsEvents.Close();
  st->flush.Close();
  st->metricsDone.Wait();
  st->statsEvents.Close();
  st->statsDone.Wait();
}

}  // namespace

SlowLogFeed::SlowLogFeed(dbagent::TimeQueue& flush, dbagent::EventBatchQueue& metricsEvents,
                         dbagent::EventQueue& statsEvents, SlowLogResetQueue* reset, checkin::State& checkin,
                         const clock::Clock& clk, const chan::Signal& stop)
    : flush_(flush),
      metricsEvents_(metricsEvents),
      statsEvents_(statsEvents),
      reset_(reset),
      checkin_(checkin),
      clock_(clk),
      stop_(stop),
      errLog_(common::ErrLogger(kSampleMetricsSLErrPrefix, seconds(60), true, clk)) {}

void SlowLogFeed::Handle(SlowLogEventPtr e) {
  const clock::TimePoint completed = e->CompletionTimestamp();
  const int64_t s = core::ts::UnixSeconds(completed);
  if (s < lastSecond_) {
    checkin_.Error("");
    errLog_.Update(Error(log::Sprintf(kTsDecreased, lastSecond_, s)));
  } else if (s > lastSecond_ && lastSecond_ == 0) {
    lastSecond_ = s;
  } else if (s > lastSecond_) {
    // The second before is complete: its events first, then its flush.
    HandOver();
    flushLastSecond();
    if (reset_ == nullptr) {
      checkin_.Ok();
    } else if (const auto lag = clock_.Now() - completed; lag > kSlowLogMaxLag) {
      const int64_t wallSecond = core::ts::UnixSeconds(clock_.Now()) % 60;
      if (wallSecond != lastWallSecond_) {
        if (++delayCount_ % 10 == 0) {
          log::Warnf(kSlowLogDelayed, duration_cast<nanoseconds>(lag));
          reset_->TrySend(true);
        }
      }
      lastWallSecond_ = wallSecond;
      checkin_.Error("");
    } else {
      delayCount_ = 0;
      checkin_.Ok();
    }
    lastSecond_ = s;
  }
  offerStats(e);
  held_.push_back(std::move(e));
  unflushed_ = true;
  if (held_.size() >= kSlowLogFamilyBatch) HandOver();
}

void SlowLogFeed::offerStats(const SlowLogEventPtr& e) {
  if (statsEvents_.TrySend(e)) {
    statsStalled_ = false;
  } else if (awaitStatsRoom()) {
    statsEvents_.TrySend(e);
  }
}

bool SlowLogFeed::awaitStatsRoom() {
  if (statsStalled_ || stop_.Fired()) return false;
  HandOver();  // the families never wait on the sampling task
  const auto room = statsEvents_.RoomFor(std::max<size_t>(1, statsEvents_.Capacity() / 2));
  if (chan::SelectUntil({&stop_, &room}, clock_.Now() + kSlowLogStatsWait, clock_) == 1u) return true;
  statsStalled_ = !stop_.Fired();
  return false;
}

void SlowLogFeed::HandOver() {
  if (!held_.empty()) metricsEvents_.Send(std::exchange(held_, {}));
}

void SlowLogFeed::flushLastSecond() {
  if (!unflushed_ || lastSecond_ == 0) return;
  flush_.Send(flushTime(lastSecond_));
  unflushed_ = false;
}

// The download comes back every few seconds while the log is quiet: the
// second is flushed once, as the next entry or the end would have.
void SlowLogFeed::Idle() {
  HandOver();
  flushLastSecond();
  // The download has read the log to its end: unless its last entries
  // lagged, the task is well however long the server stays quiet (its
  // watchdog hears so).
  if (delayCount_ == 0) checkin_.Ok();
}

void SlowLogFeed::End() {
  HandOver();
  flushLastSecond();
}

std::shared_ptr<chan::Signal> startMonitoringSlowLog(AgentEnv& env, std::shared_ptr<parser::LineQueue> lines,
                                                     std::shared_ptr<SlowLogResetQueue> reset) {
  auto st = std::make_shared<feedState>(env);
  const bool parsing = GoPlainTask(env, kSlowLogParserTask, metricagent::CheckinNone(),
                                   [lines, st](Context& ctx) { parser::Run(*lines, st->events, ctx.Stop()); });
  if (!parsing) {  // only while the process shuts down: nothing will be read
    lines->Close();
    st->events.Close();
  }
  std::shared_ptr<core::polytick::Subscriber> sub;
  if (env.oneSecondTicker) sub = env.oneSecondTicker->Subscribe(kSampleMetricsSL);
  features::Feature* queryMetrics = env.features != nullptr ? env.features->queryMetrics.get() : nullptr;
  const bool started = GoPlainTask(
      env, kSampleMetricsSL, metricagent::CheckinHandle(kSampleMetricsSL, kSampleMetricsSLTimeout),
      [st, reset, sub, queryMetrics](Context& ctx) {
        if (queryMetrics != nullptr) queryMetrics->MirrorCheckin(*ctx.Checkin());
        startAnalysisTasks(st, ctx.Clock());
        sampleMetricsSL(st, reset.get(), ctx, sub.get());
        if (sub) sub->Unsubscribe();
        st->ended.Fire();
        st->minutesDone.Wait();
        st->finished->Fire();
      });
  if (!started) st->finished->Fire();
  return st->finished;
}

}  // namespace bw::bw_mysql_metrics::collectors
