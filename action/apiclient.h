#pragma once
// The action timers' event sender on the API client's events service.

#include <memory>

#include "action/action.h"
#include "api-client/client.h"

namespace bw::action {

// Sends reports with client->Events; any error of the call is the result.
// Start-up passes it to Setup.
std::shared_ptr<eventClient> NewAPIEventClient(std::shared_ptr<api_client::Client> client);

}  // namespace bw::action
