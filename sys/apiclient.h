#pragma once
// The traffic counters of the API client, for GetApiTraffic.

#include "sys/selftelemetry.h"

namespace bw::sys {

// Reads api_client::GetStats: the counters of every API client of the
// process, summed.
ApiTrafficReader APITrafficReader();

}  // namespace bw::sys
