#pragma once
// The API's description of the host, rewritten with the server's version
// once connected, when it still holds a discovered or earlier agent text.

#include <cstdint>
#include <string>

#include "api-client/services.h"
#include "chan/signal.h"
#include "sqldb/db.h"

namespace bw::bw_mysql_metrics {

inline constexpr char kDescriptionUpdated[] = "updated host's description with MySQL version information";

// Best effort: every failure is a debug line. The start-up task; the
// statements end when stop fires.
void updateHostDescription(api_client::HostsService& hosts, sqldb::DB& db, const chan::Signal& stop, uint64_t hostID,
                           const std::string& binding);

}  // namespace bw::bw_mysql_metrics
