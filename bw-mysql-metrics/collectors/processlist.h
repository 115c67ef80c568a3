#pragma once
// The processlist task "getProcessList": reads the server's list of client
// connections about once a second, paced by its adaptive throttler rather
// than the ticker, and turns each reading into gauges per command, state,
// calling host, user and query, the "Long Running Query" event, the lock
// detector's gauges and, on-host, connection details for the sibling agent
// (bw-mysql-metrics/processlist holds the pass itself).
//
// It always starts; it ends for good when its reading cannot be set up (no
// PROCESS privilege for the information_schema and SHOW methods, a
// statement that cannot be prepared). What must outlive a pass and a
// restart of the task (the lock detector's transactions, the feed's
// sketches, the reported long-running connections) lives in one object
// made when the row starts, so a restart keeps it.
//
// One task.

#include "bw-mysql-metrics/collectors/context.h"
#include "bw-mysql-metrics/collectors/table.h"
#include "bw-mysql-metrics/processlist/processlist.h"

namespace bw::bw_mysql_metrics::collectors {

inline constexpr char kProcesslistTask[] = "getProcessList";
inline constexpr char kProcesslistTimer[] = "Query process list";
inline constexpr char kProcesslistErrorPrefix[] = "getProcessList:";

// The task's row in the table.
Row ProcesslistRow();

// The task's body: setup, then passes until ctx's stop fires.
void getProcessList(Context& ctx, processlist::Processlist& state);

}  // namespace bw::bw_mysql_metrics::collectors
