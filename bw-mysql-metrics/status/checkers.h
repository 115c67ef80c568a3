#pragma once
// The four variable checkers over the server: global status (every call),
// replica status and global variables (once per period, at one second of the
// period shared by every agent, unless forced), and Aurora's replica table.
// Built once at start-up; the status and variables tasks drive them, other
// collectors look values up.
//
// Threads: each checker has one mutex, held for the whole of Update (the
// exchange with the server included) and for each lookup. The status read
// takes the replica checker's mutex inside its own (status, then replica);
// nothing takes them the other way round. Update of one checker comes from
// one task.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bw-mysql-metrics/status/detectors/variable_checker.h"
#include "bw-mysql-metrics/status/detectors/variables.h"
#include "chan/signal.h"
#include "clock/clock.h"
#include "common/trilean.h"
#include "eventreporter/eventreporter.h"
#include "sqldb/db.h"

namespace bw::bw_mysql_metrics::status {

// The statements, each sent after the agent's comment tag.
inline constexpr char kStatusSQL[] = "SHOW /*!50003 GLOBAL*/ STATUS";
inline constexpr char kReplicaSQL[] = "SHOW SLAVE STATUS";
inline constexpr char kVariablesSQL[] = "SHOW /*!40003 GLOBAL*/ VARIABLES";
inline constexpr char kConsumersSQL[] = "SELECT NAME, ENABLED FROM performance_schema.setup_consumers";
inline constexpr char kAuroraSQL[] = "SELECT * FROM mysql.ro_replica_status";
inline constexpr char kAuroraDetectSQL[] = "SELECT count(*) FROM mysql.ro_replica_status";

inline constexpr char kConnectionErrorType[] = "Database Connection Error";

// The Aurora read's two errors the status task tells apart.
inline constexpr errors::Sentinel kNoAuroraReplicaTable{"table `mysql.ro_replica_status` doesn't exist"};
inline constexpr errors::Sentinel kNoAuroraReplicaPrivilege{
    "no SELECT privilege for table `mysql.ro_replica_status`"};

// What every checker reads through.
struct CheckerEnv {
  sqldb::DB* db = nullptr;
  const clock::Clock* clock = nullptr;
  std::string commentPrefix;
  uint64_t hostID = 0;
  eventreporter::EventQueue* events = nullptr;  // the connection-error events
};

// A read of the server as one table of nullable texts.
Result<sqldb::ResultTable> ReadTable(sqldb::DB& db, const chan::Signal& stop, const std::string& sql);

class SlaveStatus;

// SHOW GLOBAL STATUS on every call: points for the sample, Slave_running
// completed from the replica checker, and a "Database Connection Error"
// event (blocking put) when the server cannot be reached.
class MySQLStatus final : public detectors::VariableChecker {
 public:
  // slaveStatus may be null (no completion of Slave_running).
  MySQLStatus(CheckerEnv env, detectors::VariableChecker* slaveStatus);
  std::pair<std::string, bool> GetVariable(std::string_view name) override;
  std::map<std::string, std::string> GetVariables(const std::vector<std::string>& names) override;
  Result<detectors::Updated> Update(const chan::Signal& stop, core::ts::Ts now, core::telemetry::Sample* sample,
                                    bool force) override;

 private:
  CheckerEnv env_;
  detectors::VariableChecker* slaveStatus_;
  const std::string sql_;
  std::mutex mu_;
  detectors::VariableManager vm_;   // guarded by mu_
  detectors::StatusPoints points_;  // guarded by mu_
};

// SHOW SLAVE STATUS: every column of the (last) row; no rows, no listing.
class SlaveStatus final : public detectors::VariableChecker {
 public:
  SlaveStatus(CheckerEnv env, uint32_t period);
  std::pair<std::string, bool> GetVariable(std::string_view name) override;
  std::map<std::string, std::string> GetVariables(const std::vector<std::string>& names) override;
  Result<detectors::Updated> Update(const chan::Signal& stop, core::ts::Ts now, core::telemetry::Sample* sample,
                                    bool force) override;

 private:
  CheckerEnv env_;
  const std::string sql_;
  std::mutex mu_;
  detectors::VariableManager vm_;  // guarded by mu_
};

// SHOW GLOBAL VARIABLES, plus the performance_schema consumers as
// performance_schema_<name> when performance_schema is usable. The
// blacklisted variables are kept apart and never change-reported.
//
// Some values are free text (init_connect, init_slave, file paths, names):
// a value that may carry a secret (core::sqltext::MayCarrySecrets), one the
// server may have cut, and that of a variable that holds a credential
// itself (report_password) are kept, looked up, diffed and so uploaded and
// change-reported as the secret placeholder whole (VisibleVariableValue);
// every other value as read. The values the agent decides on
// (max_connections, server_id, read_only, sql_mode, the performance_schema
// settings) are numbers, switches and mode lists, which the rule never
// flags.
class MySQLVariables final : public detectors::BlacklistableVariableChecker {
 public:
  MySQLVariables(CheckerEnv env, uint32_t period, bool perfSchemaAvailable);
  std::pair<std::string, bool> GetVariable(std::string_view name) override;
  std::map<std::string, std::string> GetVariables(const std::vector<std::string>& names) override;
  Result<detectors::Updated> Update(const chan::Signal& stop, core::ts::Ts now, core::telemetry::Sample* sample,
                                    bool force) override;
  bool Wait(const chan::Signal& stop) override;
  void SetBlacklistedVariable(const std::string& name, const std::string& value) override;
  bool Populated() const { return populated_.Fired(); }

 private:
  // Reads rows of (name, nullable value) under prefix; false on trouble.
  bool readRows(sqldb::Rows& rows, std::string_view prefix, detectors::Listing& listing,
                std::map<std::string, std::string>& blacklisted);

  CheckerEnv env_;
  const bool perfSchemaAvailable_;
  const std::string sql_;
  const std::string consumersSql_;
  chan::Signal populated_;
  std::mutex mu_;
  detectors::VariableManager vm_;                       // guarded by mu_
  std::map<std::string, std::string> blacklistedVars_;  // guarded by mu_
  detectors::Listing consumers_;                        // guarded by mu_: the last consumers read that succeeded
};

// Aurora's replica table: the primary and the replica count, and five gauges.
class AuroraReplicaStatus final : public detectors::VariableChecker {
 public:
  AuroraReplicaStatus(CheckerEnv env, uint32_t period = 1);
  std::pair<std::string, bool> GetVariable(std::string_view name) override;
  std::map<std::string, std::string> GetVariables(const std::vector<std::string>& names) override;
  Result<detectors::Updated> Update(const chan::Signal& stop, core::ts::Ts now, core::telemetry::Sample* sample,
                                    bool force) override;

 private:
  CheckerEnv env_;
  const std::string sql_;
  std::mutex mu_;
  detectors::VariableManager vm_;  // guarded by mu_
};

// Decides once whether the server is Aurora: on-host never; off-host by
// reading the replica table (two attempts, 5 s apart on clk).
void setAuroraInstance(sqldb::DB& db, const chan::Signal& stop, const clock::Clock& clk, bool offHost,
                       common::Trilean& isAuroraInstance);

// The process-wide checkers, built once connected (BuildCollectorState).
// auroraReplicaStatus is null unless the server is Aurora and mysql.func is
// readable.
struct VariableCheckers {
  common::Trilean isAuroraInstance;
  std::unique_ptr<detectors::VariableChecker> slaveStatus;
  std::unique_ptr<detectors::VariableChecker> mysqlStatus;
  std::unique_ptr<detectors::BlacklistableVariableChecker> mysqlVariables;
  std::unique_ptr<detectors::VariableChecker> auroraReplicaStatus;
  // The option repl-heartbeat as it stands: the heartbeat reader clears it
  // when its table is unusable, and the status task then reports the delay.
  std::atomic<bool> replHeartbeat{false};
};

// A text table under a read/write lock.
class SyncStringMap {
 public:
  void Put(const std::string& key, const std::string& value);
  std::pair<std::string, bool> Get(const std::string& key) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> m_;  // guarded by mu_
};

}  // namespace bw::bw_mysql_metrics::status
