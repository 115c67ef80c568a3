#pragma once
// The variables reporter's client on the API client's hosts service.

#include <memory>

#include "api-client/client.h"
#include "common/sendstuff/sendstuff.h"

namespace bw::common::sendstuff {

// Reports with client->Hosts.ReportVariables, passing on its error and the
// status of its response.
std::unique_ptr<VariablesClient> NewAPIVariablesClient(std::shared_ptr<api_client::Client> client);

}  // namespace bw::common::sendstuff
