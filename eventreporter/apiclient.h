#pragma once
// The event reporter's client on the API client's events service.

#include <memory>

#include "api-client/client.h"
#include "eventreporter/eventreporter.h"

namespace bw::eventreporter {

// Creates events with client->Events; any error of the call is the result.
std::unique_ptr<EventClient> NewAPIEventClient(std::shared_ptr<api_client::Client> client);

}  // namespace bw::eventreporter
