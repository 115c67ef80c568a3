/*
 * Collects CloudWatch statistics for one RDS host and sends them as samples. GetCloudWatchMetrics
 * lists the host's metrics, retrying on the tick cadence until the list is non-empty. On every
 * tick it then forwards the tick to a statistics task and, when needed, to an
 * attributes-and-enhanced-monitoring task, and sends whatever the shared pool holds. The
 * statistics task spreads each pass over kCWWorkers workers that query GetMetricStatistics and
 * update the pool. CloudWatchShared holds cached metric lists under listsMu and two error loggers
 * under errMu.
 */
#include <algorithm>

#include "aws/amazon.h"
#include "chan/task.h"
#include "core/ts/ts.h"
#include "core/ts/unix_seconds.h"
#include "httpc/httpc.h"
#include "log/log.h"
#include "metricagent/cloudwatch.h"
#include "metricagent/cloudwatch_internal.h"

namespace bw::metricagent {

namespace cw = awsapi::cloudwatch;
using namespace std::chrono_literals;

namespace {

class sessionAPI final : public CloudWatchAPI {
 public:
  // Forwards both calls to the session-based CloudWatch functions; holding the shared_ptr keeps
  // the session alive while this adapter exists.
  explicit sessionAPI(std::shared_ptr<awsapi::Session> s) : s_(std::move(s)) {}
  Result<cw::ListMetricsOutput> ListMetrics(const cw::ListMetricsInput& in) override {
    return cw::ListMetrics(*s_, in);
  }
  Result<cw::GetMetricStatisticsOutput> GetMetricStatistics(const cw::GetMetricStatisticsInput& in) override {
    return cw::GetMetricStatistics(*s_, in);
  }

 private:
  std::shared_ptr<awsapi::Session> s_;
};

std::string hostText(const aws::host::AWSHostInfo& h) {
  // Host summary for the found-metrics log line, e.g. "{<region> <instance> <namespace> false}".
  return "{" + h.Region + " " + h.Instance + " " + h.CwNamespace + " " + (h.Cluster ? "true" : "false") + "}";
}


// Waits for n ticks; false when the ticks end first.
bool waitTicks(core::polytick::TickQueue& ticks, int n) {
  // n of 0 returns true without waiting.
  for (int i = 0; i < n; i++) {
    if (!ticks.Receive()) return false;
  }
  return true;
}

}  // namespace

// Both loggers are built with the same empty prefix, one-hour setting and clock.
CloudWatchShared::CloudWatchShared(const clock::Clock& clk)
    : errLog_(common::ErrLogger("", 1h, false, clk)), attrErrLog_(common::ErrLogger("", 1h, false, clk)) {}

bool CloudWatchShared::AttrErrUpdate(common::ErrorArg err) {
  // One mutex covers both loggers, so updates from concurrent callers are serialised.
  std::lock_guard lock(errMu_);
  return attrErrLog_.Update(err);
}

void CloudWatchShared::ErrSet(common::ErrorArg err) {
  std::lock_guard lock(errMu_);
  errLog_.Set(err);
}

bool CloudWatchShared::ErrUpdate(common::ErrorArg err) {
  std::lock_guard lock(errMu_);
  return errLog_.Update(err);
}

std::unique_ptr<CloudWatchAPI> NewCloudWatchAPI(std::shared_ptr<awsapi::Session> session) {
  return std::make_unique<sessionAPI>(std::move(session));
}

std::shared_ptr<awsapi::Session> cloudWatchSession(const CloudWatchEnv& env, const aws::host::AWSHostInfo& host,
                                                   const chan::Signal& stop) {
  awsapi::SessionOptions o = env.aws;
  if (!host.Region.empty()) o.region = host.Region;
  o.stop = &stop;
  return std::make_shared<awsapi::Session>(o);
}

std::string errCWListMetrics::Text() const {
  // The page appears only past the first page, e.g. "unable to read cloudwatch metrics, page 3:
  // <cause>".
  return "unable to read cloudwatch metrics" + (page > 1 ? ", page " + std::to_string(page) : std::string()) + ": " +
         err.Text();
}

// Stores the pseudo code as the service code, so getCwPseudoErrCode on the result returns it
// directly.
Error errCWListMetrics::AsError() const { return Error::WithServiceCode(Text(), getCwPseudoErrCode(&err)); }

std::string getCwPseudoErrCode(const Error* err) {
  if (err == nullptr) return "";
  if (!err->ServiceCode().empty()) return err->ServiceCode();
  // Without a service code, the code is the text before the first colon ("Throttling: rate
  // exceeded" gives "Throttling"). A text with no colon is taken whole, because find returns npos.
  const std::string& t = err->Text();
  return t.substr(0, t.find(':'));
}

std::optional<common::simpleCodedError> getCodedError(const Error* err) {
  std::string code = getCwPseudoErrCode(err);
  // No code, including for a null error, gives nullopt, the same value ErrUpdate receives on
  // success.
  if (code.empty()) return std::nullopt;
  return common::simpleCodedError(*err, code);
}

bool byMetricName(const cw::Metric& a, const cw::Metric& b) { return a.metric_name < b.metric_name; }

bool byLatestCWPoint(const cw::Datapoint& a, const cw::Datapoint& b) {
  // Newest first; a datapoint without a timestamp counts as a default time point and sorts after
  // any later one.
  return a.timestamp.value_or(clock::TimePoint{}) > b.timestamp.value_or(clock::TimePoint{});
}

tl::expected<std::vector<cw::Metric>, errCWListMetrics> fetchCloudWatchMetricsList(CloudWatchAPI& api,
                                                                                   CloudWatchShared& shared,
                                                                                   const aws::host::AWSHostInfo& host) {
  // The lock is held across all pages, so a concurrent lookup for the same host waits and then
  // finds the cached list.
  std::lock_guard lock(shared.listsMu);
  if (auto it = shared.lists.find(host); it != shared.lists.end()) return it->second;

  cw::ListMetricsInput in;
  in.ns = host.CwNamespace;
  // Cluster hosts are filtered by cluster identifier, other hosts by instance identifier.
  in.dimensions = {{host.Cluster ? "DBClusterIdentifier" : "DBInstanceIdentifier", host.Instance}};
  std::vector<cw::Metric> metrics;
  int page = 1;
  for (;; page++) {
    log::Debugln(kCWFetchingPage, page);
    auto out = api.ListMetrics(in);
    // A failed page discards the pages already read and reports which page failed.
    if (!out) return tl::unexpected(errCWListMetrics{out.error(), page});
    for (auto& m : out->metrics) metrics.push_back(std::move(m));
    if (out->next_token.empty()) break;
    in.next_token = out->next_token;
  }
  std::sort(metrics.begin(), metrics.end(), byMetricName);
  std::string names;
  for (const auto& m : metrics) names += m.metric_name + " ";
  log::Printf(kCWFoundMetrics, static_cast<int>(metrics.size()), page, hostText(host), names);
  // Only a non-empty list is cached, so an empty answer is asked for again on the next lookup.
  if (!metrics.empty()) shared.lists[host] = metrics;
  return metrics;
}

std::uint32_t nextCloudWatchPass(std::uint32_t now, std::uint64_t hostID) {
  // Rounds up to a whole minute: 125 gives 180 and 120 stays 120. The offset then comes from
  // RandomlyWithinNext with 40 and the host ID, applied to 20 seconds past that minute.
  const std::uint32_t minute = (now + 59) / 60 * 60;  // now itself when on a whole minute
  return core::ts::Ts(minute + 20).RandomlyWithinNext(40, static_cast<std::uint32_t>(hostID)).Seconds();
}

void collectCloudWatchStats(CloudWatchAPI& api, metricpool::Pool& pool, chan::Queue<cw::Metric>& in,
                            const clock::Clock& clk) {
  // Runs until the work queue is closed and drained.
  while (auto m = in.Receive()) {
    const clock::TimePoint now = clk.Now();
    log::Debugf(kCWFetchingStats, m->metric_name);
    cw::GetMetricStatisticsInput req;
    req.ns = m->ns;
    req.metric_name = m->metric_name;
    req.dimensions = m->dimensions;
    // Each request covers the kCWStatsWindow ending now, at kCWStatsPeriod granularity, with four
    // statistics.
    req.start_time = now - kCWStatsWindow;
    req.end_time = now;
    req.period = kCWStatsPeriod;
    req.statistics = {cw::kSampleCount, cw::kSum, cw::kMinimum, cw::kMaximum};
    auto out = api.GetMetricStatistics(req);
    if (!out) {
      if (out.error().Is(httpc::kCanceled)) continue;  // the shutdown, not CloudWatch
      log::Warnf(kCWStatsError, m->metric_name, cw::DimensionsText(m->dimensions), out.error().Text());
      continue;
    }
    // No datapoints leaves this metric's pool entries as they were.
    if (out->datapoints.empty()) continue;
    // Only the newest datapoint is used, and a statistic missing from it is written as 0.
    std::sort(out->datapoints.begin(), out->datapoints.end(), byLatestCWPoint);
    const cw::Datapoint& d = out->datapoints.front();
    const std::string n = aws::CwToBWMetricName(kCWMetricPrefix, m->ns, m->metric_name) + ".";
    pool.Update(n + "count", core::telemetry::kTypeGauge, d.sample_count.value_or(0));
    pool.Update(n + "sum", core::telemetry::kTypeGauge, d.sum.value_or(0));
    pool.Update(n + "min", core::telemetry::kTypeGauge, d.minimum.value_or(0));
    pool.Update(n + "max", core::telemetry::kTypeGauge, d.maximum.value_or(0));
  }
}

void collectCloudWatchMetrics(CloudWatchAPI& api, metricpool::Pool& pool, const std::vector<cw::Metric>& metrics,
                              core::polytick::TickQueue& handoff, std::uint64_t hostID, const clock::Clock& clk) {
  chan::Queue<cw::Metric> work(0);
  std::vector<chan::Task> workers;
  for (int i = 0; i < kCWWorkers; i++) {
    // Workers capture work, api, pool and clk by reference; they are joined below, before work
    // goes out of scope.
    workers.push_back(chan::Go("collectCloudWatchStats", [&](const chan::Signal&) {
      collectCloudWatchStats(api, pool, work, clk);
    }));
  }
  // next starts at 0, so the first tick starts a pass at once.
  std::uint32_t next = 0;
  while (auto t = handoff.Receive()) {
    const auto now = static_cast<std::uint32_t>(core::ts::UnixSeconds(*t));
    // Ticks before the scheduled pass time are skipped, so passes follow nextCloudWatchPass and
    // not every tick.
    if (now < next) continue;
    next = nextCloudWatchPass(now, hostID);
    for (const auto& m : metrics) {
      // A closed hand-off is the end: what is left of the pass is dropped.
      if (handoff.Closed() || !work.Send(m)) break;
    }
  }
  // Closing work ends each worker's receive loop; the joins make sure no worker still uses the
  // pool when this returns.
  work.Close();
  for (auto& w : workers) w.Join();
}

void rdsAttributesThenEnhancedMetrics(const CloudWatchEnv& env, const std::shared_ptr<awsapi::Session>& session,
                                      const aws::host::AWSHostInfo& host, metricpool::Pool& pool,
                                      core::polytick::TickQueue& handoff, const chan::Signal& stop) {
  // At once when no lookup has failed yet (the start-up could not list the
  // metrics), else after the cadence: a lookup that just failed is not
  // repeated on the spot.
  while (!env.shared->rdsAttributesSent) {
    // After a failed lookup, it waits kCWListRetryTicks ticks before trying again; a closed
    // hand-off ends the task.
    if (env.shared->rdsAttributesFailed && !waitTicks(handoff, kCWListRetryTicks)) return;
    if (sendRdsAttributes(session, host, env, stop)) break;
  }
  // Enhanced monitoring runs only when a stream name is known.
  if (env.shared->enhancedMonitoringStream.empty()) return;
  getEnhancedMetrics(getCwLogsIface(session), pool, *env.shared, handoff, *env.clock);
}

void GetCloudWatchMetrics(const CloudWatchEnv& env, const aws::host::AWSHostInfo& host,
                          core::polytick::TickQueue& ticks, const chan::Signal& taskStop) {
  log::Println(kCWStarting);
  // Either the task's stop or the ticker's stop cancels the session's requests.
  chan::EitherStop stop(taskStop, env.ticker->StopCh());
  auto session = cloudWatchSession(env, host, stop.Signal());
  auto api = NewCloudWatchAPI(session);

  std::vector<cw::Metric> metrics;
  for (;;) {
    auto list = fetchCloudWatchMetricsList(*api, *env.shared, host);
    if (list) {
      // Success clears the error, even when the list is empty.
      env.shared->ErrUpdate(std::nullopt);
      metrics = std::move(*list);
      if (!metrics.empty()) break;
    } else {
      Error e = list.error().AsError();
      env.shared->ErrUpdate(getCodedError(&e));
    }
    // Retries after kCWListRetryTicks ticks; when the ticks end first, the task ends before
    // collecting anything.
    if (!waitTicks(ticks, kCWListRetryTicks)) {
      log::Println(kCWFinished);
      return;
    }
  }

  auto pool = metricpool::New({.HostID = env.hostID, .MetricTimeout = kCWPoolExpiry, .Now = env.clock});
  // Capacity-1 hand-offs fed with TrySend: a busy task misses ticks instead of blocking this loop.
  core::polytick::TickQueue statsTicks(1);
  // The attributes (until sent) and then enhanced monitoring (when the
  // instance publishes it) take their own ticks, so a slow lookup never
  // delays the one-second samples.
  std::unique_ptr<core::polytick::TickQueue> enhancedTicks;
  // The second task is needed only while the attributes are unsent or an enhanced monitoring
  // stream is known.
  if (!env.shared->rdsAttributesSent || !env.shared->enhancedMonitoringStream.empty()) {
    enhancedTicks = std::make_unique<core::polytick::TickQueue>(1);
  }
  std::vector<chan::Task> started;
  // Declared after the tasks, so it runs first on every way out (a failure
  // too): with their hand-off queues closed the tasks end and can be joined.
  struct closeOnExit {
    core::polytick::TickQueue* a;
    core::polytick::TickQueue* b;
    ~closeOnExit() {
      a->Close();
      if (b) b->Close();
    }
  } closer{&statsTicks, enhancedTicks.get()};
  // The task uses api, pool and metrics by reference; the joins below run before they go out of
  // scope.
  started.push_back(chan::Go("collectCloudWatchMetrics", [&](const chan::Signal&) {
    collectCloudWatchMetrics(*api, *pool, metrics, statsTicks, env.hostID, *env.clock);
  }));
  if (enhancedTicks) {
    started.push_back(chan::Go("getEnhancedMetrics", [&](const chan::Signal&) {
      rdsAttributesThenEnhancedMetrics(env, session, host, *pool, *enhancedTicks, stop.Signal());
    }));
  }

  while (auto t = ticks.Receive()) {
    statsTicks.TrySend(*t);
    if (enhancedTicks) enhancedTicks->TrySend(*t);
    core::telemetry::Sample s = pool->Sample();
    // An empty pool sends nothing for that tick.
    if (s.GetNumMetrics() == 0) continue;
    // The sample carries the tick's second, not the moment it is sent.
    s.Timestamp = core::ts::Ts(static_cast<std::uint32_t>(core::ts::UnixSeconds(*t)));
    // A refused send ends the loop, which then closes the hand-offs and joins the tasks.
    if (!env.metricData->Send(s)) break;
    env.feature->SetState(features::ServiceState::kOk);
  }
  // Closing both hand-offs ends the tasks' receive loops, so the joins that follow can return.
  statsTicks.Close();
  if (enhancedTicks) enhancedTicks->Close();
  for (auto& t : started) t.Join();
  log::Println(kCWFinished);
}

}  // namespace bw::metricagent
