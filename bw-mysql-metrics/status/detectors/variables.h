#pragma once
// Snapshots of the server's name/value listings (status counters, global
// variables, replica status, Aurora replica status) and what changed between
// two of them; the pure half of the variable checkers (checkers.h reads the
// server).
//
// Everything here is plain data and pure functions, owned by one task at a
// time; the checkers guard their VariableManager with their own mutex.

#include <cstdint>
#include <cstring>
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

namespace bw::bw_mysql_metrics::status::detectors {

namespace internal {
// Whether a and b hold the same text, compared here a word at a time: the
// status read compares every row's name and value, which are short, and a
// call to memcmp costs more than such a compare.
inline bool SameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  auto word = [](const char* at) {
    uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  };
  auto half = [](const char* at) {
    uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
  };
  if (n >= 8) {
    // Whole words, then the last word (overlapping the one before).
    uint64_t diff = 0;
    for (size_t i = 0; i + 8 < n; i += 8) diff |= word(p + i) ^ word(q + i);
    return (diff | (word(p + n - 8) ^ word(q + n - 8))) == 0;
  }
  if (n >= 4) return ((half(p) ^ half(q)) | (half(p + n - 4) ^ half(q + n - 4))) == 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

// A text of digits alone, up to 19 of them (within uint64_t), as a double:
// the common counter, converted exactly as a full parse would round it.
inline bool ParseDigits(std::string_view s, double& out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t u = 0;
  for (char c : s) {
    const unsigned d = static_cast<unsigned char>(c) - static_cast<unsigned>('0');
    if (d > 9) return false;
    u = u * 10 + d;
  }
  out = static_cast<double>(u);
  return true;
}
}  // namespace internal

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
  void Reserve(size_t n) { entries_.reserve(n); }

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
  // Begin, Put for every pair, then Finish for the change set. A read that
  // lists the names in the same order as the one before (every read of a
  // running server) finds each name by its place in that order, without a
  // hash lookup; where the order differs, the name is looked up and its new
  // place remembered for the next read.
  //
  // Put tells the name's tag: a number the reader keeps with the name for
  // as long as the snapshot knows it (0 until the reader sets it; the
  // reference is valid until the next call), so that what the reader
  // derives from a name is found without a lookup of its own; and whether
  // value is the one the name had in the read before (Read() - 1), so that
  // what the reader derived from it then still holds.
  struct Listed {
    uint32_t& tag;
    bool unchanged;
  };
  void Begin(core::ts::Ts now);
  // The number of the read in progress (of the last one after Finish),
  // rising by one with every Begin.
  uint64_t Read() const { return generation_; }
  Listed Put(std::string_view name, std::string_view value) {
    // The steady case here, the rest in put: the name the last read had at
    // this place, listed for the first time in this read.
    if (place_ < order_.size()) {
      const uint32_t i = order_[place_];
      if (i < kAbsent) {
        Slot& s = slots_[i];
        if (s.seen != generation_ && internal::SameText(nameOf(s), name)) {
          ++place_;
          s.seen = generation_;
          ++listed_;
          if (internal::SameText(s.value, value)) return {s.tag, true};
          changed(s, value);
          return {s.tag, false};
        }
      } else if (i != kNoSlot && value.empty()) {
        Absent& a = absent_[i - kAbsent];
        if (internal::SameText(a.name, name)) {
          ++place_;  // still absent: nothing to note
          return {a.tag, false};
        }
      }
    }
    return {put(name, value), false};
  }
  ChangeSet Finish();

  // The snapshot's value of name, and whether it is there.
  std::pair<std::string, bool> GetVariable(std::string_view name) const;
  // Every listed name with its value (empty when not in the snapshot); with
  // no names, the whole snapshot.
  std::map<std::string, std::string> GetVariables(const std::vector<std::string>& names) const;
  size_t Size() const { return slots_.size(); }

 private:
  struct Slot {
    uint64_t seen = 0;  // the read that last listed the name
    uint32_t nameAt = 0;  // the name's text in names_
    uint32_t nameSize = 0;
    std::string value;
    uint32_t tag = 0;
  };
  struct Absent {
    std::string name;
    uint32_t tag = 0;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // A place holds a slot, kAbsent plus the index in absent_ of a name
  // listed there with an empty value and no slot, or kNoSlot.
  static constexpr uint32_t kAbsent = 1u << 31;
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  std::string_view nameOf(const Slot& s) const { return {names_.data() + s.nameAt, s.nameSize}; }
  // The slot of name: the one the last read listed at this read's place
  // when it has that name, else looked up (kNoSlot when there is none).
  uint32_t find(std::string_view name) const;
  uint32_t& put(std::string_view name, std::string_view value);
  // Reports the new value of a slot first listed in this read, and takes it.
  void changed(Slot& s, std::string_view value);
  // Records slot i at this read's place and moves on to the next place.
  void remember(uint32_t i);
  // Drops the slots this read did not list, reporting each as gone.
  void dropUnlisted();
  // Forgets the absent names and their places.
  void forgetAbsent();

  uint32_t period_;
  core::ts::Ts lastTry_;
  core::ts::Ts lastUpdate_;
  // The snapshot: slots side by side, in the order names first came, and
  // their places by name.
  std::vector<Slot> slots_;
  // The slots' names one after the other, so that a read compares names
  // from one small block instead of a heap block per name.
  std::string names_;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> index_;
  // The slot of each place of the last read, overwritten place by place as
  // this read goes.
  std::vector<uint32_t> order_;
  // Names listed with an empty value and without a slot (absent reads as
  // empty), so that they too are known by place; forgotten whenever a slot
  // is made, since the name might be the new slot's.
  std::vector<Absent> absent_;
  // The read in progress: its generation, time, next place and changes.
  uint64_t generation_ = 0;
  core::ts::Ts now_;
  size_t place_ = 0;
  size_t listed_ = 0;  // slots this read listed
  size_t lastChanges_ = 0;
  ChangeSet pending_;
};

// Status names whose points are gauges, as metric names ("mysql.status.uptime").
const std::set<std::string, std::less<>>& StatusMetricKinds();
// The 56 status names (server spelling) that never become points.
const std::set<std::string, std::less<>>& NonNumericStatusNames();
// The global variables kept out of the variables snapshot.
const std::set<std::string, std::less<>>& BlacklistedVariables();

// A variable's value as the agent keeps, uploads and reports it: the
// secret placeholder whole, when it is not empty, for a variable that holds
// a credential itself (report_password, wsrep_sst_auth's "user:password",
// file_key_management_filekey: a name that core::sqltext::NamesACredential,
// the test the secret rule takes for a variable assigned in a statement's
// text), for a value that may
// carry a secret (core::sqltext::MayCarrySecrets: init_connect =
// "SET @privateKey='c'", init_slave = "CREDENTIAL=c") and for one the
// server may have cut (VariableValueCut), whose end, never seen, may have
// held the word; every other value as read.
std::string VisibleVariableValue(std::string_view name, std::string_view value);

// SHOW VARIABLES keeps so many characters of a value and drops the rest
// without a mark: MariaDB 4,096, MySQL 1,024. Whether a value as read may
// so have lost its end: 4,096 characters or more, or exactly 1,024
// characters or bytes.
bool VariableValueCut(std::string_view value);
inline constexpr size_t kMariaDBVariableChars = 4096;
inline constexpr size_t kMySQLVariableChars = 1024;

inline constexpr char kStatusPrefix[] = "mysql.status.";

// Turns status values into points, learning the names whose values are not
// numbers: each such name is logged once ("SHOW STATUS non-number [%s]=[%s]")
// and skipped from then on. Names and types are worked out once per name.
//
// A read goes Begin, Put for every row, Finish: Finish adds the points in
// metric-name order, the order the sample keeps them in, so they are never
// sorted again. A reader that keeps each name's Ref (in the name's
// VariableManager tag) puts by it without a lookup. Add sets one point at
// once instead. One task.
class StatusPoints {
 public:
  StatusPoints();
  // Adds the point of (name, value) to sample, unless the name is known not
  // to be numeric or value is not a finite number. True when a point was set.
  bool Add(std::string_view name, std::string_view value, core::telemetry::Sample& sample);
  bool IsNonNumeric(std::string_view name) const;

  // Starts a read, numbered read (rising from one read to the next), or
  // numbered one past the last.
  void Begin(uint64_t read);
  void Begin() { Begin(read_ + 1); }
  // The reference of name (never 0), for Put; made on first sight.
  uint32_t Ref(std::string_view name) { return lookup(name) + 1; }
  // Takes (name, value) into this read's points on the terms of Add; true
  // when it will be a point. unchanged: value is the name's text of the
  // read numbered one less (VariableManager::Listed), whose number, when
  // taken then, is taken again without reading the text.
  bool Put(uint32_t ref, std::string_view value, bool unchanged = false) {
    Value& v = values_[rankOf_[ref - 1]];
    ++place_;
    if (unchanged && v.read + 1 == read_) {
      v.read = read_;
      v.place = place_;
      return true;
    }
    if (!v.nonNumeric && internal::ParseDigits(value, v.value)) {
      v.read = read_;
      v.place = place_;
      return true;
    }
    return take(ref - 1, value);
  }
  bool Put(std::string_view name, std::string_view value) { return Put(Ref(name), value); }
  // Adds this read's points to sample; a name put twice, or two names of one
  // metric, give the value put last, as with Add.
  void Finish(core::telemetry::Sample& sample);

 private:
  struct Meta {
    std::string name;
    core::telemetry::Name metric;
  };
  // What a read needs of a name, side by side in metric-name order, so that
  // a read writes and Finish walks one small array from front to back.
  struct Value {
    double value = 0;
    uint64_t read = 0;  // the read whose value it holds
    uint32_t place = 0;  // of that read's puts, for "the later wins"
    uint8_t type = 0;
    bool nonNumeric = false;
    bool sameMetricAsNext = false;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // The index of name's meta, made on first sight.
  uint32_t lookup(std::string_view name);
  // The value of meta i unless known not to be numeric; learns it otherwise.
  std::optional<double> number(uint32_t i, std::string_view value);
  // Takes value as meta i's for this read, at the place Put counted.
  bool take(uint32_t i, std::string_view value);
  // Puts values_ in metric-name order after names were added.
  void rank();

  std::vector<Meta> metas_;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> index_;
  // The place in values_ of each meta, and the meta at each place; values_
  // is in metric-name order (equal names in the order made) once ranked_.
  std::vector<uint32_t> rankOf_;
  std::vector<uint32_t> byRank_;
  std::vector<Value> values_;
  bool ranked_ = true;
  // The read in progress and its puts so far.
  uint64_t read_ = 0;
  uint32_t place_ = 0;
  // The metric name at each place of values_, side by side for Finish.
  std::vector<core::telemetry::Name> rankedNames_;
};

// One status row into the snapshot and, unless points is null, into the
// points, which find the name by its tag and take an unchanged value's
// number as read last time. Both began the read together:
// vm.Begin(now), then points.Begin(vm.Read()).
inline void PutStatusRow(VariableManager& vm, StatusPoints* points, std::string_view name, std::string_view value) {
  const VariableManager::Listed listed = vm.Put(name, value);
  if (points == nullptr) return;
  if (listed.tag == 0) listed.tag = points->Ref(name);
  points->Put(listed.tag, value, listed.unchanged);
}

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

}  // namespace bw::bw_mysql_metrics::status::detectors
