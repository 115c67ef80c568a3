#pragma once
// Wire records that only the API client reads (and the fake API in testing/
// writes): envelopes around the records callers use.

#include <optional>
#include <vector>

#include "api-client/records.h"
#include "api-client/records_json.h"

namespace bw::api_client {

// The reply of the host listing.
struct hostList {
  std::optional<std::vector<Host>> Data;  // "data"
  friend bool operator==(const hostList&, const hostList&) = default;
};

void Write(JSONWriter& w, const hostList& v);

}  // namespace bw::api_client
