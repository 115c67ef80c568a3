/*
 * Records which privileges the agent's database user lacks, keyed by a privilege name or a table
 * name. Each lack is reported once as a "warn" event, and the key keeps that event's UUID, which
 * is returned to callers. The file also builds the warning texts and decides from a server version
 * string whether SlaveMonitorNeeded holds.
 */
#include "bw-mysql-metrics/privileges.h"

#include "bw-mysql-metrics/events.h"
#include "core/version/version.h"

namespace bw::bw_mysql_metrics {

std::string Privileges::needsPrivilege(const std::string& key, const std::string& message,
                                       eventreporter::EventQueue* events) {
  // mu_ guards missing_, so concurrent callers for one key send at most one event.
  std::lock_guard lock(mu_);
  auto it = missing_.find(key);
  // A key with a non-empty UUID returns it without a new event. With no queue, nothing is sent and
  // the stored UUID, or an empty string, is returned.
  if ((it != missing_.end() && !it->second.empty()) || events == nullptr) {
    return it == missing_.end() ? std::string() : it->second;
  }
  api_client::Event e = NewEvent(clock_, hostID_, kLacksPrivilegesEvent, "warn", message);
  const std::string id = e.UUID;
  // A failed send records nothing, so the next call tries again.
  if (!eventreporter::SendEvent(events, std::move(e))) return {};
  missing_[key] = id;
  return id;
}

bool Privileges::hasPrivilege(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = missing_.find(key);
  // An unknown key, or one with an empty UUID, counts as having the privilege.
  return it == missing_.end() || it->second.empty();
}

std::string ProcessPrivilegeMessage() {
  return std::string("User lacks PROCESS privilege, so we can't use table "
                     "`information_schema`.(`INNODB_METRICS`,`PROCESSLIST`) nor command SHOW "
                     "PROCESSLIST. If you want to set it up see ") +
         kPrivilegesDocs;
}

std::string Privileges::needsProcessPrivilege(eventreporter::EventQueue* events) {
  return needsPrivilege(kProcessPrivilege, ProcessPrivilegeMessage(), events);
}

std::string Privileges::needsSelectPrivilege(const std::string& table, const std::string& consequence,
                                             eventreporter::EventQueue* events) {
  return needsPrivilege(table,
                        "User lacks SELECT privilege for table " + table + ", so we " + consequence +
                            ". If you want to set it up see " + kPrivilegesDocs,
                        events);
}

bool SlaveMonitorNeeded(std::string_view version) {
  static const core::version::Version since = core::version::Must("10.5.9");
  // Any version string without "MariaDB" gives false. A MariaDB version at 10.5.9 or later gives
  // true, and one that does not parse gives false.
  if (version.find("MariaDB") == std::string_view::npos) return false;
  auto v = core::version::NewGeneric(version);
  return v && !v->LessThan(since);
}

}  // namespace bw::bw_mysql_metrics
