#pragma once
// The three wire protocols of the services the agent calls.
//
//  - query (RDS, STS, CloudWatch): a form POST "Action=...&Version=...&..."
//    answered with XML; errors <ErrorResponse><Error><Code>/<Message>.
//  - EC2: the same request form; errors <Response><Errors><Error>...
//  - JSON 1.1 (CloudWatch Logs, SSM): a JSON body with
//    X-Amz-Target: <prefix>.<Operation>, answered with JSON; errors
//    {"__type": "...#Code", "message": "..."}.
//
// Errors keep the service's code apart (Error::ServiceCode); a reply over
// its size limit or not well-formed is an error with a short reason.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "awsapi/endpoint.h"
#include "awsapi/session.h"
#include "errors/errors.h"

namespace bw::awsapi {

// Request parameters in order: {"Filter.1.Name", "resource-id"}, ...
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The form body of a query or EC2 call: Action, Version, then params.
std::string QueryBody(const Service& service, std::string_view action, const QueryParams& params);

// A query or EC2 call; the parsed XML reply.
Result<std::unique_ptr<pugi::xml_document>> CallQuery(Session& session, const Service& service,
                                                      std::string_view action, const QueryParams& params);

// A JSON 1.1 call; the parsed reply (an object).
Result<nlohmann::json> CallJSON(Session& session, const Service& service, std::string_view operation,
                                const nlohmann::json& input);

}  // namespace bw::awsapi
