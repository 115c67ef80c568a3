#pragma once
// The pile-up detector: concurrency of 100 or more for 60 observations in a
// row, and on every further such observation. One task only; no lock.

#include <cstdint>
#include <optional>

#include "afd/detector/detector.h"

namespace bw::afd::detector::pile_up {

inline constexpr char kName[] = "pile-up";
inline constexpr double kConcurrencyThreshold = 100;
inline constexpr int64_t kObservations = 60;

class Detector final : public detector::Detector {
 public:
  // A fault names "pile-up" and has severity concurrency / 10.
  std::optional<Fault> Update(double throughput, double concurrency) override;

 private:
  int64_t timeOverThreshold_ = 0;
};

}  // namespace bw::afd::detector::pile_up
