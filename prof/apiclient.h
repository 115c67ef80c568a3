#pragma once
// The profile loop's uploads on the API client's agents service.

#include <memory>

#include "api-client/client.h"
#include "prof/profile.h"

namespace bw::prof {

// Uploads with client->Agents.SendProfile; any error of the call is the
// result.
std::unique_ptr<ProfileSender> NewAPIProfileSender(std::shared_ptr<api_client::Client> client);

}  // namespace bw::prof
