#pragma once
// The events service as the query-analysis tasks use it.

#include <memory>

#include "api-client/client.h"
#include "api-client/records.h"

namespace bw::dbagent {

class EventsAPI {
 public:
  virtual ~EventsAPI() = default;
  // One POST "/events"; safe from any task.
  virtual api_client::Reply CreateEvent(api_client::Event& event) = 0;
};

// The API client's events service as an EventsAPI.
std::shared_ptr<EventsAPI> WrapEventsService(std::shared_ptr<api_client::Client> client);

}  // namespace bw::dbagent
