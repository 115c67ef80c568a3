#pragma once
// The one way to make an event record: the fields every event has, and a new
// identifier. Safe from any thread.

#include <cstdint>
#include <string>

#include "api-client/records.h"

namespace bw::api_client {

// An event of host that began at Unix second start, with a new random
// identifier (32 lower-case hexadecimal characters); every other field is
// empty, for the caller to fill in.
Event NewEvent(uint32_t start, uint64_t host, std::string type, std::string level, std::string message);

}  // namespace bw::api_client
