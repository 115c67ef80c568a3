/*
 * Builds the connection-details record: Name is the client host, Value holds five fields separated
 * by line feeds.
 */
#include "common/metric_agent_data.h"

namespace bw::common {

MetricAgentData EncodeMetricAgentConninfo(std::string_view connectionId, std::string_view clientHost,
                                          std::string_view user, std::string_view database, uint64_t queryId,
                                          uint32_t runTime) {
  MetricAgentData d;
  d.Type = kMetricAgentDataConninfo;
  d.Name = std::string(clientHost);
  // 36 covers the four line feeds plus at most 20 digits for a uint64_t and 10 for a uint32_t (4 +
  // 20 + 10 = 34).
  d.Value.reserve(connectionId.size() + user.size() + database.size() + 36);
  d.Value.append(connectionId).append("\n");
  d.Value.append(user).append("\n");
  d.Value.append(database).append("\n");
  d.Value.append(std::to_string(queryId)).append("\n");
  d.Value.append(std::to_string(runTime));
  return d;
}

}  // namespace bw::common
