/*
 * Reads the server's status, replica status, variables with performance_schema consumers, and
 * Aurora replica status for the status checkers, each sending its statement with env's comment
 * prefix in front. Each Update and each read accessor takes that checker's own mutex, so
 * GetVariable and GetVariables never run inside the locked part of its Update. Except in
 * MySQLStatus, an Update that is not forced returns an empty Updated before any query when
 * vm_.CanUpdate refuses the time. MySQLStatus may fill Slave_running from the replica checker it
 * was given, using whatever that checker last read. setAuroraInstance settles whether the server
 * is Aurora, and SyncStringMap guards a string map with a shared mutex.
 */
#include "bw-mysql-metrics/status/checkers.h"

#include <chrono>

#include "action/action.h"
#include "api-client/event.h"
#include "bw-mysql-metrics/status/detectors/event_detectors.h"
#include "core/sqltext/secrets.h"
#include "log/log.h"
#include "sqldb/errors.h"

namespace bw::bw_mysql_metrics::status {

namespace {

using namespace std::chrono_literals;

// Passed as the expected duration to the action timer of each read here.
constexpr auto kExpectedRead = 4s;

// Sends sql (after the tag) under an action timer named by the statement.
Result<sqldb::Rows> timedQuery(const CheckerEnv& env, const chan::Signal& stop, const std::string& tagged,
                               std::string_view name) {
  // The timer is named by the bare statement, not the tagged text, so the comment prefix never
  // enters the name.
  action::Timer t = action::Start(std::string(name), kExpectedRead, 0s);
  auto rows = env.db->Query(stop, tagged);
  // Done runs before the result is checked, so a failed read is timed as well.
  t.Done();
  return rows;
}

}  // namespace

// Query errors come back as Fail; otherwise ReadAll's result is returned as it is.
Result<sqldb::ResultTable> ReadTable(sqldb::DB& db, const chan::Signal& stop, const std::string& sql) {
  auto rows = db.Query(stop, sql);
  if (!rows) return Fail(rows.error());
  return sqldb::ReadAll(*rows);
}

// ---- status ----

MySQLStatus::MySQLStatus(CheckerEnv env, detectors::VariableChecker* slaveStatus)
    : env_(std::move(env)), slaveStatus_(slaveStatus), sql_(env_.commentPrefix + kStatusSQL), vm_(1) {}

// Takes mu_ as Update does, so a reader waits for an Update that is in progress.
std::pair<std::string, bool> MySQLStatus::GetVariable(std::string_view name) {
  std::lock_guard lock(mu_);
  return vm_.GetVariable(name);
}

std::map<std::string, std::string> MySQLStatus::GetVariables(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  return vm_.GetVariables(names);
}

// The force flag is ignored, so status is queried on every call. SetLastTry runs before the query,
// so it is recorded even when the read fails.
Result<detectors::Updated> MySQLStatus::Update(const chan::Signal& stop, core::ts::Ts now,
                                               core::telemetry::Sample* sample, bool) {
  std::lock_guard lock(mu_);
  vm_.SetLastTry(now);
  auto rows = timedQuery(env_, stop, sql_, kStatusSQL);
  if (!rows) {
    // The server is out of reach (refused, or its name does not resolve):
    // one event per failed read, told apart by the client's error number.
    const sqldb::ErrorKind kind = sqldb::Classify(rows.error());
    // Only refused connections and unknown hosts raise an event, and only when an event sink is
    // set; every error is still returned.
    if ((kind == sqldb::ErrorKind::kRefused || kind == sqldb::ErrorKind::kUnknownHost) && env_.events) {
      env_.events->Send(
          api_client::NewEvent(now.Seconds(), env_.hostID, kConnectionErrorType, "warn", rows.error().Text()));
    }
    return Fail(rows.error());
  }
  vm_.Begin(now);
  points_.Begin(vm_.Read());
  // Room for every row's point and the few the status task adds after.
  if (sample != nullptr) sample->Reserve(rows->RowCount() + 16);
  bool slaveRunning = false;
  while (rows->Next()) {
    auto name = rows->Cell(0);
    auto value = rows->ColumnCount() > 1 ? rows->Cell(1) : std::nullopt;
    // A row with a NULL name, a NULL value or a single column is logged and skipped, and the
    // remaining rows are still read.
    if (!name || !value) {
      log::Warnln("SHOW STATUS: sql: Scan error: unexpected NULL");
      continue;
    }
    if (*name == "Slave_running") slaveRunning = true;
    // points_ is passed only when there is a sample, so no points are built without one.
    detectors::PutStatusRow(vm_, sample != nullptr ? &points_ : nullptr, *name, *value);
  }
  if (sample != nullptr) points_.Finish(*sample);
  // The fallback applies only when no Slave_running row came back and both replica values are
  // present; for example, IO "Yes" with SQL "No" puts "OFF".
  if (!slaveRunning && slaveStatus_ != nullptr) {
    auto io = slaveStatus_->GetVariable("Slave_IO_Running");
    auto sqlThread = slaveStatus_->GetVariable("Slave_SQL_Running");
    if (io.second && sqlThread.second) {
      vm_.Put("Slave_running", io.first == "Yes" && sqlThread.first == "Yes" ? "ON" : "OFF");
    }
  }
  return detectors::Updated{vm_.Finish(), true};
}

// ---- replica ----

SlaveStatus::SlaveStatus(CheckerEnv env, uint32_t period)
    : env_(std::move(env)), sql_(env_.commentPrefix + kReplicaSQL), vm_(period) {}

std::pair<std::string, bool> SlaveStatus::GetVariable(std::string_view name) {
  std::lock_guard lock(mu_);
  return vm_.GetVariable(name);
}

std::map<std::string, std::string> SlaveStatus::GetVariables(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  return vm_.GetVariables(names);
}

Result<detectors::Updated> SlaveStatus::Update(const chan::Signal& stop, core::ts::Ts now, core::telemetry::Sample*,
                                               bool force) {
  // The check comes before the lock and the query, so a refused call leaves the server and the map
  // untouched.
  if (!force && !vm_.CanUpdate(now)) return detectors::Updated{};
  std::lock_guard lock(mu_);
  vm_.SetLastTry(now);
  action::Timer t = action::Start(kReplicaSQL, kExpectedRead, 0s);
  auto table = ReadTable(*env_.db, stop, sql_);
  t.Done();
  if (!table) return Fail(table.error());
  return detectors::Updated{vm_.Update(now, detectors::ReplicaListing(*table)), true};
}

// ---- variables ----

MySQLVariables::MySQLVariables(CheckerEnv env, uint32_t period, bool perfSchemaAvailable)
    : env_(std::move(env)),
      perfSchemaAvailable_(perfSchemaAvailable),
      sql_(env_.commentPrefix + kVariablesSQL),
      consumersSql_(env_.commentPrefix + kConsumersSQL),
      vm_(period) {}

// Blacklisted variables are kept out of vm_ but still answered here. GetVariables does not consult
// them, so those names are missing from its map.
std::pair<std::string, bool> MySQLVariables::GetVariable(std::string_view name) {
  std::lock_guard lock(mu_);
  auto v = vm_.GetVariable(name);
  if (v.second) return v;
  auto it = blacklistedVars_.find(std::string(name));
  if (it != blacklistedVars_.end()) return {it->second, true};
  return {"", false};
}

std::map<std::string, std::string> MySQLVariables::GetVariables(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  return vm_.GetVariables(names);
}

// Returns true once a clean variables read has fired populated_, including when stop has fired
// too, and false if only stop fired.
bool MySQLVariables::Wait(const chan::Signal& stop) {
  chan::Select({&stop, &populated_});
  return populated_.Fired();
}

// Names outside BlacklistedVariables are ignored. A value set here lasts only until the next
// Update replaces the whole map.
void MySQLVariables::SetBlacklistedVariable(const std::string& name, const std::string& value) {
  if (!detectors::BlacklistedVariables().contains(name)) return;
  std::lock_guard lock(mu_);
  blacklistedVars_[name] = value;
}

// A row with a NULL name or fewer than two columns is logged and skipped, and the result turns
// false; a NULL value reads as "". The blacklist check uses the prefixed key, so consumer "x"
// under "performance_schema_" is looked up as "performance_schema_x". rows is closed before
// returning.
bool MySQLVariables::readRows(sqldb::Rows& rows, std::string_view prefix, detectors::Listing& listing,
                              std::map<std::string, std::string>& blacklisted) {
  bool ok = true;
  while (rows.Next()) {
    auto name = rows.Cell(0);
    if (!name || rows.ColumnCount() < 2) {
      log::Warnln("SHOW VARIABLES: sql: Scan error on column index 0: unexpected NULL");
      ok = false;
      continue;
    }
    std::string key = std::string(prefix) + std::string(*name);
    std::string value = detectors::VisibleVariableValue(*name, rows.Cell(1).value_or(""));
    if (detectors::BlacklistedVariables().contains(key)) {
      blacklisted[key] = std::move(value);
    } else {
      listing.emplace_back(std::move(key), std::move(value));
    }
  }
  rows.Close();
  return ok;
}

Result<detectors::Updated> MySQLVariables::Update(const chan::Signal& stop, core::ts::Ts now, core::telemetry::Sample*,
                                                  bool force) {
  if (!force && !vm_.CanUpdate(now)) return detectors::Updated{};
  std::lock_guard lock(mu_);
  vm_.SetLastTry(now);
  auto rows = timedQuery(env_, stop, sql_, kVariablesSQL);
  if (!rows) return Fail(rows.error());
  detectors::Listing listing;
  listing.reserve(rows->RowCount() + 16);
  std::map<std::string, std::string> blacklisted;
  // A bad row keeps ok false, so this call cannot fire populated_.
  bool ok = readRows(*rows, "", listing, blacklisted);
  if (perfSchemaAvailable_) {
    // A consumers read that failed (refused, lost, or cancelled by the stop
    // at shutdown) tells nothing of the consumers: they keep the last read's
    // values rather than read as gone, which the variables task would take
    // for a state change and restart the agent on.
    auto consumers = timedQuery(env_, stop, consumersSql_, kConsumersSQL);
    detectors::Listing read;
    if (!consumers) {
      log::Warnf("could not query performance_schema.setup_consumers: %v", consumers.error());
    } else if (readRows(*consumers, "performance_schema_", read, blacklisted)) {
      consumers_ = std::move(read);
    } else {
      // A consumers read with a bad row leaves consumers_ as it was and discards the rows it did
      // read.
      ok = false;
    }
    // consumers_ is appended on every call, fresh or kept from the last good read.
    listing.insert(listing.end(), consumers_.begin(), consumers_.end());
  }
  // The whole map is replaced, including any value set through SetBlacklistedVariable.
  blacklistedVars_ = std::move(blacklisted);
  // populated_ fires only on the first call whose rows were all readable.
  if (ok && !populated_.Fired()) populated_.Fire();
  return detectors::Updated{vm_.Update(now, listing), true};
}

// ---- Aurora ----

AuroraReplicaStatus::AuroraReplicaStatus(CheckerEnv env, uint32_t period)
    : env_(std::move(env)), sql_(env_.commentPrefix + kAuroraSQL), vm_(period) {}

std::pair<std::string, bool> AuroraReplicaStatus::GetVariable(std::string_view name) {
  std::lock_guard lock(mu_);
  return vm_.GetVariable(name);
}

std::map<std::string, std::string> AuroraReplicaStatus::GetVariables(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  return vm_.GetVariables(names);
}

Result<detectors::Updated> AuroraReplicaStatus::Update(const chan::Signal& stop, core::ts::Ts now,
                                                       core::telemetry::Sample* sample, bool force) {
  if (!force && !vm_.CanUpdate(now)) return detectors::Updated{};
  std::lock_guard lock(mu_);
  vm_.SetLastTry(now);
  action::Timer t = action::Start(kAuroraSQL, kExpectedRead, 0s);
  auto table = ReadTable(*env_.db, stop, sql_);
  t.Done();
  if (!table) {
    const int code = table.error().Code();
    // A missing table and a refused table are turned into the checker's own errors, so callers can
    // tell them from other failures.
    if (code == sqldb::kErNoSuchTable || code == sqldb::kErUnknownTable) return Fail(kNoAuroraReplicaTable);
    if (code == sqldb::kErTableAccessDenied) return Fail(kNoAuroraReplicaPrivilege);
    return Fail(table.error());
  }
  detectors::AuroraReplicas a = detectors::ParseAuroraReplicas(*table);
  // Points are added only when a sample is given; the listing is stored either way.
  if (sample != nullptr) a.AddPoints(*sample);
  return detectors::Updated{vm_.Update(now, a.listing), true};
}

// Does nothing once the answer is known; on a local server it sets false without a query.
// Otherwise it makes up to two attempts with a 5s sleep between them: any scan that succeeds sets
// true, a missing table sets false, and access denied sets unknown. If stop interrupts the sleep,
// or both attempts fail, it sets unknown, so a later call will try again.
void setAuroraInstance(sqldb::DB& db, const chan::Signal& stop, const clock::Clock& clk, bool offHost,
                       common::Trilean& isAuroraInstance) {
  if (isAuroraInstance.IsKnown()) return;
  if (!offHost) {
    isAuroraInstance.SetFalse();
    return;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    int64_t count = 0;
    auto s = db.QueryRow(stop, kAuroraDetectSQL).Scan(count);
    if (s) {
      isAuroraInstance.SetTrue();
      return;
    }
    const Error& e = s.error();
    if (e.Code() == sqldb::kErNoSuchTable || e.Code() == sqldb::kErUnknownTable) {
      isAuroraInstance.SetFalse();
      return;
    }
    if (e.Code() == sqldb::kErTableAccessDenied) {
      isAuroraInstance.SetUnknown();
      return;
    }
    if (sqldb::IsServerError(e)) {
      log::Warnln("IsAuroraInstance query error:", e);
    } else {
      log::Warnln("IsAuroraInstance error:", e.Text());
    }
    if (attempt == 0 && !clk.SleepFor(5s, &stop)) break;
  }
  log::Println("IsAuroraInstance failed");
  isAuroraInstance.SetUnknown();
}

// Put writes under the exclusive lock; Get takes the shared lock and returns a copy, with ("",
// false) for a missing key.
void SyncStringMap::Put(const std::string& key, const std::string& value) {
  std::unique_lock lock(mu_);
  m_[key] = value;
}

std::pair<std::string, bool> SyncStringMap::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = m_.find(key);
  return it == m_.end() ? std::pair<std::string, bool>{"", false} : std::pair{it->second, true};
}

}  // namespace bw::bw_mysql_metrics::status
