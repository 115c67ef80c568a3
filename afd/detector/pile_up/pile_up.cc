/*
 * Counts consecutive observations at or over the concurrency threshold and reports a fault from
 * the sixtieth in a row on.
 */
#include "afd/detector/pile_up/pile_up.h"

#include "log/format.h"

namespace bw::afd::detector::pile_up {

std::optional<Fault> Detector::Update(double /*throughput*/, double concurrency) {
  // Written negated so a NaN concurrency also resets the count.
  if (!(concurrency >= kConcurrencyThreshold)) {
    timeOverThreshold_ = 0;
    return std::nullopt;
  }
  ++timeOverThreshold_;
  if (timeOverThreshold_ < kObservations) return std::nullopt;
  Fault f;
  f.Detector = kName;
  f.Severity = concurrency / 10;
  f.Diagnostics = log::Sprintf("%s {c: %f}", kName, concurrency);
  return f;
}

}  // namespace bw::afd::detector::pile_up
