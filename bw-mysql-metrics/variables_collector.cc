/*
 * Runs the variables task and a one-off anonymous-account count. On each tick, getVariables asks
 * the shared checker for an update. The first tick is forced past the checker's gate, and so is
 * any tick while the fault alert is up. Each successful read's changes fan out to the API upload,
 * the configuration-change detector's events and the sniffer offer. Once an earlier read has
 * loaded, a changed performance_schema setting also triggers the restart hook.
 */
#include "bw-mysql-metrics/variables_collector.h"

#include <optional>

#include "bw-mysql-metrics/event_detectors.h"
#include "checkin/checkin.h"
#include "log/log.h"

namespace bw::bw_mysql_metrics {

const std::set<std::string, std::less<>>& SnifferVariables() {
  // Allocated once and never destroyed, so the set stays valid even during static destruction.
  static const auto* s = new std::set<std::string, std::less<>>{"sql_mode"};
  return *s;
}

namespace {

// Checked only when performance_schema is both enabled and available.
constexpr const char* kConsumerVariables[] = {
    "performance_schema_statements_digest",
    "performance_schema_events_statements_current",
    "performance_schema_events_statements_history",
    "performance_schema_events_statements_history_long",
};

}  // namespace

void getVariables(const VariablesTaskEnv& env, core::polytick::TickQueue& ticks) {
  if (env.showVariables == 0) {
    log::Println("SHOW VARIABLES polling is disabled");
    return;
  }
  ConfigurationChangeDetector detector(env.hostID);
  bool loadedOnce = false;
  bool forceNextRead = true;

  while (auto tick = ticks.Receive()) {
    const core::ts::Ts ts = core::ts::FromTime(*tick);
    // For example, on the first tick force is true whatever the alert says; on later ticks it is
    // true only while faultHighAlert reads true.
    const bool force = forceNextRead || (env.faultHighAlert != nullptr && env.faultHighAlert->Get());
    auto r = env.mysqlVariables->Update(ts, nullptr, force);
    // Cleared even after a failed call, so a failed first read is retried only when the gate
    // allows or the alert forces.
    forceNextRead = false;
    if (!r) {
      log::Warnln(r.error());
      checkin::Update(kVariablesTask, checkin::kError, "");
      continue;
    }
    // Until a read has succeeded there is nothing to compare with: a gated
    // call then must not spend the detector's first-run skip, or the first
    // successful read would report every variable as changed (and restart
    // the agent when performance_schema is among them).
    if (!r->read && !loadedOnce) continue;

    Events events = detector.DetectEvent(ts, r->changes, nullptr);
    common::sendstuff::Variables upload;
    for (const auto& [name, c] : r->changes) {
      // A name no longer listed arrives with an empty Current, so the upload sends it as empty
      // text.
      upload[name] = c.Current;
      if (env.offerToSniffer && SnifferVariables().contains(name)) env.offerToSniffer(name, c.Current);
    }
    if (!upload.empty()) env.vars->Send(std::move(upload));
    for (auto& e : events) env.events->Send(std::move(e));

    // loadedOnce is still false on the first successful read, whose changes hold every variable,
    // so that read never restarts the agent.
    if (loadedOnce && env.significantChange) {
      if (r->changes.Has("performance_schema")) env.significantChange("performance_schema state changed");
      if (env.enablePerfSchema && env.perfSchemaAvailable) {
        for (const char* name : kConsumerVariables) {
          if (r->changes.Has(name)) env.significantChange(std::string(name) + " state changed");
        }
      }
    }
    checkin::Update(kVariablesTask, checkin::kOK, "");
    loadedOnce = true;
  }
}

void getDbAnonymousUsers(sqldb::DB& db, const chan::Signal& stop, const std::string& commentPrefix,
                         common::sendstuff::VarsQueue& vars) {
  std::optional<int64_t> count;
  auto s = db.QueryRow(stop, commentPrefix + kAnonymousUsersSQL).Scan(count);
  if (!s) {
    log::Warnln("error fetching count of anonymous users:", s.error());
    return;
  }
  // A NULL count leaves count empty; it and a negative count are logged without detail and not
  // sent.
  if (!count || *count < 0) {
    log::Warnln("error fetching count of anonymous users:");
    return;
  }
  vars.Send(common::sendstuff::Variables{{kAnonymousUsersKey, std::to_string(*count)}});
}

}  // namespace bw::bw_mysql_metrics
