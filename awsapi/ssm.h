#pragma once
// The parameter store (SSM GetParametersByPath) as the option set reads it.
//
// Values may be decrypted secure strings: nothing here logs or quotes a
// parameter's value.

#include <memory>

#include "awsapi/session.h"
#include "config/parameter_store.h"

namespace bw::awsapi::ssm {

class Client final : public config::ParameterStoreClient {
 public:
  explicit Client(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  // One page. Errors are the session's ("NoCredentialProviders: ...",
  // "MissingRegion: ...", "<Code>: <Message>" from the service).
  Result<config::GetParametersByPathOutput> GetParametersByPath(const config::GetParametersByPathInput& in) override;

 private:
  std::shared_ptr<Session> session_;
};

// How the option set makes its parameter-store client: a session on the
// process environment's region and credentials (options may replace them).
// The session finds its region and credentials at the first call, so a
// client always results; their absence fails that call.
config::ParameterStoreFactory ParameterStoreFactory(SessionOptions options = {});

}  // namespace bw::awsapi::ssm
