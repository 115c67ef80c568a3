#include "bw-mysql-metrics/events.h"

#include <chrono>

#include "core/uuid/uuid.h"

namespace bw::bw_mysql_metrics {

api_client::Event NewEvent(const clock::Clock& clk, uint64_t hostID, std::string type, std::string level,
                           std::string message) {
  api_client::Event e;
  e.Start = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clk.Now().time_since_epoch()).count());
  e.UUID = core::uuid::Rand();
  e.Host = hostID;
  e.Type = std::move(type);
  e.Level = std::move(level);
  e.Message = std::move(message);
  return e;
}

}  // namespace bw::bw_mysql_metrics
