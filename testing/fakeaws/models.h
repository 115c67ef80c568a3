#pragma once
// The parameters of the operations the agent calls, as the services' API
// models define them (test support): names, which are required, value
// types, enumerations, lengths and list sizes. A request that breaks its
// model is answered with the service's validation error, as AWS would, so a
// client that sends a misspelt or malformed parameter fails its test.

#include <optional>
#include <string>
#include <string_view>

#include "testing/fakeaws/server.h"

namespace bw::testing::fakeaws {

struct ModelViolation {
  std::string code;  // "MissingParameter", "InvalidParameterValue", "ValidationException", ...
  std::string message;
};

// Whether the fake knows a model for this operation of the service.
bool HasModel(std::string_view service, std::string_view operation);

// The first violation of req (service and operation already read) against
// its operation's model; none when it conforms or no model is known.
std::optional<ModelViolation> CheckModel(const Request& req);

}  // namespace bw::testing::fakeaws
