/*
 * Adapts the API client's process-wide counters to the reader type that GetApiTraffic calls on
 * each tick.
 */
#include "sys/apiclient.h"

#include <utility>

#include "api-client/client.h"

namespace bw::sys {

ApiTrafficReader APITrafficReader() {
  return [] {
    api_client::Stats s = api_client::GetStats();
    // The per-area map is moved out of the local copy of the stats.
    return ApiTraffic{s.requests, s.bytes, std::move(s.bytes_by_area)};
  };
}

}  // namespace bw::sys
