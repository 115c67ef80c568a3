/*
 * Collects counters per query family and turns them into count-type points under a name prefix;
 * also keeps a fixed-band latency histogram. addSpecimens appends one family's points to a
 * PointBatch, sorts only those points by name and then resets the family, so each collected count
 * is written once. The Sample overloads build a temporary batch and move it into the sample with
 * Into. newHistogram builds every point name once, so AddSpecimen only pairs those names with the
 * current counts.
 */
#include "dbagent/family.h"

#include <algorithm>
#include <limits>

namespace bw::dbagent {

// TotalErrors rises on every call. The linear search over Errors merges repeats of a code and
// keeps the codes in the order first seen.
void familyStats::AddError(std::string_view code) {
  ++TotalErrors;
  for (auto& e : Errors) {
    if (e.code == code) {
      ++e.count;
      return;
    }
  }
  Errors.push_back({std::string(code), 1});
}

void familyStats::Reset() {
  Count = Warnings = AffectedRows = ExaminedRows = 0;
  NoIndexFlag = NoGoodIndexFlag = SlowFlag = TotalErrors = 0;
  Duration = LockTime = std::chrono::nanoseconds{0};
  Errors.clear();
  Quantiles.Reset();
}

// The stream is set to track only the 0.99 quantile, which is the only one addSpecimens queries.
familyStats::familyStats(double epsilon) : Quantiles(std::vector<double>{0.99}) { Quantiles.SetEpsilon(epsilon); }

std::unique_ptr<familyStats> newFamily(double epsilon) { return std::make_unique<familyStats>(epsilon); }

void PointBatch::SortFrom(size_t from) {
  // Insertion sort: stable, no allocation, quick for a dozen points.
  for (size_t i = from + 1; i < points_.size(); ++i) {
    core::telemetry::Specimen p = std::move(points_[i]);
    size_t j = i;
    // The strict < stops shifting at an equal name, so a later point of the same name stays behind
    // the earlier one; Into then lets the later one replace it.
    for (; j > from && p.Name < points_[j - 1].Name; --j) points_[j] = std::move(points_[j - 1]);
    points_[j] = std::move(p);
  }
}

void PointBatch::Into(core::telemetry::Sample& sample) {
  sample.Reserve(points_.size());
  for (auto& p : points_) sample.Add(std::move(p.Name), p.Value, p.Type);
  points_.clear();
}

void addSpecimens(std::string_view prefix, bool isTotals, familyStats& f, std::string_view hostType,
                  core::telemetry::Sample& sample) {
  PointBatch batch;
  addSpecimens(prefix, isTotals, f, hostType, batch);
  batch.Into(sample);
}

void addSpecimens(std::string_view prefix, bool isTotals, familyStats& f, std::string_view hostType,
                  PointBatch& batch) {
  // Marks where this family's points begin, so the SortFrom call at the end leaves points already
  // in the batch untouched.
  const size_t first = batch.Size();
  std::string name(prefix);
  const size_t base = name.size();
  // Reuses one buffer: it is cut back to the prefix before each suffix, and Add makes the point's
  // own Name from the text.
  auto put = [&](std::string_view suffix, double v) {
    name.resize(base);
    name += suffix;
    batch.Add(name, v, core::telemetry::kTypeCount);
  };
  auto putNonZero = [&](std::string_view suffix, uint64_t v) {
    if (v != 0) put(suffix, static_cast<double>(v));
  };
  // Throughput, time and p99 are written only when executions were counted. The counters below are
  // written whenever they are nonzero, so rows without executions still show up.
  if (f.Count > 0) {
    put(".tput", static_cast<double>(f.Count));
    // Nanoseconds are divided as integers into microseconds: 1999 ns gives 1, and 2,002,500 ns
    // gives 2002 on the next line.
    if (f.LockTime.count() != 0) put(".lock_time_us", static_cast<double>(f.LockTime.count() / 1000));
    put(".time_us", static_cast<double>(f.Duration.count() / 1000));
    // The quantile is divided by 1000 like the durations, so an inserted 171000 comes out as 171.
    if (const double q = f.Quantiles.Query(0.99); q != 0) put(".p99_latency_us", q / 1000);
  }
  putNonZero(".warnings.tput", f.Warnings);
  putNonZero(".affected_rows.tput", f.AffectedRows);
  putNonZero(".rows_examined.tput", f.ExaminedRows);
  putNonZero(".no_index.tput", f.NoIndexFlag);
  putNonZero(".no_good_index.tput", f.NoGoodIndexFlag);
  putNonZero(".slow.tput", f.SlowFlag);
  putNonZero(".errors.tput", f.TotalErrors);
  // Points split by host type are written only for totals, and only when a host type is given.
  const bool perHostType = isTotals && !hostType.empty();
  if (perHostType && f.TotalErrors != 0) {
    put(".errors." + std::string(hostType) + ".tput", static_cast<double>(f.TotalErrors));
  }
  for (const auto& e : f.Errors) {
    put(".errors." + e.code + ".tput", e.count);
    if (perHostType) put(".errors." + std::string(hostType) + "." + e.code + ".tput", e.count);
  }
  batch.SortFrom(first);
  // Reset after writing, so a second call with nothing new adds no points.
  f.Reset();
}

// The padding width is the larger of minWidth and the longest band text. For queryLatencyHistogram
// that is 9, so "100us" becomes "0000100us". Each band's name takes the previous band's upper text
// as its lower text. The appended infinite band keeps its upper text "inf" unpadded.
histogram newHistogram(size_t minWidth, std::string minUnit, std::string maxUnit, std::vector<band> bands) {
  histogram h;
  size_t width = minWidth;
  for (const auto& b : bands) width = std::max(width, b.unitStr.size());
  h.padding_.assign(width, '0');
  h.minUnitStr_ = std::move(minUnit);
  // Copied rather than moved, because maxUnit is moved into the appended band on the next line.
  h.maxUnitStr_ = maxUnit;
  bands.push_back({0, std::numeric_limits<double>::infinity(), std::move(maxUnit)});
  h.bands_ = std::move(bands);
  std::string lower = h.pad(h.minUnitStr_);
  for (size_t i = 0; i < h.bands_.size(); ++i) {
    const bool last = i + 1 == h.bands_.size();
    std::string upper = last ? h.bands_[i].unitStr : h.pad(h.bands_[i].unitStr);
    h.names_.push_back("host.totals.queries.latency.band_" + lower + "_" + upper + ".count");
    lower = upper;
  }
  return h;
}

// Left-pads with '0'. Texts as long as the padding or longer come back unchanged.
std::string histogram::pad(const std::string& s) const {
  if (s.size() >= padding_.size()) return s;
  return padding_.substr(0, padding_.size() - s.size()) + s;
}

// Bands are searched in order, so the first one whose max is at least v wins. Infinity lands in
// the appended band, since inf >= inf. NaN fails every comparison and is counted nowhere.
void histogram::Inc(double v) {
  if (v <= 0.000001) return;
  for (auto& b : bands_) {
    if (b.max >= v) {
      ++b.count;
      return;
    }
  }
}

void histogram::AddSpecimen(core::telemetry::Sample& sample) const {
  PointBatch batch;
  AddSpecimen(batch);
  batch.Into(sample);
}

// names_ and bands_ were built together in newHistogram and match one to one by index.
void histogram::AddSpecimen(PointBatch& batch) const {
  for (size_t i = 0; i < bands_.size(); ++i) {
    batch.Add(names_[i], static_cast<double>(bands_[i].count), core::telemetry::kTypeCount);
  }
}

void histogram::Reset() {
  for (auto& b : bands_) b.count = 0;
}

// Twelve bands plus the infinite one from newHistogram gives 13 points.
histogram queryLatencyHistogram() {
  return newHistogram(9, "0us", "inf",
                      {{0, 0.0001, "100us"},
                       {0, 0.0005, "500us"},
                       {0, 0.001, "1000us"},
                       {0, 0.005, "5000us"},
                       {0, 0.01, "10000us"},
                       {0, 0.02, "20000us"},
                       {0, 0.04, "40000us"},
                       {0, 0.08, "80000us"},
                       {0, 0.16, "160000us"},
                       {0, 0.32, "320000us"},
                       {0, 0.64, "640000us"},
                       {0, 1.0, "1000000us"}});
}

}  // namespace bw::dbagent
