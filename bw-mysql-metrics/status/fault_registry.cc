/*
 * Adapts an afd::FaultDetector to the detectors::FaultRegistry interface. NewFaultRegistry builds
 * one, registers the requested specs, and returns null after a warning if registration fails.
 * Observations pass straight through, while fault lists are copied out of the detector's shared
 * pointers as plain event values.
 */
#include "bw-mysql-metrics/status/fault_registry.h"

#include "afd/fault_detector.h"
#include "log/log.h"

namespace bw::bw_mysql_metrics::status {

namespace {

class AfdRegistry final : public detectors::FaultRegistry {
 public:
  Status Register(const std::vector<std::string>& specs) { return fd_.Register(specs); }

  bool AddObservation(double throughput, double concurrency, core::ts::Ts ts) override {
    return fd_.AddObservation(throughput, concurrency, ts);
  }
  detectors::Events UnrecordedFaults() override { return copies(fd_.UnrecordedFaults()); }
  detectors::Events EndedFaults() override { return copies(fd_.EndedFaults()); }
  bool ForwardFaults(detectors::Events events, detectors::FaultQueue& out, const std::string& destination,
                     const std::function<void(api_client::Event&)>& decorate) override {
    std::vector<afd::EventPtr> ptrs;
    ptrs.reserve(events.size());
    // Each event is moved into its own new shared pointer, because the detector's static forwarder
    // takes pointers rather than values.
    for (auto& e : events) ptrs.push_back(std::make_shared<api_client::Event>(std::move(e)));
    return afd::FaultDetector::ForwardFaults(ptrs, out, destination, decorate);
  }

 private:
  static detectors::Events copies(const std::vector<afd::EventPtr>& ptrs) {
    detectors::Events out;
    out.reserve(ptrs.size());
    // The pointed-to events are copied, so callers get values they own.
    for (const auto& p : ptrs) out.push_back(*p);
    return out;
  }

  afd::FaultDetector fd_;
};

}  // namespace

std::unique_ptr<detectors::FaultRegistry> NewFaultRegistry(const std::vector<std::string>& specs) {
  auto r = std::make_unique<AfdRegistry>();
  // If any spec fails to register, the caller gets null and no partly set-up registry.
  if (auto s = r->Register(specs); !s) {
    log::Warnln("fault detection:", s.error());
    return nullptr;
  }
  return r;
}

}  // namespace bw::bw_mysql_metrics::status
