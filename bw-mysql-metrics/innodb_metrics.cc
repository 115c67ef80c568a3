#include "bw-mysql-metrics/innodb_metrics.h"

#include <chrono>

#include "action/action.h"
#include "checkin/checkin.h"
#include "common/err_logger.h"
#include "log/log.h"

namespace bw::bw_mysql_metrics {

using namespace std::chrono_literals;

void AddInnodbMetric(core::telemetry::Sample& sample, std::string_view name, double count, std::string_view type) {
  bool gauge = type.size() == 5;
  for (size_t i = 0; gauge && i < 5; ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    gauge = c == "value"[i];
  }
  sample.Add(std::string(kInnodbMetricsPrefix) + core::telemetry::ScrubMetricNameComponent(name), count,
             gauge ? core::telemetry::kTypeGauge : core::telemetry::kTypeDerive);
}

void getInnodbMetrics(const InnodbMetricsEnv& env, core::polytick::TickQueue& ticks) {
  if (!env.showStatus) {
    log::Warnln("InnoDB Metrics Sampling is disabled");
    return;
  }
  std::string sql = env.commentPrefix + kInnodbMetricsSQL;
  bool fellBack = false;
  common::currentError errLog = common::ErrLogger("getInnodbMetrics:", 0s, true, *env.clock);

  while (auto tick = ticks.Receive()) {
    action::Timer t = action::Start("Query InnoDB metrics", 4s, 0s);
    auto rows = env.db->Query(*env.stop, sql);
    if (!rows && rows.error().Code() == 1054 && !fellBack) {
      fellBack = true;
      sql = env.commentPrefix + kInnodbMetricsEnabledSQL;
      rows = env.db->Query(*env.stop, sql);
    }
    t.Done();
    if (!rows) {
      const int code = rows.error().Code();
      if (code == 1109) {
        log::Warnln("INNODB_METRICS table not found, will not try to query InnoDB Metrics.");
        return;
      }
      if (code == 1227) {
        if (env.privileges) env.privileges->needsProcessPrivilege(env.events);
        checkin::Update(kInnodbMetricsTask, checkin::kWarn,
                        "User lacks PROCESS privilege, so we can't use table "
                        "`information_schema`.(`INNODB_METRICS`,`PROCESSLIST`) nor command SHOW PROCESSLIST.");
        log::Warnln("Do not have privileges to query INNODB_METRICS table: ", rows.error());
        return;
      }
      checkin::Update(kInnodbMetricsTask, checkin::kError, "");
      errLog.Update(rows.error());
      continue;
    }
    core::telemetry::Sample sample;
    sample.Host = env.hostID;
    sample.Timestamp = core::ts::FromTime(*tick);
    std::string_view name, type;
    double count = 0;
    while (rows->Next()) {
      if (auto s = rows->Scan(name, count, type); !s) {
        log::Warnln(s.error());
        continue;
      }
      AddInnodbMetric(sample, name, count, type);
    }
    rows->Close();
    env.metricData->Send(std::move(sample));
    checkin::Update(kInnodbMetricsTask, checkin::kOK, "");
  }
}

}  // namespace bw::bw_mysql_metrics
