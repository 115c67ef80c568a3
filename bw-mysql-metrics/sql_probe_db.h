#pragma once
// The probes' view of the server over a connection pool.

#include <memory>

#include "bw-mysql-metrics/probes.h"
#include "chan/signal.h"
#include "sqldb/db.h"

namespace bw::bw_mysql_metrics {

// Statements run on db and end when stop fires. db and stop must outlive it.
std::unique_ptr<ProbeDB> NewSQLProbeDB(sqldb::DB& db, const chan::Signal& stop);

}  // namespace bw::bw_mysql_metrics
