// The CloudWatch start-up: whether CloudWatch can run for the monitored
// server, the RDS attributes sent as server variables, and the start of the
// statistics task.

#include "aws/amazon.h"
#include "awsapi/rds.h"
#include "checkin/checkin.h"
#include "common/prettyprint.h"
#include "httpc/httpc.h"
#include "log/log.h"
#include "metricagent/cloudwatch.h"
#include "metricagent/cloudwatch_internal.h"

namespace bw::metricagent {
namespace {

using features::ServiceState;
using features::ServiceStateSeverity;
using namespace std::chrono_literals;

// Name of the server variable carrying the RDS instance class; a cluster sends it blank.
constexpr char kRdsInstanceType[] = "awsRdsInstanceType";
// Name of the server variable carrying the enhanced-monitoring text: "OFF", or "ON [n secs]" for
// an instance whose log stream was found.
constexpr char kRdsEnhancedMonitoring[] = "awsRdsEnhancedMonitoring";
// The enhanced-monitoring stream is the text after this marker in the resource ARN, taken only
// when the marker occurs exactly once.
constexpr char kLogStreamMark[] = "log-stream:";

// Strips leading and trailing ASCII whitespace; an all-whitespace or empty input gives "", e.g. "
// db.r5.large\n" gives "db.r5.large".
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Either part missing gives "unknown"; otherwise both are joined by a space and trimmed, so
// "mysql" and "8.0" give "mysql 8.0" and an empty engine leaves just the version.
std::string engineText(const std::optional<std::string>& engine, const std::optional<std::string>& version) {
  if (!engine || !version) return "unknown";
  return trim(*engine + " " + *version);
}

// sendRdsAttributes tests failures against this sentinel to treat them as shutdown, not as a
// lookup failure worth recording.
const errors::Sentinel errNotQueued{"the variables queue was closed or the task stopped"};

// Puts the map on the variables queue, waiting while it is full, but never
// past the stop; errNotQueued when it was not queued.
Status sendVars(common::sendstuff::VarsQueue& vars, common::sendstuff::Variables v, const chan::Signal& stop) {
  // The one-second send timeout lets the loop recheck stop, so a queue that stays full is retried
  // until stop fires; any result other than sent or timed out, such as a closed queue, fails at
  // once.
  while (!stop.Fired()) {
    switch (vars.SendFor(v, 1s)) {
      case chan::SendStatus::kTimedOut:
        continue;
      case chan::SendStatus::kSent:
        return Ok();
      default:
        return Fail(errNotQueued);
    }
  }
  return Fail(errNotQueued);
}

// The lookup's failure as warned: the text, and the AWS error's code (the
// error logger's repeat key) when there is one.
Error lookupFailed(const char* op, const std::string& id, std::size_t found, const std::optional<Error>& err) {
  // A call that succeeded but returned other than one record has no error, giving e.g.
  // "DescribeDBInstances[db-1] failed [res len 2]: <nil>".
  std::string head = std::string(op) + "[" + id + "] failed [res len " + std::to_string(found) + "]";
  if (!err) return Error(head + ": <nil>");
  return err->Wrap(head);
}

void logRdsHost(const aws::host::AWSHostInfo& host) {
  if (host.Region.empty()) {
    log::Printf("RDS instance %s", host.Instance);
  } else {
    log::Printf("RDS instance %s at region %s", host.Instance, host.Region);
  }
}

}  // namespace

// Requires exactly one instance with a non-blank class, records the enhanced-monitoring interval
// and stream in shared for the enhanced-metrics task, then queues both server variables and only
// after that logs the summary.
Status getRdsInstanceAttributes(const std::shared_ptr<awsapi::Session>& session, const std::string& id,
                                common::sendstuff::VarsQueue& vars, CloudWatchShared& shared,
                                const chan::Signal& stop) {
  auto res = awsapi::rds::Client(session).DescribeDBInstances(id);
  // Zero or several instances count as failure too; the AWS error is passed on only when the call
  // itself failed.
  if (!res || res->size() != 1) {
    return Fail(lookupFailed("DescribeDBInstances", id, res ? res->size() : 0,
                             res ? std::nullopt : std::optional<Error>(res.error())));
  }
  const awsapi::rds::DBInstance& inst = res->front();
  const std::string cls = trim(inst.DBInstanceClass.value_or(""));
  if (cls.empty()) return Fail("DescribeDBInstances[" + id + "] returned a nil or blank DBInstanceClass");
  const std::string engine = engineText(inst.Engine, inst.EngineVersion);
  // The interval is stored whenever both fields are present, even out of range; the stream is set
  // only for an interval of 1 to 60 and a single marker.
  if (inst.EnhancedMonitoringResourceArn && inst.MonitoringInterval) {
    shared.enhancedMonitoringInterval = *inst.MonitoringInterval;
    const std::string& arn = *inst.EnhancedMonitoringResourceArn;
    const auto mark = arn.find(kLogStreamMark);
    // The marker must appear once, so the ARN splits into exactly two pieces:
    // "…:log-stream:db-ABC" gives the stream "db-ABC".
    const bool twoPieces = mark != std::string::npos &&
                           arn.find(kLogStreamMark, mark + std::string_view(kLogStreamMark).size()) == std::string::npos;
    if (*inst.MonitoringInterval >= 1 && *inst.MonitoringInterval <= 60 && twoPieces) {
      shared.enhancedMonitoringStream = trim(arn.substr(mark + std::string_view(kLogStreamMark).size()));
    }
  }
  // The text follows whether a stream was recorded: interval 5 with a stream gives "ON [5 secs]".
  const std::string monitoring = shared.enhancedMonitoringStream.empty()
                                     ? "OFF"
                                     : "ON [" + std::to_string(shared.enhancedMonitoringInterval) + " secs]";
  // The variables go on the queue before anything is logged, so a shutdown while waiting returns
  // with nothing logged.
  if (auto sent = sendVars(vars, {{kRdsInstanceType, cls}, {kRdsEnhancedMonitoring, monitoring}}, stop); !sent) {
    return sent;
  }
  log::Printf("AWS RDS %s; instance type %s; enhanced monitoring %s", engine, cls, monitoring);
  log::Debugln("DBInstance:", common::PrettyPrintRaw(true, inst));
  return Ok();
}

// A cluster has no single class or monitoring stream, so it queues a blank type and "OFF"; a
// missing MultiAZ reads as false.
Status getRdsClusterAttributes(const std::shared_ptr<awsapi::Session>& session, const std::string& id,
                               common::sendstuff::VarsQueue& vars, const chan::Signal& stop) {
  auto res = awsapi::rds::Client(session).DescribeDBClusters(id);
  if (!res || res->size() != 1) {
    return Fail(lookupFailed("DescribeDBClusters", id, res ? res->size() : 0,
                             res ? std::nullopt : std::optional<Error>(res.error())));
  }
  const awsapi::rds::DBCluster& c = res->front();
  const std::string kind = c.MultiAZ.value_or(false) ? "MultiAZ cluster" : "cluster";
  if (auto sent = sendVars(vars, {{kRdsInstanceType, ""}, {kRdsEnhancedMonitoring, "OFF"}}, stop); !sent) {
    return sent;
  }
  log::Println("AWS RDS", engineText(c.Engine, c.EngineVersion), kind);
  log::Debugln("DBCluster:", common::PrettyPrintRaw(true, c));
  return Ok();
}

// Checks in order: credentials, then the metrics list, then sends the RDS attributes; every
// outcome carries the environment diagnostics, and the attribute result never changes the code
// returned.
Reachability cloudWatchReachable(const CloudWatchEnv& env, const aws::host::AWSHostInfo& host,
                                 const chan::Signal& stop) {
  // Computed first so that each of the four returns can append it.
  const std::string diag = aws::ExamineEnvVars(env.aws.env ? env.aws.env : awsapi::ProcessEnv());
  auto session = cloudWatchSession(env, host, stop);
  // The coded error goes to shared state before returning, so the failure is visible beyond the
  // returned text.
  if (auto creds = session->GetCredentials(); !creds) {
    env.shared->ErrSet(getCodedError(&creds.error()));
    return {Reachability::Code::kTransientError,
            "transient error trying to open EC2 session: " + trim(creds.error().Text()) + "\nEnv diagnostics: " + diag};
  }
  auto api = NewCloudWatchAPI(session);
  auto list = fetchCloudWatchMetricsList(*api, *env.shared, host);
  if (!list) {
    Error e = list.error().AsError();
    env.shared->ErrSet(getCodedError(&e));
    return {Reachability::Code::kTransientError,
            "transient error trying to list metrics: " + trim(e.Text()) + "\nEnv diagnostics: " + diag};
  }
  // An empty list is a settled answer (kNoMetrics), not the transient error that a failed listing
  // gets.
  if (list->empty()) return {Reachability::Code::kNoMetrics, "metrics list empty\nEnv diagnostics: " + diag};
  // Attributes are sent only once metrics are known to exist; the returned bool is ignored because
  // the outcome lands in the shared flags.
  sendRdsAttributes(session, host, env, stop);
  return {Reachability::Code::kReachable, "Env diagnostics: " + diag};
}

// On success clears the attribute error and sets rdsAttributesSent; on any failure sets
// rdsAttributesFailed, recording the coded error only when the failure was not a shutdown.
bool sendRdsAttributes(const std::shared_ptr<awsapi::Session>& session, const aws::host::AWSHostInfo& host,
                       const CloudWatchEnv& env, const chan::Signal& stop) {
  Status sent = host.Cluster ? getRdsClusterAttributes(session, host.Instance, *env.vars, stop)
                             : getRdsInstanceAttributes(session, host.Instance, *env.vars, *env.shared, stop);
  if (sent) {
    env.shared->AttrErrUpdate(std::nullopt);
    env.shared->rdsAttributesSent = true;
    return true;
  }
  env.shared->rdsAttributesFailed = true;
  // The shutdown is no failure of the lookup: nothing to warn.
  if (stop.Fired() || sent.error().Is(errNotQueued) || sent.error().Is(httpc::kCanceled)) return false;
  env.shared->AttrErrUpdate(getCodedError(&sent.error()));
  return false;
}

namespace {

// Host info is needed first: without it the feature is unsupported, warned about only in strict
// mode. The reachability check then runs under a combined stop; kNoMetrics ends start-up, while a
// transient error or success both start the metrics task.
void cloudWatchStartup(const CloudWatchEnv& env, const chan::Signal& taskStop) {
  // Only the exact text "true" makes the mode strict; any other value, such as "1" or "TRUE", does
  // not.
  const bool strict = env.enableCloudWatch == "true";
  auto host = aws::host::GetRDSHostInfo(env.creds);
  if (!host) {
    if (strict) {
      checkin::Update(kGetCloudWatchMetrics, checkin::kError, "");
      std::string m = "CloudWatch enabled but failed to initialize: " + host.error().Text();
      log::Warnln(m);
      env.feature->SetStateExtra(ServiceState::kUnsupported, ServiceStateSeverity::kWarn, m);
    } else {
      env.feature->SetState(ServiceState::kUnsupported);
    }
    return;
  }
  logRdsHost(*host);

  Reachability r;
  {
    // Combines the task's stop with the ticker's stop channel; the block scope limits this to the
    // reachability check.
    chan::EitherStop stop(taskStop, env.ticker->StopCh());
    r = cloudWatchReachable(env, *host, stop.Signal());
    if (stop.Signal().Fired()) return;  // the shutdown: nothing to report or start
  }
  switch (r.code) {
    case Reachability::Code::kNoMetrics: {
      if (strict) {
        checkin::Update(kGetCloudWatchMetrics, checkin::kError, "");
        std::string m = "CloudWatch enabled but unreachable: " + r.text;
        log::Warnln(m);
        env.feature->SetStateExtra(ServiceState::kFailed, ServiceStateSeverity::kError, m);
      } else {
        checkin::Update(kGetCloudWatchMetrics, checkin::kWarn, "");
        std::string m = "CloudWatch unreachable: " + r.text;
        log::Println(m);
        env.feature->SetStateExtra(ServiceState::kFailed, ServiceStateSeverity::kWarn, m);
      }
      return;
    }
    // A transient error sets a temporary-failure state but still falls through to start the task,
    // which keeps trying.
    case Reachability::Code::kTransientError:
      log::Warnln("CloudWatch non-fatal error, will keep retrying:", r.text);
      env.feature->SetStateExtra(ServiceState::kTemporaryFailure, ServiceStateSeverity::kWarn, r.text);
      break;
    case Reachability::Code::kReachable:
      log::Println("CloudWatch connected;", r.text);
  }

  // The subscription is captured by the task closure and released only after GetCloudWatchMetrics
  // returns; the host is copied into the capture so it outlives this function.
  auto sub = env.ticker->Subscribe(kGetCloudWatchMetrics);
  env.tasks->GoRobust(
      kGetCloudWatchMetrics,
      [env, host = *host, sub](const TaskContext& ctx) {
        GetCloudWatchMetrics(env, host, sub->C(), ctx.Stop());
        sub->Unsubscribe();
      },
      CheckinStatus(kGetCloudWatchMetrics));
}

}  // namespace

// Holds a dry ticker subscription under the initialization name for as long as the one-shot
// start-up task runs.
void MonitorCloudWatch(const CloudWatchEnv& env) {
  auto dry = env.ticker->DrySubscribe(kCloudWatchInitialization);
  env.tasks->Go(
      kCloudWatchInitialization,
      [env, dry](const TaskContext& ctx) {
        // A destructor guard, so the dry subscription is released on every return path of
        // cloudWatchStartup, including its early returns.
        struct unsubscribe {
          std::shared_ptr<core::polytick::Subscriber> s;
          ~unsubscribe() { s->Unsubscribe(); }
        } release{dry};
        cloudWatchStartup(env, ctx.Stop());
      },
      NoRestart());
}

}  // namespace bw::metricagent
