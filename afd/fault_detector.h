#pragma once
// The fault detection registry: runs the named detectors on each observation
// and turns consecutive faulty observations of one detector into one fault
// episode, carried by one event.
//
//   afd::FaultDetector fd;
//   fd.Register({"stall", "pile-up"});
//   if (fd.AddObservation(questionsPerSecond, threadsRunning, ts)) {
//     afd::FaultDetector::ForwardFaults(fd.UnrecordedFaults(), faultsToSend, "tracker", decorate);
//   }
//   for (auto& ended : fd.EndedFaults()) ...  // report with final duration and score
//
// An episode's event is made when the episode begins (Start = its first
// observation, a fresh UUID, Category = the detector's name, Duration 1,
// Score = the severity) and listed once as unrecorded; each further faulty
// observation adds one second to its Duration and may raise its Score; the
// first observation without a fault ends it and lists it once as ended. The
// lists hand out the same event objects the registry keeps updating, so an
// unrecorded event taken late already shows the episode's progress. Each
// list keeps only its kMaxListedFaults most recent events when not drained.
//
// One task only (the status task); no lock.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "afd/detector/detector.h"
#include "api-client/records.h"
#include "chan/queue.h"
#include "core/ts/ts.h"
#include "errors/errors.h"

namespace bw::afd {

using EventQueue = chan::Queue<api_client::Event>;
using EventPtr = std::shared_ptr<api_client::Event>;

inline constexpr size_t kMaxListedFaults = 15;
// The whole wait ForwardFaults may spend on its queue.
inline constexpr std::chrono::milliseconds kForwardBudget{500};

// A detector made from a spec: "stall", "stall:disk" (the slow "disk"
// table; any other configuration takes the default table), or "pile-up"
// (whatever its configuration). Anything else fails with
// `afd: unknown detector "<spec>"`.
Result<std::unique_ptr<detector::Detector>> NewDetector(std::string_view spec);

class FaultDetector {
 public:
  // Replaces every detector by new ones made from specs (named by the whole
  // spec). On the first bad spec returns its error and keeps the detectors
  // it had.
  Status Register(const std::vector<std::string>& specs);

  // Adds or replaces one detector under name, for a caller that made the
  // detector itself.
  void RegisterDetector(const std::string& name, std::unique_ptr<detector::Detector> d);

  // Runs every detector on (throughput, concurrency) observed at ts and
  // updates the episodes. True when at least one detector reported a fault.
  bool AddObservation(double throughput, double concurrency, core::ts::Ts ts);

  // The events of episodes begun since the last call; the list is left empty.
  std::vector<EventPtr> UnrecordedFaults();
  // The events of episodes ended since the last call; the list is left empty.
  std::vector<EventPtr> EndedFaults();

  // Decorates each event (in place) and sends a copy of it to queue, waiting
  // at most kForwardBudget / events.size() per event. A copy that does not
  // fit in time is lost: WARN "unable to send fault event <uuid> to
  // <destination>". True when every copy was sent (and for no events).
  static bool ForwardFaults(const std::vector<EventPtr>& events, EventQueue& queue, std::string_view destination,
                            const std::function<void(api_client::Event&)>& decorate);

  // The registered detectors' names, in order.
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, std::unique_ptr<detector::Detector>> detectors_;
  std::map<std::string, EventPtr> ongoingFaults_;
  std::vector<EventPtr> unrecordedFaults_;
  std::vector<EventPtr> endedFaults_;
};

}  // namespace bw::afd
