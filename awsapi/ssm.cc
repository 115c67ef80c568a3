/*
 * Sends one GetParametersByPath page as a JSON-protocol call through the client's session and maps
 * the reply into the config layer's page type. Any reply whose shape is wrong fails with a
 * SerializationError. The factory copies its session options and builds a new client with its own
 * session on each call.
 */
#include "awsapi/ssm.h"

#include "awsapi/protocol.h"
#include "awsapi/reply.h"

namespace bw::awsapi::ssm {
namespace {

Error badReply(std::string_view why) {
  return Error::WithServiceCode("SerializationError: GetParametersByPath reply " + std::string(why),
                                "SerializationError");
}

}  // namespace

Result<config::GetParametersByPathOutput> Client::GetParametersByPath(const config::GetParametersByPathInput& in) {
  nlohmann::json input = {
      {"Path", in.path},
      {"WithDecryption", in.with_decryption},
      {"Recursive", in.recursive},
  };
  // An empty token is left out, so an empty string and no token both ask for the first page.
  if (in.next_token && !in.next_token->empty()) input["NextToken"] = *in.next_token;
  auto reply = CallJSON(*session_, kSSM, "GetParametersByPath", input);
  if (!reply) return Fail(reply.error());

  config::GetParametersByPathOutput out;
  // A null NextToken counts as absent and leaves out.next_token unset, which marks the last page.
  if (auto it = reply->find("NextToken"); it != reply->end() && !it->is_null()) {
    if (!it->is_string()) return Fail(badReply("has a NextToken that is not a string"));
    out.next_token = it->get<std::string>();
  }
  auto params = reply->find("Parameters");
  // Missing or null Parameters gives an empty page that still keeps any NextToken read above.
  if (params == reply->end() || params->is_null()) return out;
  if (!params->is_array()) return Fail(badReply("has Parameters that are not a list"));
  for (const auto& p : *params) {
    if (!p.is_object()) return Fail(badReply("has a parameter that is not an object"));
    auto name = p.find("Name");
    auto value = p.find("Value");
    // A bad element fails the whole page, and parameters already read are dropped with it.
    if (name == p.end() || !name->is_string()) return Fail(badReply("has a parameter without a name"));
    config::Parameter param;
    param.name = name->get<std::string>();
    // A missing or non-string Value leaves the value at its default instead of failing.
    if (value != p.end() && value->is_string()) param.value = value->get<std::string>();
    out.parameters.push_back(std::move(param));
  }
  return out;
}

config::ParameterStoreFactory ParameterStoreFactory(SessionOptions options) {
  // The options are captured by copy, so each client gets a session of its own.
  return [options]() -> std::unique_ptr<config::ParameterStoreClient> {
    return std::make_unique<Client>(std::make_shared<Session>(options));
  };
}

}  // namespace bw::awsapi::ssm
