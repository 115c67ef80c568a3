#pragma once
// Metric records: what a collector hands to the aggregator sender, the
// names they carry, and the rules that make free text safe inside metric
// names.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chan/queue.h"
#include "core/ts/ts.h"

namespace bw::core::telemetry {

// Type letters of a point; the aggregator sender accepts only these four.
inline constexpr uint8_t kTypeCount = 'c';   // events since the previous sample
inline constexpr uint8_t kTypeDerive = 'd';  // a cumulative counter's reading; the receiver derives a rate
inline constexpr uint8_t kTypeGauge = 'g';   // an instantaneous value, reported unchanged
inline constexpr uint8_t kTypeTiming = 't';  // a duration in nanoseconds

// A metric name, made once and shared by every point that carries it:
// copying one copies no text. A collector keeps the names it sends every
// pass (NameCache) and hands them to Sample::Add; text converts implicitly,
// making a name on the spot. Immutable, so safe to share between tasks.
class Name {
 public:
  Name() = default;
  Name(std::string_view text) : text_(std::make_shared<const std::string>(text)) {}  // NOLINT: implicit
  Name(const std::string& text) : Name(std::string_view(text)) {}                     // NOLINT: implicit
  Name(const char* text) : Name(std::string_view(text)) {}                            // NOLINT: implicit

  // The name of text kept for the life of the process, one per text:
  // copying it counts no owners, so a point that carries it costs no
  // shared count on every copy. For the bounded sets of names a collector
  // sends on every pass; the texts are never freed.
  static Name Lasting(std::string_view text);

  std::string_view View() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  operator std::string_view() const { return View(); }  // NOLINT: implicit
  std::string String() const { return std::string(View()); }
  size_t size() const { return View().size(); }
  bool empty() const { return View().empty(); }

  friend bool operator==(const Name& a, const Name& b) { return a.text_ == b.text_ || a.View() == b.View(); }
  friend bool operator==(const Name& a, std::string_view b) { return a.View() == b; }
  friend bool operator==(const Name& a, const char* b) { return a.View() == b; }
  friend std::strong_ordering operator<=>(const Name& a, const Name& b) { return a.View() <=> b.View(); }

 private:
  std::shared_ptr<const std::string> text_;
};

// Names made from texts (a server's variable names, object names) once
// each: Get builds the name of a text on its first use and shares it after.
// Bounded: once it holds limit names it starts afresh, so a source of ever
// new texts cannot grow it without end. One task.
class NameCache {
 public:
  explicit NameCache(size_t limit = 100000) : limit_(limit) {}

  // The name for key, made by make(key) (any text) on first use.
  template <typename F>
  const Name& Get(std::string_view key, F&& make) {
    if (auto it = names_.find(key); it != names_.end()) return it->second;
    if (names_.size() >= limit_) names_.clear();
    return names_.emplace(std::string(key), Name(make(key))).first->second;
  }
  size_t Size() const { return names_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  size_t limit_;
  std::unordered_map<std::string, Name, Hash, std::equal_to<>> names_;
};

// One point.
struct Specimen {
  telemetry::Name Name;
  double Value = 0;
  uint8_t Type = 0;
};

// One flattened point as the text and test encoders take it. Its JSON keys
// are "host", "name", "value" and "ts"; Type and Rate are not written.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  ts::Ts Timestamp;
  double Rate = 0;
};

// One collection pass: the host the points belong to (0 until the builder
// sets it), the second it measured, and its points, one per metric name.
//
// The points are a flat list in the order they were set: Add appends (a
// point of the name just set before replaces it). A later point of a name
// replaces an earlier one for every reader: Get and Has look from the end;
// Points and GetNumMetrics put the list in name order, one point per name,
// once, in place (a list set in name order is already in it).
//
// Ownership: a sample is a value; copying it copies its list (the names
// are shared). The builder hands it on by moving it; from then on the
// receiving task owns it. Not locked: one task at a time, also for the
// const readers that order the list.
class Sample {
 public:
  uint64_t Host = 0;
  ts::Ts Timestamp;

  // Sets the point of name to {value, type}, replacing any earlier point of
  // the same name.
  void Add(telemetry::Name name, double value, uint8_t type);
  // Sets the points of run as Add would one by one, for a collector that
  // keeps its points in name order: run must be in strictly rising name
  // order (one point per name); only its first point is compared with the
  // points set before.
  void AddSorted(std::span<const Specimen> run);
  // The same for a run that fill hands to the put it is called with,
  // put(name, value, type) point by point, at most most of them: the points
  // go straight into the list, with no run of their own to copy from.
  template <typename Fill>
  void AddSortedBy(size_t most, Fill&& fill) {
    const size_t from = points_.size();
    points_.reserve(from + most);
    std::vector<Specimen>& points = points_;
    fill([&points](const telemetry::Name& name, double value, uint8_t type) {
      points.emplace_back(name, value, type);
    });
    placeRun(from);
  }
  // Room for n more points.
  void Reserve(size_t n) { points_.reserve(points_.size() + n); }

  // The point of that name, or {"", 0, 0} when there is none.
  Specimen Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Whether no point was set (without ordering the list).
  bool Empty() const { return points_.empty(); }

  // The number of distinct names.
  size_t GetNumMetrics() const { return Points().size(); }
  // The points in metric-name order, one per name.
  std::span<const Specimen> Points() const;

  // One observation per point, in metric-name order, carrying the sample's
  // Host and Timestamp and Rate 0. Empty when there are no points.
  std::vector<Observation> GetObservations() const;

 private:
  // Takes points_ from from on, a run as AddSorted takes it, into the list.
  void placeRun(size_t from);

  mutable std::vector<Specimen> points_;
  // The front of points_ known to be in name order, one point per name.
  mutable size_t ordered_ = 0;
};

// A sample queue: the metric queue (capacity 400) between the collectors
// and the aggregator sender.
using SampleQueue = chan::Queue<Sample>;

// A sample with Host 0, Timestamp 0 and no points.
Sample NewSample();

// Makes one component of a metric name safe, byte by byte: a-z, 0-9 and '?'
// are kept, A-Z lower-cased, and any other byte (including '_', '.', '-',
// blanks and each byte of a multi-byte character) becomes one '_' unless the
// output is empty or already ends in '_'. "My-DB.Name" gives "my_db_name",
// "__x" gives "x", "x!" gives "x_"; text made only of unsafe bytes gives "".
std::string ScrubMetricNameComponent(std::string_view s);

// Replaces every maximal run of ASCII digits by one '?', so names that
// differ only in numbers fold together: "tbl_2019_01" gives "tbl_?_?".
std::string DigestNumbers(std::string_view s);

}  // namespace bw::core::telemetry
