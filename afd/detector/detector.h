#pragma once
// A fault detector: looks at one observation a second and says whether the
// server is in a fault.
//
// afd::Fault, the verdict, belongs to the registry's package but lives beside
// the interface that produces it, so the registry builds on the detectors and
// not the other way round.

#include <cstdint>
#include <optional>
#include <string>

namespace bw::afd {

// One detector's verdict on one observation.
struct Fault {
  std::string Detector;   // the detector's name, e.g. "stall"
  int64_t Duration = 0;   // seconds; 0 as a detector makes it, 1 once the registry took it
  double Severity = 0;    // always finite
  std::string Diagnostics;
  friend bool operator==(const Fault&, const Fault&) = default;
};

namespace detector {

// One task only; no lock.
class Detector {
 public:
  virtual ~Detector() = default;
  // throughput: questions per second; concurrency: running threads.
  virtual std::optional<Fault> Update(double throughput, double concurrency) = 0;
};

}  // namespace detector
}  // namespace bw::afd
