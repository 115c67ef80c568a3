#pragma once
// Views into the package's process-wide state, for its own tests and the
// tests of packages built on it.

#include <map>
#include <string>

#include "api-client/records.h"

namespace bw::checkin::internal {

// A copy of the table, by task name.
std::map<std::string, api_client::AgentTaskStatus> Table();

// A copy of the check-in template (tasks not filled in).
api_client::AgentStatus Template();

// Empties the table and the template, forgets the API client and the agent
// name, and goes back to the real clock. Only while no task uses the package.
void ResetForTesting();

}  // namespace bw::checkin::internal
