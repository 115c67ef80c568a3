#pragma once
// CloudWatch monitoring of an RDS instance or Aurora cluster: the start-up
// check (MonitorCloudWatch) and the statistics task it starts
// (GetCloudWatchMetrics), which turns CloudWatch statistics and RDS
// enhanced-monitoring reports into gauges sent once a second.
//
//   metricagent::CloudWatchShared shared;        // one per process, for ever
//   metricagent::CloudWatchEnv env{...};
//   metricagent::MonitorCloudWatch(env);          // returns at once
//
// Every AWS call of these tasks ends when the ticker stops (or the task is
// stopped), so the shutdown never waits on CloudWatch. Nothing here logs a
// credential: messages carry the SDK errors' texts and ExamineEnvVars'
// diagnostics, which name variables and files only.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aws/host/awshost.h"
#include "awsapi/cloudwatch.h"
#include "awsapi/session.h"
#include "clock/clock.h"
#include "common/err_logger.h"
#include "common/sendstuff/sendstuff.h"
#include "core/polytick/polytick.h"
#include "features/features.h"
#include "metricagent/task.h"
#include "sys/selftelemetry.h"

namespace bw::metricagent {

inline constexpr char kCloudWatchInitialization[] = "CloudWatchInitialization";
inline constexpr char kGetCloudWatchMetrics[] = "GetCloudWatchMetrics";

// The process-wide state of the CloudWatch code: its coded-error logger,
// the metric lists found per target, and the enhanced-monitoring settings
// the start-up found. Made once by main; lives for the process.
class CloudWatchShared {
 public:
  explicit CloudWatchShared(const clock::Clock& clk = clock::Real());

  // cloudWatchErrLog: "" prefix, one hour, not sticky. Set records without
  // logging, Update logs a new code at once and a repeat once an hour.
  void ErrSet(common::ErrorArg err);
  bool ErrUpdate(common::ErrorArg err);

  // The metric-list cache and its lock, held for a whole listing.
  std::mutex listsMu;
  std::map<aws::host::AWSHostInfo, std::vector<awsapi::cloudwatch::Metric>> lists;  // guarded by listsMu

  // Written with the RDS attributes, before the enhanced-monitoring task
  // starts: by the start-up, or, when it could not send them, by the
  // statistics task's attributes task; read-only once they are sent.
  std::string enhancedMonitoringStream;
  std::int64_t enhancedMonitoringInterval = 0;
  // Set once a lookup succeeded and the attributes were queued, never
  // before: until then each statistics task (a restarted one too) looks
  // them up again at its list-retry cadence.
  std::atomic<bool> rdsAttributesSent{false};
  // A lookup failed: the next one waits for the list-retry cadence.
  std::atomic<bool> rdsAttributesFailed{false};
  // The attribute lookups' warnings: a new failure at once, the same one
  // again once an hour.
  bool AttrErrUpdate(common::ErrorArg err);

 private:
  std::mutex errMu_;
  common::currentError errLog_;      // guarded by errMu_
  common::currentError attrErrLog_;  // guarded by errMu_
};

// What the CloudWatch tasks are given.
struct CloudWatchEnv {
  std::string enableCloudWatch = "auto";  // "true" makes failures errors
  aws::host::Credentials creds;
  std::shared_ptr<core::polytick::Ticker> ticker;  // oneSecondTicker
  sys::SampleQueue* metricData = nullptr;
  common::sendstuff::VarsQueue* vars = nullptr;
  std::shared_ptr<features::Feature> feature;  // "CloudWatch Metrics"
  std::uint64_t hostID = 0;
  Tasks* tasks = nullptr;  // the starter of the start-up and statistics tasks
  CloudWatchShared* shared = nullptr;
  // The AWS settings every client starts from (tests: endpoint, keys); the
  // region and the stop are set per client.
  awsapi::SessionOptions aws;
  const clock::Clock* clock = &clock::Real();
};

// Starts the "CloudWatchInitialization" task (a dry subscription of that
// name lives as long as it runs) and returns. env and what it points to
// must outlive the tasks.
void MonitorCloudWatch(const CloudWatchEnv& env);

// The statistics task body: lists the target's metrics (every 60 ticks until
// a list is found), then sends the pool's values on every tick and has the
// statistics read once a minute. Returns when ticks ends, after every task
// it started has ended.
void GetCloudWatchMetrics(const CloudWatchEnv& env, const aws::host::AWSHostInfo& host,
                          core::polytick::TickQueue& ticks, const chan::Signal& stop);

}  // namespace bw::metricagent
