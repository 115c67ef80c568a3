#pragma once
// The variables task "getVariables": once per variables period (every tick
// while a fault is being handled), the changed server variables for the API,
// configuration-change events, sql_mode for the sibling sniffer agent, and a
// restart of the agent when a performance_schema setting changes. Also the
// one-time count of anonymous accounts.
//
// One task.

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "bw-mysql-metrics/variable_checker.h"
#include "chan/signal.h"
#include "common/atomic_bool.h"
#include "common/sendstuff/sendstuff.h"
#include "core/polytick/polytick.h"
#include "eventreporter/eventreporter.h"
#include "sqldb/db.h"

namespace bw::bw_mysql_metrics {

inline constexpr char kVariablesTask[] = "getVariables";
inline constexpr char kAnonymousUsersSQL[] = "SELECT count(*) FROM mysql.user WHERE User=''";
inline constexpr char kAnonymousUsersKey[] = "login_anonymous_user_count";

// The variables the sibling sniffer agent is told about.
const std::set<std::string, std::less<>>& SnifferVariables();

struct VariablesTaskEnv {
  common::sendstuff::VarsQueue* vars = nullptr;
  eventreporter::EventQueue* events = nullptr;
  uint64_t hostID = 0;
  int showVariables = 15;
  bool enablePerfSchema = false;
  bool perfSchemaAvailable = false;
  VariableChecker* mysqlVariables = nullptr;
  const common::AtomicBool* faultHighAlert = nullptr;
  // Offers (name, value) to the sibling agent without waiting; null
  // off-host.
  std::function<void(const std::string& name, const std::string& value)> offerToSniffer;
  // Restarts the agent (the program: metricagent::SignificantChange, which
  // does not return).
  std::function<void(const std::string& reason)> significantChange;
};

// Runs until ticks is closed; returns at once when showVariables is 0.
void getVariables(const VariablesTaskEnv& env, core::polytick::TickQueue& ticks);

// Queues {login_anonymous_user_count: n} once; logs and gives up on an error.
void getDbAnonymousUsers(sqldb::DB& db, const chan::Signal& stop, const std::string& commentPrefix,
                         common::sendstuff::VarsQueue& vars);

}  // namespace bw::bw_mysql_metrics
