#pragma once
// The registry of privileges the monitoring user lacks: collectors announce a
// missing privilege once, with one "MySQL User Lacks Privileges" event per
// privilege, and ask before running what needs it.
//
// Keys: kProcessPrivilege for PROCESS; for a SELECT privilege the table name
// exactly as the caller gives it ("`mysql.ro_replica_status`").
//
// Threads: any task; one mutex serialises the registry and the offer of the
// event.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "clock/clock.h"
#include "eventreporter/eventreporter.h"

namespace bw::bw_mysql_metrics {

inline constexpr char kProcessPrivilege[] = "*process*privilege*";
inline constexpr char kPrivilegesDocs[] = "https://docs.brindlewick.com/getting-started/privileges/";
inline constexpr char kLacksPrivilegesEvent[] = "MySQL User Lacks Privileges";

// The text of the missing-PROCESS event, for whoever also shows it (a
// task's check-in).
std::string ProcessPrivilegeMessage();

// Whether SHOW SLAVE STATUS on a server of this @@version needs SLAVE
// MONITOR: MariaDB from 10.5.9 on, where REPLICATION CLIENT (there named
// BINLOG MONITOR) no longer allows it. False for MySQL and unreadable texts.
bool SlaveMonitorNeeded(std::string_view version);

class Privileges {
 public:
  Privileges(uint64_t hostID, const clock::Clock& clk) : hostID_(hostID), clock_(clk) {}

  // The identifier of the event recorded for key (empty when none). When
  // nothing is recorded yet and events is given, offers a new event with
  // message without waiting; it is recorded only when the queue took it, so
  // a dropped event is offered again on the next call.
  std::string needsPrivilege(const std::string& key, const std::string& message,
                             eventreporter::EventQueue* events);
  // True while nothing is recorded for key.
  bool hasPrivilege(const std::string& key) const;

  std::string needsProcessPrivilege(eventreporter::EventQueue* events);
  bool hasProcessPrivilege() const { return hasPrivilege(kProcessPrivilege); }
  std::string needsSelectPrivilege(const std::string& table, const std::string& consequence,
                                   eventreporter::EventQueue* events);

 private:
  const uint64_t hostID_;
  const clock::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> missing_;  // key -> event identifier; guarded by mu_
};

}  // namespace bw::bw_mysql_metrics
