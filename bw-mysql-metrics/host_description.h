#pragma once
// The API's description of the host, rewritten with the server's version
// once connected, when it still holds a discovered or earlier agent text.

#include <cstdint>
#include <string>

#include "api-client/services.h"
#include "bw-mysql-metrics/probes.h"

namespace bw::bw_mysql_metrics {

inline constexpr char kDescriptionUpdated[] = "updated host's description with MySQL version information";

// Best effort: every failure is a debug line. The start-up task.
void updateHostDescription(api_client::HostsService& hosts, ProbeDB& db, uint64_t hostID, const std::string& binding);

}  // namespace bw::bw_mysql_metrics
