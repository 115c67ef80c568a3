#pragma once
// The replica error reader's tables beyond the messages and wrappers it
// shows (replica_error_formats.cc).

#include <span>

#include "bw-mysql-metrics/status/detectors/replica_errors.h"

namespace bw::bw_mysql_metrics::status::detectors::internal {

// Why the primary ended the binary log dump, as the 1236 wrapper quotes
// it: the reasons that quote a name.
std::span<const ReplicaErrorFormat> ReplicaDumpReasons();

}  // namespace bw::bw_mysql_metrics::status::detectors::internal
