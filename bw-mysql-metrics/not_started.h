#pragma once
// The parts of start-up whose subsystems do not exist on this platform yet.
// Each is declared with the interface start-up calls and does the least that
// keeps the start-up and shutdown order intact; the README lists what runs.

#include <map>
#include <string>

#include "bw-mysql-metrics/shutdown.h"
#include "chan/queue.h"
#include "sys/selftelemetry.h"

namespace bw::bw_mysql_metrics {

// NOT STARTED: the connect loop. Start-up behaves as a connect call that
// keeps retrying: it returns when the shutdown cancels it, fires
// exitedConnectToDB, and start-up goes no further.
void connectAndRun(ShutdownStages& stages);

}  // namespace bw::bw_mysql_metrics
