/*
 * Calls STS GetCallerIdentity over the query protocol and copies Account, Arn and UserId out of
 * the result element.
 */
#include "awsapi/sts.h"

#include "awsapi/protocol.h"
#include "awsapi/reply.h"

namespace bw::awsapi::sts {

Result<CallerIdentity> GetCallerIdentity(Session& session) {
  auto doc = CallQuery(session, kSTS, "GetCallerIdentity", {});
  if (!doc) return Fail(doc.error());
  pugi::xml_node result = XMLChild(XMLChild(**doc, "GetCallerIdentityResponse"), "GetCallerIdentityResult");
  // The call fails only when GetCallerIdentityResponse/GetCallerIdentityResult is missing; the
  // three fields themselves are not checked.
  if (!result) {
    return Fail(Error::WithServiceCode("SerializationError: GetCallerIdentity reply without a result",
                                       "SerializationError"));
  }
  CallerIdentity id;
  id.account = XMLText(result, "Account");
  id.arn = XMLText(result, "Arn");
  id.user_id = XMLText(result, "UserId");
  return id;
}

}  // namespace bw::awsapi::sts
