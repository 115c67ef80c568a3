#pragma once
// Metric records: what a collector hands to the aggregator sender, and the
// rules that make free text safe inside metric names.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/ts/ts.h"

namespace bw::core::telemetry {

// Type letters of a point; the aggregator sender accepts only these four.
inline constexpr uint8_t kTypeCount = 'c';   // events since the previous sample
inline constexpr uint8_t kTypeDerive = 'd';  // a cumulative counter's reading; the receiver derives a rate
inline constexpr uint8_t kTypeGauge = 'g';   // an instantaneous value, reported unchanged
inline constexpr uint8_t kTypeTiming = 't';  // a duration in nanoseconds

// One point. Name equals its key in Sample::Points.
struct Specimen {
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
};

// One flattened point as it goes on the wire. Its JSON keys are "host",
// "name", "value" and "ts"; Type and Rate are not written.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  ts::Ts Timestamp;
  double Rate = 0;
};

using PointMap = std::map<std::string, Specimen, std::less<>>;

// One collection pass: the host the points belong to (0 until the builder
// sets it), the second it measured, and one point per metric name.
//
// Ownership: copying a Sample (or putting it on a queue) shares its points
// map instead of copying it. The builder makes a new Sample for every pass
// and does not touch it after handing it on; from then on the receiving task
// owns it. The map is not locked, so only one task may use a sample's points
// at a time.
struct Sample {
  uint64_t Host = 0;
  ts::Ts Timestamp;
  std::shared_ptr<PointMap> Points = std::make_shared<PointMap>();

  // Sets the point of that name to {name, value, type}, replacing any
  // earlier point of the same name.
  void Add(std::string_view name, double value, uint8_t type);

  // The point of that name, or {"", 0, 0} when there is none.
  Specimen Get(std::string_view name) const;

  bool Has(std::string_view name) const;

  size_t GetNumMetrics() const;

  // One observation per point, in metric-name order, carrying the sample's
  // Host and Timestamp and Rate 0. Empty when there are no points.
  std::vector<Observation> GetObservations() const;
};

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
