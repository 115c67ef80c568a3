#include "bw-mysql-metrics/collectors/variables.h"

#include <optional>

#include "log/log.h"

namespace bw::bw_mysql_metrics::collectors {

const std::set<std::string, std::less<>>& SnifferVariables() {
  static const auto* s = new std::set<std::string, std::less<>>{"sql_mode"};
  return *s;
}

namespace {

constexpr const char* kConsumerVariables[] = {
    "performance_schema_statements_digest",
    "performance_schema_events_statements_current",
    "performance_schema_events_statements_history",
    "performance_schema_events_statements_history_long",
};

}  // namespace

Variables::Variables(Context& ctx) : ctx_(ctx), detector_(ctx.HostID()) {}

bool Variables::Start() {
  if (ctx_.Options().showVariables != 0) return true;
  log::Println(kVariablesDisabled);
  return false;
}

Next Variables::Collect(Pass& pass) {
  const core::ts::Ts ts = pass.Ts();
  const bool force = forceNextRead_ || pass.HighAlert();
  auto r = ctx_.Checkers().mysqlVariables->Update(ctx_.Stop(), ts, nullptr, force);
  forceNextRead_ = false;
  if (!r) {
    log::Warnln(r.error());
    return Next::Error();
  }
  // Until a read has succeeded there is nothing to compare with: a gated
  // call then must not spend the detector's first-run skip, or the first
  // successful read would report every variable as changed (and restart
  // the agent when performance_schema is among them).
  if (!r->read && !loadedOnce_) return Next::Quiet();

  status::detectors::Events events = detector_.DetectEvent(ts, r->changes, nullptr);
  common::sendstuff::Variables upload;
  for (const auto& [name, c] : r->changes) {
    upload[name] = c.Current;
    if (SnifferVariables().contains(name)) {
      ctx_.OfferSibling(common::MetricAgentData{common::kMetricAgentDataVariable, name, c.Current});
    }
  }
  if (!upload.empty()) ctx_.SendVars(std::move(upload));
  // Sent here rather than after the pass: a restart below never returns.
  for (auto& e : events) ctx_.SendEvent(std::move(e));

  const auto& restart = ctx_.Hooks().significantChange;
  if (loadedOnce_ && restart) {
    if (r->changes.Has("performance_schema")) restart("performance_schema state changed");
    if (ctx_.Options().enablePerfSchema && ctx_.Probes().perfSchemaAvailable) {
      for (const char* name : kConsumerVariables) {
        if (r->changes.Has(name)) restart(std::string(name) + " state changed");
      }
    }
  }
  loadedOnce_ = true;
  return Next::Ok();
}

void getDbAnonymousUsers(sqldb::DB& db, const chan::Signal& stop, const std::string& commentPrefix,
                         common::sendstuff::VarsQueue& vars) {
  std::optional<int64_t> count;
  auto s = db.QueryRow(stop, commentPrefix + kAnonymousUsersSQL).Scan(count);
  if (!s) {
    log::Warnln("error fetching count of anonymous users:", s.error());
    return;
  }
  if (!count || *count < 0) {
    log::Warnln("error fetching count of anonymous users:");
    return;
  }
  vars.Send(common::sendstuff::Variables{{kAnonymousUsersKey, std::to_string(*count)}});
}

}  // namespace bw::bw_mysql_metrics::collectors
