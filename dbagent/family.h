#pragma once
// The counters of one query family, the latency histogram of all
// executions, and how both are written into a metric sample.
//
// No locking: owned by the query-family task.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/telemetry/telemetry.h"
#include "perks/quantile/quantile.h"

namespace bw::dbagent {

struct errorStat {
  std::string code;  // the scrubbed error text
  uint32_t count = 0;
};

struct familyStats {
  // All counters 0 and a stream for the 0.99 quantile with that error bound.
  explicit familyStats(double epsilon = perks::quantile::Stream::kDefaultEpsilon);

  uint64_t Count = 0;  // counted executions
  std::chrono::nanoseconds Duration{0};
  std::chrono::nanoseconds LockTime{0};
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  std::vector<errorStat> Errors;  // in the order first seen
  perks::quantile::Stream Quantiles;  // held in place: one memory access fewer per event

  // Counts one execution of the error code.
  void AddError(std::string_view code);
  // Every counter to 0, no errors, an empty stream.
  void Reset();
};

// Points gathered for one sample and put into it in one go. A batch made in
// name order, added after points of smaller names, keeps the sample in name
// order, so reading it needs no sort. A later point of a name replaces an
// earlier one, as in Sample::Add.
class PointBatch {
 public:
  void Reserve(size_t n) { points_.reserve(n); }
  // A kept Name costs no copy of its text; a text makes one on the spot.
  void Add(core::telemetry::Name name, double value, uint8_t type) { points_.push_back({std::move(name), value, type}); }
  size_t Size() const { return points_.size(); }
  // Sorts the points from position `from` on by name, keeping the order of
  // equal names; meant for the few points of one family or section.
  void SortFrom(size_t from);
  // Moves every point into the sample and empties the batch.
  void Into(core::telemetry::Sample& sample);

 private:
  std::vector<core::telemetry::Specimen> points_;
};

// All counters 0 and a stream for the 0.99 quantile with the given error bound.
std::unique_ptr<familyStats> newFamily(double epsilon = perks::quantile::Stream::kDefaultEpsilon);

// Writes the family's points under prefix (type 'c'; zero values left out),
// sorted by name, and resets it. isTotals adds the per-host-type error
// points.
void addSpecimens(std::string_view prefix, bool isTotals, familyStats& f, std::string_view hostType,
                  core::telemetry::Sample& sample);
void addSpecimens(std::string_view prefix, bool isTotals, familyStats& f, std::string_view hostType,
                  PointBatch& batch);

struct band {
  uint64_t count = 0;
  double max = 0;  // seconds
  std::string unitStr;
};

class histogram {
 public:
  // Counts v seconds in the first band whose max is at least v; values of
  // 1 microsecond or less are not counted.
  void Inc(double v);
  // One point per band, "host.totals.queries.latency.band_<lower>_<upper>.count".
  void AddSpecimen(core::telemetry::Sample& sample) const;
  void AddSpecimen(PointBatch& batch) const;
  void Reset();
  const std::vector<band>& Bands() const { return bands_; }

 private:
  friend histogram newHistogram(size_t minWidth, std::string minUnit, std::string maxUnit,
                                std::vector<band> bands);
  std::string pad(const std::string& s) const;

  std::string minUnitStr_;
  std::string maxUnitStr_;
  std::string padding_;
  std::vector<band> bands_;
  std::vector<std::string> names_;  // point names, made once
};

// Adds a last band with an infinite max named maxUnit; pads texts with '0'
// to the larger of minWidth and the longest band text.
histogram newHistogram(size_t minWidth, std::string minUnit, std::string maxUnit, std::vector<band> bands);

// The task's histogram: 100us, 500us, ... 1000000us, inf.
histogram queryLatencyHistogram();

}  // namespace bw::dbagent
