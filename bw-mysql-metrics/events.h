#pragma once
// The events start-up and the probes put on the event queue.

#include <cstdint>
#include <string>

#include "api-client/records.h"
#include "clock/clock.h"

namespace bw::bw_mysql_metrics {

// An event of this host starting now, with a new identifier; every field
// not given is empty.
api_client::Event NewEvent(const clock::Clock& clk, uint64_t hostID, std::string type, std::string level,
                           std::string message);

}  // namespace bw::bw_mysql_metrics
