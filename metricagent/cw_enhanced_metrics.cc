// RDS enhanced monitoring: the newest operating-system report of the
// instance, read from CloudWatch Logs at the instance's monitoring interval,
// becomes gauges in the CloudWatch task's pool.

#include <array>
#include <map>
#include <string_view>

#include <nlohmann/json.hpp>

#include "aws/amazon.h"
#include "core/ts/unix_seconds.h"
#include "log/log.h"
#include "metricagent/cloudwatch_internal.h"
#include "sys/explogger/explogger.h"

namespace bw::metricagent {
namespace {

using namespace std::chrono_literals;

constexpr char kLogGroupName[] = "RDSOSMetrics";
constexpr char kBackoffPrefix[] = "CW/GetLogEvents:";
constexpr std::int64_t kBackoffMaxFails = 10;
// An event more than 180 s older than the local clock is reported as errPast and skipped.
constexpr std::uint32_t kStaleSeconds = 180;
// A report is a small JSON object; anything far larger is not one.
constexpr std::size_t kMaxReportBytes = 1 << 20;

const errors::Sentinel errFuture{"remote timestamp in the future"};
const errors::Sentinel errPast{"remote timestamp in the past"};
const errors::Sentinel errEmptyPayload{"empty payload"};

struct section {
  std::string_view name;
  std::string_view prefix;
};
// The report keys that are read, each with the metric-name prefix its members get; any other key
// is ignored.
constexpr std::array<section, 8> kSections = {{
    {"cpuUtilization", "aws.aws_rds_os.cpu"},
    {"diskIO", "aws.aws_rds_os.diskio"},
    {"fileSys", "aws.aws_rds_os.filesys"},
    {"loadAverageMinute", "aws.aws_rds_os.loadavg"},
    {"memory", "aws.aws_rds_os.memory"},
    {"network", "aws.aws_rds_os.network"},
    {"swap", "aws.aws_rds_os.swap"},
    {"tasks", "aws.aws_rds_os.tasks"},
}};


// Only non-negative numbers count; strings, nulls, booleans and negative values are dropped.
bool usable(const nlohmann::json& v) { return v.is_number() && v.get<double>() >= 0; }

}  // namespace

// Fails on an oversized, unparsable, non-object or empty report; an object with none of the known
// sections gives an empty map. Object sections map each usable member to one gauge. Array sections
// sum a member across elements, so two diskIO devices with readIOsPS 2 and 3 give 5 under one
// name.
Result<std::map<std::string, double>> parseEnhancedReport(std::string_view message) {
  if (message.size() > kMaxReportBytes) return Fail("report of " + std::to_string(message.size()) + " bytes");
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  auto report = nlohmann::json::parse(message.begin(), message.end(), nullptr, false);
  if (report.is_discarded() || !report.is_object()) return Fail("invalid JSON report");
  if (report.empty()) return Fail(errEmptyPayload);
  std::map<std::string, double> values;
  for (const auto& s : kSections) {
    auto it = report.find(s.name);
    if (it == report.end()) continue;
    if (it->is_object()) {
      for (const auto& [k, v] : it->items()) {
        if (usable(v)) values[aws::CwToBWMetricName(s.prefix, "", k)] = v.get<double>();
      }
    } else if (it->is_array()) {
      // Devices, file systems and interfaces add up per metric.
      for (const auto& element : *it) {
        if (!element.is_object()) continue;
        for (const auto& [k, v] : element.items()) {
          if (!usable(v)) continue;
          std::string n = aws::CwToBWMetricName(s.prefix, "", k);
          // Names containing "percent" are not summed, so array sections produce none of them.
          if (n.find("percent") != std::string::npos) continue;
          values[n] += v.get<double>();
        }
      }
    }
  }
  return values;
}

cwLogsGetter getCwLogsIface(std::shared_ptr<awsapi::Session> session) {
  return [session](const awsapi::logs::GetLogEventsInput& in) { return awsapi::logs::GetLogEvents(*session, in); };
}

// Runs until handoff stops delivering ticks, requesting at most the single newest event of the
// instance's stream on each poll.
void getEnhancedMetrics(const cwLogsGetter& get, metricpool::Pool& pool, const CloudWatchShared& shared,
                        core::polytick::TickQueue& handoff, const clock::Clock& clk) {
  auto backoff = sys::explogger::New(kBackoffMaxFails, [](std::span<const log::Arg> v) {
    log::Write(log::LogLevel::kWarn, log::Sprintln(v));
  }, kBackoffPrefix);
  auto check = [&](clock::TimePoint t, const Status& s) { return backoff.VerifyNoError(t, s); };

  awsapi::logs::GetLogEventsInput req;
  req.log_group_name = kLogGroupName;
  req.log_stream_name = shared.enhancedMonitoringStream;
  // Starting from now, in milliseconds, skips reports written before the task started.
  req.start_time = core::ts::UnixSeconds(clk.Now()) * 1000;
  req.start_from_head = false;
  req.limit = 1;

  // With an interval of 60, ticks 1 to 59 only count down and tick 60 polls; each poll then sets
  // the countdown back to 59.
  std::int64_t countdown = shared.enhancedMonitoringInterval - 1;
  bool retry = true;
  while (auto t = handoff.Receive()) {
    if (countdown > 0) {
      countdown--;
      continue;
    }
    const std::int64_t wait = shared.enhancedMonitoringInterval - 1;
    auto reply = get(req);
    Status sent = reply ? Status{} : Status(tl::unexpected(reply.error()));
    // check is false for an error status, and a failed request waits a full interval.
    if (!check(*t, sent)) {
      countdown = wait;
      continue;
    }
    if (reply->events.empty()) {
      // An empty reply is retried once on the very next tick; a second empty reply in a row waits
      // a full interval.
      countdown = retry ? 0 : wait;
      retry = false;
      continue;
    }
    countdown = wait;
    const auto& ev = reply->events.front();
    // A reply with more than one event, a missing or empty message, or no timestamp is dropped,
    // still waiting a full interval.
    if (reply->events.size() > 1 || !ev.message || ev.message->empty() || !ev.timestamp) continue;

    // A negative timestamp is clamped to 0, and milliseconds become whole seconds.
    const std::uint32_t ts = static_cast<std::uint32_t>(std::max<std::int64_t>(*ev.timestamp, 0) / 1000);
    const auto now = static_cast<std::uint32_t>(core::ts::UnixSeconds(clk.Now()));
    if (ts > now) {
      check(*t, Status(Fail(errFuture)));
      continue;
    }
    if (now - ts > kStaleSeconds) {
      check(*t, Status(Fail(errPast)));
      continue;
    }
    // Set before parsing, so the next request starts after this event even if its report fails to
    // parse.
    req.start_time = *ev.timestamp + 1;

    auto values = parseEnhancedReport(*ev.message);
    if (!check(*t, values ? Status{} : Status(tl::unexpected(values.error())))) continue;
    for (const auto& [name, v] : *values) pool.Update(name, core::telemetry::kTypeGauge, v);
    // A report yielding no values clears retry, so the next empty reply waits a full interval.
    retry = !values->empty();
  }
}

}  // namespace bw::metricagent
