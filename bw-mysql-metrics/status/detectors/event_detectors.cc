/*
 * Turns the change sets of the variable checkers into events, each detector reading the previous
 * and current value (and their timestamps) of the variables it cares about.
 * ConfigurationChangeDetector and MaxConnectionsDetector keep state between calls: a first-run
 * flag, and the last max_connections with a reached flag. ReplicationStoppedDetector forces a read
 * of the replica checker before it builds its event. MaxConnectionsDetector looks max_connections
 * up in the variables checker. FaultEventDetector works from the sample rather than the change
 * set: it derives throughput through its own deriver and feeds the fault registry.
 */
#include "bw-mysql-metrics/status/detectors/event_detectors.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "api-client/event.h"
#include "chan/task.h"
#include "common/fatal.h"
#include "log/log.h"

namespace bw::bw_mysql_metrics::status::detectors {

namespace {

// The replica counters that a STOP or START statement moves: the classic
// names, MariaDB's, and MySQL 8's.
constexpr std::string_view kStopCounters[] = {"Com_slave_stop", "Com_stop_slave", "Com_replica_stop",
                                              "Com_stop_replica"};
constexpr std::string_view kStartCounters[] = {"Com_slave_start", "Com_start_slave", "Com_replica_start",
                                               "Com_start_replica"};

// True as soon as one of the listed counters is in the change set; the lists cover the counter
// names of several server flavours, and a server moves only its own.
template <size_t N>
bool anyChanged(const ChangeSet& changes, const std::string_view (&names)[N]) {
  for (std::string_view n : names) {
    if (changes.Has(n)) return true;
  }
  return false;
}

}  // namespace

Events ConfigurationChangeDetector::DetectEvent(core::ts::Ts ts, const ChangeSet& changes,
                                                core::telemetry::Sample*) {
  // The first call only arms the detector and returns no events, even when changes is not empty.
  if (!skippedFirstRun_) {
    skippedFirstRun_ = true;
    return {};
  }
  Events out;
  out.reserve(changes.size());
  for (const auto& [name, c] : changes) {
    out.push_back(api_client::NewEvent(ts.Seconds(), hostID_, kConfigChangeType, "info",
                                log::Sprintf("MySQL Configuration Change: %s changed from '%s' to '%s'", name,
                                             c.Previous, c.Current)));
  }
  return out;
}

Events AuroraEventDetector::DetectEvent(core::ts::Ts ts, const ChangeSet& changes,
                                        core::telemetry::Sample*) const {
  Events out;
  for (const auto& [name, c] : changes) {
    // A value with no known previous reading gives no event, so the first reading of the primary
    // or the count is silent.
    if (c.Previous.empty()) continue;
    std::string what;
    if (name == "current_primary") {
      what = "Aurora primary changed from ";
    } else if (name == "num_replicas") {
      what = "Aurora replica count changed from ";
    } else {
      continue;
    }
    out.push_back(api_client::NewEvent(ts.Seconds(), hostID_, kAuroraReplicationType, "info",
                                what + "\"" + c.Previous + "\" to \"" + c.Current + "\""));
  }
  return out;
}

Events RestartDetector::DetectEvent(core::ts::Ts ts, const ChangeSet& changes, core::telemetry::Sample*) const {
  const VariableChange* c = changes.Find("Uptime");
  if (c == nullptr) return {};
  std::optional<int64_t> prev = ParseInt(c->Previous);
  std::optional<int64_t> cur = ParseInt(c->Current);
  if (!prev || !cur) return {};
  // A zero timestamp counts as not yet set, and readings out of order are ignored, so d below is
  // never negative.
  if (c->PreviousTs.Seconds() == 0 || c->CurrentTs.Seconds() == 0 || c->PreviousTs > c->CurrentTs) return {};
  const int64_t d = static_cast<int64_t>(c->CurrentTs.Sub(c->PreviousTs));
  const auto R = static_cast<int64_t>(opts_.restartMinUptimeDecrease);
  const auto F = static_cast<int64_t>(opts_.failoverMinUptimeIncrease);

  std::string type, message;
  // With prev=1000, d=60, R=60, a healthy server reads about 1060; cur<=880 is a drop. Then
  // cur<660 (d+600) means a fresh server and a restart, while a larger cur means a server that had
  // been up a while, so a failover.
  if (R > 0 && *cur <= *prev - d - R) {
    if (*cur < d + 600 || F == 0) {
      type = kRestartType;
      message = log::Sprintf("MySQL server restarted: uptime decreased from %d to %d", *prev, *cur);
    } else {
      type = kFailoverType;
      message = log::Sprintf("MySQL server failover: uptime decreased from %d to %d", *prev, *cur);
    }
  } else if (F > 0 && *cur >= *prev + d + F) {
    type = kFailoverType;
    message = log::Sprintf("MySQL server failover: uptime increased from %d to %d", *prev, *cur);
  } else {
    return {};
  }
  log::Printf("%s with deltaNows=%d for now=%d and ts(uptime)=%d", message, d, ts.Seconds(),
              c->CurrentTs.Seconds());
  api_client::Event e = api_client::NewEvent(ts.Seconds(), hostID_, std::move(type), "warn", std::move(message));
  e.Metric = kUptimeMetric;
  // Every restart or failover event asks for the delayed exit; ScheduleRestartExit itself keeps
  // only the first request.
  if (exitLater_) exitLater_();
  return {std::move(e)};
}

void ScheduleRestartExit(const clock::Clock& clk) {
  static std::atomic<bool> scheduled{false};
  // exchange makes exactly one caller schedule the exit, even under concurrent calls; any later
  // call returns at once.
  if (scheduled.exchange(true)) return;
  // The process ends from this task, so it is never stopped or joined: the
  // exit cannot be cancelled, and its handle lives as long as the process.
  static auto* exitTask = new chan::Task(chan::Go("restartExit", [&clk](const chan::Signal&) {
    clk.SleepFor(kRestartExitDelay);
    common::Fatalln(kRestartExitStatus, kRestartExitText);
  }));
  (void)exitTask;
}

std::string ReplicaStatusMeta(const std::map<std::string, std::string>& replica) {
  nlohmann::json inner = nlohmann::json::object();
  for (const auto& [k, v] : replica) {
    // An error's number stands beside it: Last_SQL_Errno for Last_SQL_Error.
    std::string_view errorNumber;
    // Dropping the five letters of "Error" keeps the underscore: "Last_SQL_Error" becomes
    // "Last_SQL_" plus "Errno", which is "Last_SQL_Errno".
    if (k.ends_with("_Error")) {
      auto it = replica.find(k.substr(0, k.size() - 5) + "Errno");
      if (it != replica.end()) errorNumber = it->second;
    }
    inner[k] = ShownReplicaValue(k, v, errorNumber);
  }
  nlohmann::json outer = nlohmann::json::object();
  outer["slaveStatus"] = std::move(inner);
  // The dump is compact, with keys sorted by nlohmann's map-based object. Invalid UTF-8 in a
  // server text is replaced instead of making dump throw.
  return outer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Events ReplicationStoppedDetector::DetectEvent(core::ts::Ts ts, const ChangeSet& changes,
                                               core::telemetry::Sample* sample) const {
  const VariableChange* c = changes.Find("Slave_running");
  // An unchanged value gives no event, since neither transition below can match it.
  if (c == nullptr || c->Previous == c->Current) return {};
  std::string type, message;
  if (c->Previous == "ON" && c->Current == "OFF") {
    type = kReplicationStoppedType;
    message = anyChanged(changes, kStopCounters) ? "MySQL slave has stopped because STOP SLAVE was executed"
                                                 : "MySQL slave has stopped without STOP SLAVE command";
  } else if (c->Previous == "OFF" && c->Current == "ON") {
    type = kReplicationStartedType;
    message = anyChanged(changes, kStartCounters) ? "MySQL slave has started because START SLAVE was executed"
                                                  : "MySQL slave has started without START SLAVE command";
  } else {
    return {};
  }
  // The replica's own view at this moment goes with the event.
  (void)slaveStatus_.Update(stop_, ts, sample, true);
  api_client::Event e = api_client::NewEvent(ts.Seconds(), hostID_, std::move(type), "warn", std::move(message));
  e.Metric = kSlaveRunningMetric;
  e.Meta = ReplicaStatusMeta(slaveStatus_.GetVariables({}));
  return {std::move(e)};
}

Events MaxConnectionsDetector::DetectEvent(core::ts::Ts ts, const ChangeSet& changes, core::telemetry::Sample*) {
  const VariableChange* c = changes.Find("Threads_connected");
  if (c == nullptr) return {};
  auto [text, found] = variables_.GetVariable("max_connections");
  if (!found) return {};
  std::optional<uint64_t> max = ParseUint(text);
  if (!max) return {};
  // The limit is read again on each call, so a changed max_connections takes effect at once.
  maxConnections_ = *max;
  // Truncated toward zero: max 200 at P=80 gives T=160, and max 7 at P=50 gives T=3.
  const auto T = static_cast<uint64_t>(static_cast<double>(maxConnections_) * thresholdPercent_ / 100.0);
  std::optional<uint64_t> prev = ParseUint(c->Previous);
  std::optional<uint64_t> cur = ParseUint(c->Current);
  if (!prev || !cur) return {};
  // Reaching the limit fires only once; maxReached_ stays set until the count falls below T.
  if (*cur >= maxConnections_) {
    if (maxReached_) return {};
    maxReached_ = true;
    api_client::Event e =
        api_client::NewEvent(ts.Seconds(), hostID_, kMaxConnectionsReachedType, "warn",
                      log::Sprintf("Threads connected (%d) reached MySQL max connections limit (%d)", *cur,
                                   maxConnections_));
    e.Metric = kThreadsConnectedMetric;
    return {std::move(e)};
  }
  // Falling below T re-arms both events.
  if (*cur < T) {
    maxReached_ = false;
    return {};
  }
  // The warning fires only on an upward crossing from at or below T to above it, and not while the
  // limit is still flagged as reached. With T=160, prev 150 and cur 170 fires; prev 165 and cur
  // 170 does not.
  if (*cur == T || *prev > T || maxReached_) return {};
  api_client::Event e =
      api_client::NewEvent(ts.Seconds(), hostID_, kApproachingMaxConnectionsType, "warn",
                    log::Sprintf("Threads connected (%d) exceeds %d%% of max connections (%d)", *cur,
                                 thresholdPercent_, maxConnections_));
  e.Metric = kThreadsConnectedMetric;
  return {std::move(e)};
}

void FaultEventDetector::Decorate(api_client::Event& e) const {
  e.Host = hostID_;
  e.Type = kServerStallType;
  e.Metric = kQuestionsMetric;
  e.Level = "warn";
  // Runs after the registry has filled Duration and Score; the fields set here overwrite whatever
  // the registry gave them.
  e.Message = log::Sprintf("MySQL Server Stall - Duration %.2fs, Severity %.2f", e.Duration, e.Score);
}

Events FaultEventDetector::DetectEvent(core::ts::Ts ts, const ChangeSet&, core::telemetry::Sample* sample) {
  double q = 0, running = 0;
  // Without a sample, zeros are fed, so the deriver and the registry still get one observation per
  // call.
  if (sample != nullptr) {
    q = sample->Get(kQuestionsMetric).Value;
    running = sample->Get(kThreadsRunningMetric).Value;
  }
  const double throughput = tputDeriver_.Add(q, ts);
  auto decorate = [this](api_client::Event& e) { Decorate(e); };
  // Episodes that began go to recordedFaults_ under "tracker"; whether every event was sent is
  // ignored.
  if (fd_.AddObservation(throughput, running, ts)) {
    log::Print("fault in progress");
    (void)fd_.ForwardFaults(fd_.UnrecordedFaults(), recordedFaults_, "tracker", decorate);
  }
  Events ended = fd_.EndedFaults();
  for (api_client::Event& e : ended) Decorate(e);
  // The number of episodes that ended is added to the sample as a count beside the events
  // returned.
  if (!ended.empty() && sample != nullptr) {
    sample->Add(kFaultsMetric, static_cast<double>(ended.size()), core::telemetry::kTypeCount);
  }
  return ended;
}

}  // namespace bw::bw_mysql_metrics::status::detectors
