/*
 * Blocks until shutdown cancels the connect stage, then reports it exited.
 */
#include "bw-mysql-metrics/not_started.h"

namespace bw::bw_mysql_metrics {

void connectAndRun(ShutdownStages& stages) {
  stages.cancelConnectToDB.Wait();
  stages.exitedConnectToDB.Fire();
}

}  // namespace bw::bw_mysql_metrics
