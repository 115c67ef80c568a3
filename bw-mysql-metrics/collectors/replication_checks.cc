#include "bw-mysql-metrics/collectors/replication_checks.h"

#include <optional>

#include "bw-mysql-metrics/agent_options.h"
#include "log/log.h"

namespace bw::bw_mysql_metrics::collectors {

bool replicationReadOnly(const std::string& readOnly, const std::string& innodbReadOnly) {
  const bool ro = isBoolTrue(readOnly) || isBoolTrue(innodbReadOnly);
  if (ro) log::Printf(kHeartbeatReadOnly, readOnly, innodbReadOnly);
  return ro;
}

bool replicationGate(Context& ctx) {
  if (!ctx.Options().replHeartbeat) log::Println(kReplicationDisabled);
  return ctx.Options().replHeartbeat;
}

void runReplicationChecks(Context& ctx) {
  Statement sql(ctx, "", {kReadOnlyQuery});
  std::optional<std::string> readOnly, innodbReadOnly;
  auto rows = ctx.Query(sql);
  sqldb::Row row = rows ? sqldb::Row(std::move(*rows)) : sqldb::Row(rows.error());
  auto s = row.Scan(readOnly, innodbReadOnly);
  if (!s) {
    log::Warnln("replication checks: can't read read_only:", s.error());
  } else {
    replicationReadOnly(readOnly.value_or(""), innodbReadOnly.value_or(""));
  }
  log::Println(kReplicationNotStarted);
}

}  // namespace bw::bw_mysql_metrics::collectors
