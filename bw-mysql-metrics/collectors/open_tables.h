#pragma once
// The open-tables task "getOpenTables" (always started): SHOW OPEN TABLES
// once per show-open-tables period, at the host's second of the period (on
// every tick under fault high alert), as three gauges per table: its
// entries in the table cache, how many are in use and how many are
// name-locked. It pauses while the server's Open_tables is above
// max-open-tables (resuming once it is max-open-tables-leeway below), with
// events unless the period is the default 300 s, and switches itself off
// after one statement slower than 1 s outside high alert or an Open_tables
// that is not a number.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bw-mysql-metrics/collectors/runner.h"

namespace bw::bw_mysql_metrics::collectors {

inline constexpr char kOpenTablesTask[] = "getOpenTables";
inline constexpr char kOpenTablesSQL[] = "SHOW OPEN TABLES";
inline constexpr char kOpenTablesTimer[] = "Show open tables";
inline constexpr char kOpenTablesDisabled[] = "SHOW OPEN TABLES is disabled";
inline constexpr char kOpenTablesSlow[] = "disabling SHOW OPEN TABLES: runtime =";
inline constexpr char kOpenTablesNotNumber[] =
    "SHOW STATUS's Open_tables value '%s' is non-parsable. disabling SHOW OPEN TABLES";
inline constexpr char kOpenTablesStoppedType[] = "MySQL Open Tables Tracking Stopped";
inline constexpr char kOpenTablesStoppedMessage[] =
    "Open tables count higher than configured cap. Stopped tracking to avoid having unwanted performance impact.";
inline constexpr char kOpenTablesStartedType[] = "MySQL Open Tables Tracking Started";
inline constexpr char kOpenTablesStartedMessage[] =
    "Open tables count lower than configured cap. Started tracking open tables.";
// The period whose events are silent: the default, and only that value.
inline constexpr uint32_t kOpenTablesSilentPeriod = 300;

// The cap on Open_tables: paused above max, resumed at max - leeway or
// below. One task.
class OpenTablesCap {
 public:
  enum class Change { kNone, kStopped, kStarted };
  OpenTablesCap(int64_t max, int64_t leeway) : max_(max), leeway_(leeway) {}
  // Whether the statement may run at n open tables, and the change it
  // makes (to be announced unless silent).
  bool Allow(int64_t n, Change& change);
  // The statement ran (or failed): not paused any more.
  void Clear() { paused_ = false; }
  bool Paused() const { return paused_; }

 private:
  int64_t max_;
  int64_t leeway_;
  bool paused_ = false;
};

// The three gauges of one SHOW OPEN TABLES pass, summed per table key
// (database and table as metric components joined by "_").
struct OpenTableCounts {
  double count = 0;
  double used = 0;
  double locked = 0;
};
void AddOpenTable(std::map<std::string, OpenTableCounts>& byKey, std::string_view database, std::string_view table,
                  double inUse, double nameLocked);
void AddOpenTablesPoints(core::telemetry::Sample& s, const std::map<std::string, OpenTableCounts>& byKey);

class OpenTables final : public PeriodicCollector {
 public:
  explicit OpenTables(Context& ctx);
  // Off with show-open-tables 0 (kOpenTablesDisabled).
  bool Start() override;
  Next Collect(Pass& pass) override;

 private:
  api_client::Event event(const Pass& pass, const char* type, const char* message) const;

  Context& ctx_;
  const uint32_t period_;
  const bool silent_;
  Statement timed_;
  Statement untimed_;
  OpenTablesCap cap_;
  // Of the previous statement: its seconds, and whether high alert was on.
  double lastRuntime_ = 0;
  bool lastHighAlert_ = false;
};

}  // namespace bw::bw_mysql_metrics::collectors
