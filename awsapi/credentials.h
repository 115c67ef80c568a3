#pragma once
// Where the agent's AWS credentials come from, in the usual order:
//   1. the environment: AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY),
//      AWS_SECRET_ACCESS_KEY (or AWS_SECRET_KEY), AWS_SESSION_TOKEN;
//   2. the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else
//      ~/.aws/credentials), profile AWS_PROFILE or "default";
//   3. the instance role, from the EC2 metadata service.
// When none gives credentials the chain fails with
//   NoCredentialProviders: no valid providers in chain (<why, per provider>)
// and ServiceCode() "NoCredentialProviders", Temporary() when a provider's
// failure was (the metadata service did not answer). A provider ended by a stop
// (its error Is(httpc::kCanceled)) ends the chain with that error instead.
//
// Credentials that expire (the instance role's) are kept until five minutes
// before their expiry, then fetched again.
//
// Threading: Retrieve may be called from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "awsapi/env.h"
#include "awsapi/imds.h"
#include "awsapi/sigv4.h"
#include "clock/clock.h"
#include "errors/errors.h"

namespace bw::awsapi {

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual Result<Credentials> Retrieve() = 0;
};

// Fixed credentials (tests, and callers that were handed keys).
class StaticProvider final : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : creds_(std::move(c)) {}
  Result<Credentials> Retrieve() override { return creds_; }

 private:
  Credentials creds_;
};

// The environment's keys. Fails "EnvAccessKeyNotFound: ..." or
// "EnvSecretNotFound: ...".
class EnvProvider final : public CredentialsProvider {
 public:
  explicit EnvProvider(Getenv env) : env_(std::move(env)) {}
  Result<Credentials> Retrieve() override;

 private:
  Getenv env_;
};

// A profile of the shared credentials file. Fails "SharedCredsLoad: ..." or
// "SharedCredsAccessKey: ...".
class SharedFileProvider final : public CredentialsProvider {
 public:
  explicit SharedFileProvider(Getenv env) : env_(std::move(env)) {}
  Result<Credentials> Retrieve() override;

 private:
  Getenv env_;
};

// The EC2 instance role. Fails "EC2RoleRequestError: ...".
class InstanceRoleProvider final : public CredentialsProvider {
 public:
  explicit InstanceRoleProvider(std::shared_ptr<MetadataClient> imds) : imds_(std::move(imds)) {}
  Result<Credentials> Retrieve() override;

 private:
  std::shared_ptr<MetadataClient> imds_;
};

// Asks each provider in turn; the first success wins and is kept until it
// is about to expire.
class ChainProvider final : public CredentialsProvider {
 public:
  static constexpr auto kExpiryWindow = std::chrono::minutes(5);

  ChainProvider(std::vector<std::unique_ptr<CredentialsProvider>> providers, const clock::Clock& clock);
  Result<Credentials> Retrieve() override;

 private:
  std::vector<std::unique_ptr<CredentialsProvider>> providers_;
  const clock::Clock& clock_;
  std::mutex mu_;
  std::optional<Credentials> cached_;  // guarded by mu_
};

// Environment, shared file, instance role.
std::unique_ptr<CredentialsProvider> DefaultCredentialsChain(const Getenv& env, std::shared_ptr<MetadataClient> imds,
                                                             const clock::Clock& clock);

}  // namespace bw::awsapi
