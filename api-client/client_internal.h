#pragma once
// Pure helpers of the API client, exposed for its tests only.

#include <cstddef>
#include <string>
#include <string_view>

#include "api-client/client.h"
#include "api-client/records.h"
#include "errors/errors.h"

namespace bw::api_client::internal {

// The longest excerpt of an unexpected reply body in the warning.
inline constexpr std::size_t kExcerptBytes = 50;

// "" for no parameters, else "?" and the form-encoded pairs joined by "&",
// keys in ascending byte order.
std::string buildQueryString(const StringMap& query);

// Form encoding: letters, digits and "-_.~" kept, a blank as "+", every other
// byte as "%XX" (upper-case hex).
std::string formEncode(std::string_view s);

// The statistics key of a request path: the first segment after the leading
// "/" ("hosts" for "/hosts/7/variables"); "_" when there is none.
std::string areaKey(std::string_view path);

// The first kExcerptBytes of body, each byte outside ' '..'~' written as
// '.'; occurrences of secret (when not empty) are masked as "xxxxx" first.
std::string payloadExcerpt(std::string_view body, std::string_view secret);

// A copy of config safe to send (see AgentsService::ReportConfig).
ConfigData maskConfig(const ConfigData& config);

// data compressed as one gzip member at the given zlib level.
Result<std::string> gzip(std::string_view data, int level);

}  // namespace bw::api_client::internal
