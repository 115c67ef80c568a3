/*
 * Builds detectors from text specs and runs them on each observation, turning each detector's run
 * of consecutive faults into one event. AddObservation keeps one open event per detector name in
 * ongoingFaults_. It creates that event on the first fault and moves it to endedFaults_ on the
 * first silent observation; new events also go to unrecordedFaults_. Both lists share event
 * objects with the open-episode map, and both are capped by appendBounded until drained.
 * ForwardFaults is static and works only on the events handed to it.
 */
#include "afd/fault_detector.h"

#include <algorithm>
#include <utility>

#include "afd/detector/pile_up/pile_up.h"
#include "afd/detector/stall/stall.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "text/quote.h"

namespace bw::afd {

namespace {

// Keeps only the most recent events of a list nobody drains.
void appendBounded(std::vector<EventPtr>& list, EventPtr e) {
  list.push_back(std::move(e));
  // On the 16th push one erase drops the oldest event, so the list keeps kMaxListedFaults events
  // in arrival order.
  if (list.size() > kMaxListedFaults) list.erase(list.begin(), list.end() - kMaxListedFaults);
}

}  // namespace

Result<std::unique_ptr<detector::Detector>> NewDetector(std::string_view spec) {
  std::string_view name = spec;
  std::string_view config;
  // Only a single colon splits the spec: "pile-up:x" gives the name "pile-up", while ":stall"
  // gives an empty name, which then fails.
  if (auto colon = spec.find(':'); colon != std::string_view::npos) {
    // More than one colon: the whole spec is the (unknown) detector name.
    if (spec.find(':', colon + 1) == std::string_view::npos) {
      name = spec.substr(0, colon);
      config = spec.substr(colon + 1);
    }
  }
  if (name == detector::stall::kName) {
    if (config == "disk") return std::unique_ptr<detector::Detector>(detector::stall::New(detector::stall::kDiskConfig));
    return std::unique_ptr<detector::Detector>(detector::stall::New());
  }
  if (name == detector::pile_up::kName) return std::unique_ptr<detector::Detector>(std::make_unique<detector::pile_up::Detector>());
  return errors::Fail("afd: unknown detector " + text::Quote(spec));
}

Status FaultDetector::Register(const std::vector<std::string>& specs) {
  // Detectors are built into a local map, so a bad spec leaves detectors_ as it was; a repeated
  // spec keeps only its last detector.
  std::map<std::string, std::unique_ptr<detector::Detector>> made;
  for (const std::string& spec : specs) {
    auto d = NewDetector(spec);
    if (!d) return errors::Fail(d.error());
    made[spec] = std::move(*d);
  }
  detectors_ = std::move(made);
  return errors::Ok();
}

void FaultDetector::RegisterDetector(const std::string& name, std::unique_ptr<detector::Detector> d) {
  detectors_[name] = std::move(d);
}

bool FaultDetector::AddObservation(double throughput, double concurrency, core::ts::Ts ts) {
  bool any = false;
  // Map order is name order, so detectors run alphabetically, and each detector's episode is
  // looked up under the same name.
  for (auto& [name, d] : detectors_) {
    std::optional<Fault> fault = d->Update(throughput, concurrency);
    auto ongoing = ongoingFaults_.find(name);
    if (!fault) {
      if (ongoing != ongoingFaults_.end()) {
        appendBounded(endedFaults_, std::move(ongoing->second));
        ongoingFaults_.erase(ongoing);
      }
      continue;
    }
    any = true;
    // The registry, not the detector, sets the duration: each faulty observation counts as one.
    fault->Duration = 1;
    if (ongoing != ongoingFaults_.end()) {
      api_client::Event& e = *ongoing->second;
      // An episode's score is the highest severity over its observations; for example, 7, 9, 8
      // gives 9.
      e.Score = std::max(e.Score, fault->Severity);
      e.Duration += 1;
      continue;
    }
    auto e = std::make_shared<api_client::Event>();
    e->Start = ts.Seconds();
    e->UUID = core::uuid::Rand();
    e->Duration = static_cast<double>(fault->Duration);
    e->Score = fault->Severity;
    e->Category = name;
    ongoingFaults_[name] = e;
    appendBounded(unrecordedFaults_, std::move(e));
  }
  return any;
}

std::vector<EventPtr> FaultDetector::UnrecordedFaults() { return std::exchange(unrecordedFaults_, {}); }

std::vector<EventPtr> FaultDetector::EndedFaults() { return std::exchange(endedFaults_, {}); }

bool FaultDetector::ForwardFaults(const std::vector<EventPtr>& events, EventQueue& queue,
                                  std::string_view destination,
                                  const std::function<void(api_client::Event&)>& decorate) {
  if (events.empty()) return true;
  // The budget is split evenly: 500 ms over 5 events gives 100 ms per send.
  const auto budget = std::chrono::nanoseconds(kForwardBudget) / static_cast<int64_t>(events.size());
  bool all = true;
  for (const EventPtr& e : events) {
    if (decorate) decorate(*e);
    // A failed send is logged and the loop goes on, so a full queue still lets every later event
    // try its own share.
    if (queue.SendFor(*e, budget) != chan::SendStatus::kSent) {
      log::Warnf("unable to send fault event %v to %s", e->UUID, destination);
      all = false;
    }
  }
  return all;
}

std::vector<std::string> FaultDetector::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, d] : detectors_) names.push_back(name);
  return names;
}

}  // namespace bw::afd
