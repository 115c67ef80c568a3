/*
 * Implements the credential providers: environment variables, a profile of the shared credentials
 * file, the EC2 instance role through the metadata client, and a chain that tries them in order.
 * The chain runs under a mutex and caches the first success until it nears expiry. Each single
 * provider fails with text that starts with a code word. ChainProvider joins those texts into one
 * NoCredentialProviders error, unless a provider was canceled.
 */
#include "awsapi/credentials.h"

#include "httpc/httpc.h"

namespace bw::awsapi {

Result<Credentials> EnvProvider::Retrieve() {
  Credentials c;
  c.provider = "EnvProvider";
  // AWS_ACCESS_KEY is used only when AWS_ACCESS_KEY_ID is unset; a set but empty AWS_ACCESS_KEY_ID
  // still ends as "" and fails below.
  c.access_key_id = env_("AWS_ACCESS_KEY_ID").value_or(env_("AWS_ACCESS_KEY").value_or(""));
  c.secret_access_key = env_("AWS_SECRET_ACCESS_KEY").value_or(env_("AWS_SECRET_KEY").value_or(""));
  if (c.access_key_id.empty()) {
    return Fail("EnvAccessKeyNotFound: AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in environment");
  }
  if (c.secret_access_key.empty()) {
    return Fail("EnvSecretNotFound: AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY not found in environment");
  }
  // The session token is optional and "" when unset.
  c.session_token = env_("AWS_SESSION_TOKEN").value_or("");
  return c;
}

Result<Credentials> SharedFileProvider::Retrieve() {
  const std::string path = SharedCredentialsPath(env_);
  // SharedCredentialsPath returns "" when no home directory is known.
  if (path.empty()) return Fail("SharedCredsLoad: failed to get shared credentials file: no home directory");
  auto ini = ReadIniFile(path);
  if (!ini) return Fail("SharedCredsLoad: failed to load shared credentials file " + path + ": " + ini.error().Text());
  const std::string profile = ProfileName(env_);
  auto sec = ini->find(profile);
  if (sec == ini->end()) return Fail("SharedCredsLoad: failed to get profile " + profile + " in " + path);
  // A key missing from the profile reads as "".
  auto value = [&](const char* key) {
    auto it = sec->second.find(key);
    return it == sec->second.end() ? std::string() : it->second;
  };
  Credentials c;
  c.provider = "SharedCredentialsProvider";
  c.access_key_id = value("aws_access_key_id");
  c.secret_access_key = value("aws_secret_access_key");
  c.session_token = value("aws_session_token");
  if (c.access_key_id.empty()) {
    return Fail("SharedCredsAccessKey: shared credentials " + profile + " in " + path +
                " did not contain aws_access_key_id");
  }
  if (c.secret_access_key.empty()) {
    return Fail("SharedCredsSecret: shared credentials " + profile + " in " + path +
                " did not contain aws_secret_access_key");
  }
  return c;
}

Result<Credentials> InstanceRoleProvider::Retrieve() {
  // A disabled metadata service fails without a request; otherwise the role credentials, with
  // their expiry, come straight from the client.
  if (imds_->Disabled()) return Fail(std::string("EC2RoleRequestError: ") + kDisabledText);
  return imds_->RoleCredentials();
}

ChainProvider::ChainProvider(std::vector<std::unique_ptr<CredentialsProvider>> providers, const clock::Clock& clock)
    : providers_(std::move(providers)), clock_(clock) {}

Result<Credentials> ChainProvider::Retrieve() {
  std::lock_guard lock(mu_);
  // Reuse when the credentials cannot expire or now is before expiry minus five minutes: an expiry
  // at 12:00 triggers a refetch from 11:55.
  if (cached_ && (!cached_->can_expire || clock_.Now() < cached_->expires - kExpiryWindow)) return *cached_;
  // Drops the stale entry first, so a failed retry leaves nothing cached.
  cached_.reset();
  std::string why;
  // A provider that may answer later (the metadata service did not) makes
  // the whole miss one that may pass.
  bool temporary = false;
  for (auto& p : providers_) {
    auto c = p->Retrieve();
    if (c) {
      // Only successes are cached; a failure is retried on the next call.
      cached_ = *c;
      return c;
    }
    // Shutdown, not a missing provider: the caller must be able to tell.
    if (c.error().Is(httpc::kCanceled)) return c;
    // Reasons are joined with "; " in provider order.
    if (!why.empty()) why += "; ";
    why += c.error().Text();
    temporary = temporary || c.error().Temporary();
  }
  // The error is Temporary if any provider's failure was.
  return Fail(Error::WithServiceCode("NoCredentialProviders: no valid providers in chain (" + why + ")",
                                     "NoCredentialProviders")
                  .AsTemporary(temporary));
}

// Order is environment, shared file, then instance role; the first to succeed wins.
std::unique_ptr<CredentialsProvider> DefaultCredentialsChain(const Getenv& env, std::shared_ptr<MetadataClient> imds,
                                                             const clock::Clock& clock) {
  std::vector<std::unique_ptr<CredentialsProvider>> ps;
  ps.push_back(std::make_unique<EnvProvider>(env));
  ps.push_back(std::make_unique<SharedFileProvider>(env));
  ps.push_back(std::make_unique<InstanceRoleProvider>(std::move(imds)));
  return std::make_unique<ChainProvider>(std::move(ps), clock);
}

}  // namespace bw::awsapi
