/*
 * Builds and sends requests for the query and JSON 1.1 protocols through Session::Send and parses
 * the replies. CallQuery posts the form body made by QueryBody and returns the XML document.
 * CallJSON posts the serialized input with an X-Amz-Target header and returns a JSON object.
 * Session errors pass through unchanged, and unreadable replies become errors with the
 * SerializationError service code.
 */
#include "awsapi/protocol.h"

#include "awsapi/reply.h"
#include "awsapi/sigv4.h"

namespace bw::awsapi {

std::string QueryBody(const Service& service, std::string_view action, const QueryParams& params) {
  // Action and Version come first, then the params in vector order, with every key and value
  // URI-encoded.
  std::string body = "Action=" + internal::URIEncode(action, false) +
                     "&Version=" + internal::URIEncode(service.api_version, false);
  for (const auto& [k, v] : params) {
    body += "&" + internal::URIEncode(k, false) + "=" + internal::URIEncode(v, false);
  }
  return body;
}

Result<std::unique_ptr<pugi::xml_document>> CallQuery(Session& session, const Service& service,
                                                      std::string_view action, const QueryParams& params) {
  Call call;
  call.service = &service;
  call.operation = std::string(action);
  call.content_type = "application/x-www-form-urlencoded; charset=utf-8";
  call.body = QueryBody(service, action, params);
  auto resp = session.Send(call);
  if (!resp) return Fail(resp.error());
  auto doc = ParseXMLReply(resp->body);
  if (!doc) return Fail(Error::WithServiceCode("SerializationError: " + doc.error().Text(), "SerializationError"));
  return doc;
}

Result<nlohmann::json> CallJSON(Session& session, const Service& service, std::string_view operation,
                                const nlohmann::json& input) {
  Call call;
  call.service = &service;
  call.operation = std::string(operation);
  call.content_type = "application/x-amz-json-1.1";
  call.headers.push_back({"X-Amz-Target", std::string(service.target_prefix) + "." + std::string(operation)});
  // The replace handler substitutes invalid UTF-8 in strings instead of throwing, so a bad input
  // string cannot abort the call.
  call.body = input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto resp = session.Send(call);
  if (!resp) return Fail(resp.error());
  // An empty body is read as {}, so an operation that answers with nothing yields an empty object,
  // not a parse error.
  auto j = ParseJSONReply(resp->body.empty() ? std::string_view("{}") : std::string_view(resp->body));
  if (!j) return Fail(Error::WithServiceCode("SerializationError: " + j.error().Text(), "SerializationError"));
  // Callers index the reply as an object, so an array or a scalar is refused here.
  if (!j->is_object()) {
    return Fail(Error::WithServiceCode("SerializationError: JSON reply is not an object", "SerializationError"));
  }
  return j;
}

}  // namespace bw::awsapi
