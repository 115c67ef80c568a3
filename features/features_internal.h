#pragma once
// Views into the process-wide registry, for the package's own tests and the
// tests of packages built on it.

#include <cstdint>
#include <map>
#include <string>

#include "api-client/records.h"
#include "features/features.h"

namespace bw::features::internal {

// One registered feature as it stands.
struct View {
  ServiceState state{};
  ServiceStateSeverity severity{};
  std::string extra;
  uint32_t starting_ts = 0;  // when the current state or severity began
  uint32_t last_ts = 0;      // last setting or attribute change
  uint32_t total_reports = 0;
  bool has_attributes = false;
  api_client::AgentFeature published;  // what a publication would send now
};

std::map<std::string, View> Registry();

// Whether something publishable may have changed since the last check (or
// the last call); clears the flag as a check does.
bool TakeChanged();

// Forgets every feature, clears the changed flag and goes back to the real
// clock. Only while no task uses the package.
void ResetForTesting();

}  // namespace bw::features::internal
