#pragma once
// The steps of the CloudWatch tasks, exposed for tests, and the texts they
// log.

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "awsapi/cloudwatch.h"
#include "awsapi/logs.h"
#include "awsapi/session.h"
#include "chan/queue.h"
#include "chan/either_stop.h"
#include "chan/signal.h"
#include "common/coded_error.h"
#include "metricagent/cloudwatch.h"
#include "metricpool/pool.h"

namespace bw::metricagent {

inline constexpr char kCWStarting[] = "starting cloudwatch routines";
inline constexpr char kCWFinished[] = "cloudwatch routines have finished";
inline constexpr char kCWFetchingPage[] = "fetching cloudwatch metrics, page";
inline constexpr char kCWFoundMetrics[] = "fetchCloudWatchMetricsList found %d metrics in %d pages for %v: %s";
inline constexpr char kCWFetchingStats[] = "fetching cloudwatch stats for %s";
inline constexpr char kCWStatsError[] = "error fetching cloudwatch stats for %s, dimensions %s: %s";
inline constexpr char kCWMetricPrefix[] = "aws";
inline constexpr int kCWWorkers = 5;
inline constexpr int kCWListRetryTicks = 60;
inline constexpr std::chrono::minutes kCWPoolExpiry{6};
inline constexpr std::chrono::minutes kCWStatsWindow{10};
inline constexpr int kCWStatsPeriod = 60;

// The two CloudWatch operations the tasks call; the agent's is over a
// session, tests may count or slow the calls.
class CloudWatchAPI {
 public:
  virtual ~CloudWatchAPI() = default;
  virtual Result<awsapi::cloudwatch::ListMetricsOutput> ListMetrics(const awsapi::cloudwatch::ListMetricsInput& in) = 0;
  virtual Result<awsapi::cloudwatch::GetMetricStatisticsOutput> GetMetricStatistics(
      const awsapi::cloudwatch::GetMetricStatisticsInput& in) = 0;
};
std::unique_ptr<CloudWatchAPI> NewCloudWatchAPI(std::shared_ptr<awsapi::Session> session);

// cwLogsGetter: GetLogEvents of CloudWatch Logs.
using cwLogsGetter = std::function<Result<awsapi::logs::GetLogEventsOutput>(const awsapi::logs::GetLogEventsInput&)>;
cwLogsGetter getCwLogsIface(std::shared_ptr<awsapi::Session> session);

// A session for the CloudWatch code: env.aws with the target's region (when
// known) and stop.
std::shared_ptr<awsapi::Session> cloudWatchSession(const CloudWatchEnv& env, const aws::host::AWSHostInfo& host,
                                                   const chan::Signal& stop);

// errCWListMetrics: a failed ListMetrics page. Its text is
// "unable to read cloudwatch metrics[, page N]: <error>"; its code (for the
// error logger) is the wrapped error's.
struct errCWListMetrics {
  Error err;
  int page = 1;
  std::string Text() const;
  // The error as the logger takes it, coded with the wrapped error's code.
  Error AsError() const;
};

// AWS code of an error; the text before the first ':' of any other error;
// "" for none.
std::string getCwPseudoErrCode(const Error* err);
// The error coded with getCwPseudoErrCode, or none for none or no code.
std::optional<common::simpleCodedError> getCodedError(const Error* err);

bool byMetricName(const awsapi::cloudwatch::Metric& a, const awsapi::cloudwatch::Metric& b);
bool byLatestCWPoint(const awsapi::cloudwatch::Datapoint& a, const awsapi::cloudwatch::Datapoint& b);

// The target's metrics, from the cache or listed page by page (and cached
// when not empty). Holds the cache lock throughout.
tl::expected<std::vector<awsapi::cloudwatch::Metric>, errCWListMetrics> fetchCloudWatchMetricsList(
    CloudWatchAPI& cw, CloudWatchShared& shared, const aws::host::AWSHostInfo& host);

// The dispatcher: on the ticks handed over, once a minute at the second
// RandomlyWithinNext chooses, every metric to the workers. Returns when
// handoff is closed, after its workers have ended.
void collectCloudWatchMetrics(CloudWatchAPI& cw, metricpool::Pool& pool,
                              const std::vector<awsapi::cloudwatch::Metric>& metrics,
                              core::polytick::TickQueue& handoff, std::uint64_t hostID, const clock::Clock& clk);

// One worker: statistics of each metric from in into the pool.
void collectCloudWatchStats(CloudWatchAPI& cw, metricpool::Pool& pool, chan::Queue<awsapi::cloudwatch::Metric>& in,
                            const clock::Clock& clk);

// The next pass: 20 to 59 s past the first whole minute at or after now.
std::uint32_t nextCloudWatchPass(std::uint32_t now, std::uint64_t hostID);

// cloudWatchReachable's outcome, with the text logged for it.
struct Reachability {
  enum class Code {
    kReachable,
    kTransientError,  // the credentials or the metrics listing failed: tried again
    kNoMetrics,       // the service lists no metrics for the target
  };
  Code code = Code::kReachable;
  std::string text;
};
Reachability cloudWatchReachable(const CloudWatchEnv& env, const aws::host::AWSHostInfo& host,
                                 const chan::Signal& stop);

// The attributes of the target (getRdsClusterAttributes for a cluster, else
// getRdsInstanceAttributes) over session. true once they are queued, and
// only then is rdsAttributesSent set; a failure is warned through
// AttrErrUpdate (a new one at once, the same again once an hour).
bool sendRdsAttributes(const std::shared_ptr<awsapi::Session>& session, const aws::host::AWSHostInfo& host,
                       const CloudWatchEnv& env, const chan::Signal& stop);
// One lookup; Ok once the variables are on the queue, else the warning's
// text ("DescribeDBInstances[db1] failed [res len 0]: <error>", keeping the
// AWS error's code).
Status getRdsInstanceAttributes(const std::shared_ptr<awsapi::Session>& session, const std::string& id,
                                common::sendstuff::VarsQueue& vars, CloudWatchShared& shared, const chan::Signal& stop);
Status getRdsClusterAttributes(const std::shared_ptr<awsapi::Session>& session, const std::string& id,
                               common::sendstuff::VarsQueue& vars, const chan::Signal& stop);

// The statistics task's side task: the attributes until they are sent (at
// once when no lookup has failed yet, then every kCWListRetryTicks ticks
// handed over), then, when the
// instance publishes enhanced monitoring, getEnhancedMetrics on the same
// ticks. Returns when handoff is closed, or once the attributes are sent
// without enhanced monitoring.
void rdsAttributesThenEnhancedMetrics(const CloudWatchEnv& env, const std::shared_ptr<awsapi::Session>& session,
                                      const aws::host::AWSHostInfo& host, metricpool::Pool& pool,
                                      core::polytick::TickQueue& handoff, const chan::Signal& stop);

// The gauges of one enhanced-monitoring report (a JSON object): numbers of
// at least 0 in the known sections, array sections summed per metric and
// without "percent" metrics. Errors: not a JSON object, "empty payload".
Result<std::map<std::string, double>> parseEnhancedReport(std::string_view message);

// The enhanced-monitoring task: reads the newest report of the stream on
// the ticks handed over, at the monitoring interval, into the pool.
void getEnhancedMetrics(const cwLogsGetter& get, metricpool::Pool& pool, const CloudWatchShared& shared,
                        core::polytick::TickQueue& handoff, const clock::Clock& clk);

}  // namespace bw::metricagent
