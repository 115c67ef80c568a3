#pragma once
// The events start-up and the probes put on the event queue.

#include <cstdint>
#include <string>

#include "api-client/records.h"
#include "clock/clock.h"

namespace bw::bw_mysql_metrics {

// api_client::NewEvent at the clock's current second.
api_client::Event NewEvent(const clock::Clock& clk, uint64_t hostID, std::string type, std::string level,
                           std::string message);

}  // namespace bw::bw_mysql_metrics
