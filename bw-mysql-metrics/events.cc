/*
 * Builds an API event stamped with the injected clock's current time in whole seconds, rather than
 * the system's time.
 */
#include "bw-mysql-metrics/events.h"

#include <utility>

#include "api-client/event.h"
#include "core/ts/ts.h"

namespace bw::bw_mysql_metrics {

api_client::Event NewEvent(const clock::Clock& clk, uint64_t hostID, std::string type, std::string level,
                           std::string message) {
  return api_client::NewEvent(core::ts::FromTime(clk.Now()).Seconds(), hostID, std::move(type), std::move(level),
                              std::move(message));
}

}  // namespace bw::bw_mysql_metrics
