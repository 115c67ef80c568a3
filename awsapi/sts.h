#pragma once
// STS GetCallerIdentity: who the credentials belong to.

#include <string>

#include "awsapi/session.h"

namespace bw::awsapi::sts {

struct CallerIdentity {
  std::string account;
  std::string arn;
  std::string user_id;
};

Result<CallerIdentity> GetCallerIdentity(Session& session);

}  // namespace bw::awsapi::sts
