#pragma once
// The fault detection registry the status task feeds: the stall detector
// and, when asked for, the pile-up detector, behind the interface the stall
// event detector codes against.

#include <memory>
#include <string>
#include <vector>

#include "bw-mysql-metrics/status/detectors/event_detectors.h"

namespace bw::bw_mysql_metrics::status {

// A registry with the detectors of specs ("stall", "pile-up"); null, after
// a WARN line, when a spec names no detector.
std::unique_ptr<detectors::FaultRegistry> NewFaultRegistry(const std::vector<std::string>& specs);

}  // namespace bw::bw_mysql_metrics::status
