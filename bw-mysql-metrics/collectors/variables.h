#pragma once
// The variables task "getVariables": once per variables period (every tick
// while a fault is being handled), the changed server variables for the API,
// configuration-change events, sql_mode for the sibling sniffer agent, and a
// restart of the agent when a performance_schema setting changes. Also the
// one-time count of anonymous accounts, which start-up queues.

#include <set>
#include <string>

#include "bw-mysql-metrics/collectors/runner.h"
#include "bw-mysql-metrics/status/detectors/event_detectors.h"
#include "chan/signal.h"
#include "common/sendstuff/sendstuff.h"
#include "sqldb/db.h"

namespace bw::bw_mysql_metrics::collectors {

inline constexpr char kVariablesTask[] = "getVariables";
inline constexpr char kVariablesDisabled[] = "SHOW VARIABLES polling is disabled";
inline constexpr char kAnonymousUsersSQL[] = "SELECT count(*) FROM mysql.user WHERE User=''";
inline constexpr char kAnonymousUsersKey[] = "login_anonymous_user_count";

// The variables the sibling sniffer agent is told about.
const std::set<std::string, std::less<>>& SnifferVariables();

class Variables final : public PeriodicCollector {
 public:
  explicit Variables(Context& ctx);
  // Off with show-variables 0 ("SHOW VARIABLES polling is disabled").
  bool Start() override;
  Next Collect(Pass& pass) override;

 private:
  Context& ctx_;
  status::detectors::ConfigurationChangeDetector detector_;
  bool loadedOnce_ = false;
  bool forceNextRead_ = true;
};

// Queues {login_anonymous_user_count: n} once; logs and gives up on an error.
void getDbAnonymousUsers(sqldb::DB& db, const chan::Signal& stop, const std::string& commentPrefix,
                         common::sendstuff::VarsQueue& vars);

}  // namespace bw::bw_mysql_metrics::collectors
