#pragma once
// Snapshots of the server's name/value listings (status counters, global
// variables, replica status, Aurora replica status) and what changed between
// two of them; the pure half of the variable checkers (checkers.h reads the
// server).
//
// Everything here is plain data and pure functions, owned by one task at a
// time; the checkers guard their VariableManager with their own mutex.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "sqldb/table.h"

namespace bw::bw_mysql_metrics {

// One name's change between two snapshots.
struct VariableChange {
  std::string Previous;   // empty when the name was absent
  std::string Current;    // empty when the name is gone
  core::ts::Ts PreviousTs;  // 0 before the first snapshot
  core::ts::Ts CurrentTs;
  friend bool operator==(const VariableChange&, const VariableChange&) = default;
};

// What one read changed, by name. Small (the names that changed in one
// second), so a lookup is a scan.
class ChangeSet {
 public:
  struct Entry {
    std::string Name;
    VariableChange Change;
  };

  // The change of name, or null.
  const VariableChange* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // Adds the change of name, replacing an earlier one of the same name.
  void Set(std::string_view name, VariableChange change);
  void Erase(std::string_view name);
  // Adds a change for a name known not to be in the set yet.
  void Append(std::string_view name, VariableChange change) {
    entries_.push_back(Entry{std::string(name), std::move(change)});
  }

 private:
  std::vector<Entry> entries_;
};

// A listing as read: (name, value) pairs, a later pair of one name winning.
using Listing = std::vector<std::pair<std::string, std::string>>;

// The snapshot of one listing and the gate that spaces its reads out.
class VariableManager {
 public:
  // period: seconds between reads, at least 1 (0 is taken as 1).
  explicit VariableManager(uint32_t period);

  uint32_t Period() const { return period_; }
  core::ts::Ts LastTry() const { return lastTry_; }
  core::ts::Ts LastUpdate() const { return lastUpdate_; }
  void SetLastTry(core::ts::Ts now) { lastTry_ = now; }

  // Whether a read is due at second now: not when the last attempt fell in
  // the current period, else exactly at the period's one chosen second (the
  // same for every agent, unsalted).
  bool CanUpdate(core::ts::Ts now) const;

  // Replaces the snapshot with listing and returns the differences: a name
  // whose value differs (absent counts as empty) changes from its old value;
  // a name not listed any more changes to empty and is dropped.
  ChangeSet Update(core::ts::Ts now, const Listing& listing);

  // The same, one pair at a time, for readers that stream rows:
  // Begin, Put for every pair, then Finish for the change set.
  void Begin(core::ts::Ts now);
  void Put(std::string_view name, std::string_view value);
  ChangeSet Finish();

  // The snapshot's value of name, and whether it is there.
  std::pair<std::string, bool> GetVariable(std::string_view name) const;
  // Every listed name with its value (empty when not in the snapshot); with
  // no names, the whole snapshot.
  std::map<std::string, std::string> GetVariables(const std::vector<std::string>& names) const;
  size_t Size() const { return vars_.size(); }

 private:
  struct Slot {
    std::string value;
    uint64_t seen = 0;  // the read that last listed the name
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  uint32_t period_;
  core::ts::Ts lastTry_;
  core::ts::Ts lastUpdate_;
  std::unordered_map<std::string, Slot, Hash, std::equal_to<>> vars_;
  // The read in progress.
  uint64_t generation_ = 0;
  core::ts::Ts now_;
  ChangeSet pending_;
};

// Status names whose points are gauges, as metric names ("mysql.status.uptime").
const std::set<std::string, std::less<>>& StatusMetricKinds();
// The 56 status names (server spelling) that never become points.
const std::set<std::string, std::less<>>& NonNumericStatusNames();
// The global variables kept out of the variables snapshot.
const std::set<std::string, std::less<>>& BlacklistedVariables();

inline constexpr char kStatusPrefix[] = "mysql.status.";

// Turns status values into points, learning the names whose values are not
// numbers: each such name is logged once ("SHOW STATUS non-number [%s]=[%s]")
// and skipped from then on. Names and types are worked out once per name.
// One task.
class StatusPoints {
 public:
  StatusPoints();
  // Adds the point of (name, value) to sample, unless the name is known not
  // to be numeric or value is not a finite number. True when a point was set.
  bool Add(std::string_view name, std::string_view value, core::telemetry::Sample& sample);
  bool IsNonNumeric(std::string_view name) const;

 private:
  struct Meta {
    core::telemetry::Name metric;
    uint8_t type = 0;
    bool nonNumeric = false;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Meta& meta(std::string_view name);
  std::unordered_map<std::string, Meta, Hash, std::equal_to<>> names_;
};

// A finite 64-bit float of the whole text, as the server writes numbers.
std::optional<double> ParseFloat(std::string_view s);
std::optional<int64_t> ParseInt(std::string_view s);
std::optional<uint64_t> ParseUint(std::string_view s);

// "ON" when both replica threads run ("Yes"), else "OFF"; none unless both
// names are in the replica listing.
std::optional<std::string> SlaveRunning(const std::map<std::string, std::string>& replica);

// A result read in full: column names and rows of nullable texts.
using sqldb::ResultTable;

// The replica listing of SHOW SLAVE STATUS: every column under its name,
// NULL as empty text, a later row winning; no rows give an empty listing.
Listing ReplicaListing(const ResultTable& t);

// The Aurora replica table read into its two listed values and five gauges.
struct AuroraReplicas {
  Listing listing;  // "current_primary", "num_replicas"
  double primaryCpu = 0;
  double replicaCount = 0;
  double replicaCpuSum = 0;
  double lagSum = 0;
  double lagMax = 0;
  double replaySum = 0;
  // Sets the gauges on sample; the three averages only when there is a
  // replica to average over.
  void AddPoints(core::telemetry::Sample& sample) const;
};
AuroraReplicas ParseAuroraReplicas(const ResultTable& t);

inline constexpr char kAuroraPrimaryCpu[] = "aurora.status.primary.cpu";
inline constexpr char kAuroraAvgCpu[] = "aurora.status.replicas.avg_cpu";
inline constexpr char kAuroraAvgLag[] = "aurora.status.replicas.avg_lag_ms";
inline constexpr char kAuroraMaxLag[] = "aurora.status.replicas.max_lag_ms";
inline constexpr char kAuroraAvgReplay[] = "aurora.status.replicas.avg_replay_latency_us";

}  // namespace bw::bw_mysql_metrics
