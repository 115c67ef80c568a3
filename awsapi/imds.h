#pragma once
// A client of the EC2 instance metadata service.
//
// It sends through its own HTTP transport, never through a proxy and never
// with the process's settings: connect 3 s, TLS handshake 3 s, TCP keep-alive
// 3 s, and 5 s for a whole operation, fallback included. A session token
// (IMDSv2) is asked for first; when the service answers that request with 403,
// 404 or 405 the client goes on without a token (IMDSv1) for good, and when
// the token request (given half the operation's time) times out or cannot
// connect, the operation tries once without a token in the time left.
//
// The endpoint is AWS_EC2_METADATA_SERVICE_ENDPOINT, else
// http://169.254.169.254; AWS_EC2_METADATA_DISABLED=true switches the client
// off (every call fails with kDisabledText).
//
// A failure is Temporary() (may pass) when the service did not answer (no
// connection, refused or unreachable, no reply in time: what every call
// meets on a host that is not EC2), answered with a 5xx status, throttled
// (429), or refused with 401 a token this client sent (the token is dropped
// and the next call asks for a new one). Every other status, to the call or
// to the token request (but 403, 404 and 405 there, which mean IMDSv1), the
// disabled switch, a stop (Is(httpc::kCanceled)) and a reply that cannot be
// read are failures that stay.
//
// Threading: all members may be called from any thread.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "awsapi/env.h"
#include "awsapi/sigv4.h"
#include "chan/signal.h"
#include "clock/clock.h"
#include "errors/errors.h"
#include "httpc/httpc.h"

namespace bw::awsapi {

inline constexpr char kDefaultMetadataEndpoint[] = "http://169.254.169.254";
inline constexpr char kDisabledText[] = "EC2MetadataError: EC2 IMDS access disabled via AWS_EC2_METADATA_DISABLED env var";

struct MetadataOptions {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds tls_handshake_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds keepalive = std::chrono::seconds(3);
  // One operation (token request, fallback and reading the reply) as a whole.
  std::chrono::nanoseconds time_limit = std::chrono::seconds(5);
  std::size_t max_reply_bytes = 64u << 10;
  // Ends a call at once when it fires (shutdown); null: only the time
  // limits end it. Must outlive the client.
  const chan::Signal* stop = nullptr;
};

// The instance identity document; only the fields the agent reads.
struct InstanceIdentityDocument {
  std::string region;
  std::string instance_id;
  std::string availability_zone;
  std::string account_id;
  std::string instance_type;
  std::string image_id;
  std::string private_ip;
  bool operator==(const InstanceIdentityDocument&) const = default;
};

struct IAMInfo {
  std::string code;
  std::string last_updated;
  std::string instance_profile_arn;
  std::string instance_profile_id;
};

class MetadataClient {
 public:
  explicit MetadataClient(Getenv env, MetadataOptions options = {}, const clock::Clock& clock = clock::Real());

  // The endpoint in use, without a trailing '/'.
  const std::string& Endpoint() const { return endpoint_; }
  bool Disabled() const { return disabled_; }

  // Whether the service answers (reads the instance id); its failure when
  // not, which says whether it may pass.
  Status Available();
  // The text at /latest/meta-data/<path>.
  Result<std::string> GetMetadata(std::string_view path);
  Result<std::string> GetDynamicData(std::string_view path);
  Result<InstanceIdentityDocument> GetInstanceIdentityDocument();
  // The region, from the availability zone.
  Result<std::string> Region();
  Result<IAMInfo> GetIAMInfo();
  // The credentials of the instance's role.
  Result<Credentials> RoleCredentials();

 private:
  Result<std::string> get(std::string path);
  httpc::Reply send(const httpc::Request& req) const;
  // Token for a request; none for IMDSv1.
  Result<std::optional<std::string>> token(clock::TimePoint deadline);

  Getenv env_;
  MetadataOptions options_;
  const clock::Clock& clock_;
  std::string endpoint_;
  bool disabled_ = false;
  httpc::Client http_;

  std::mutex mu_;
  bool v1_only_ = false;          // guarded by mu_
  std::string token_;             // guarded by mu_; a secret
  clock::TimePoint token_expires_{};  // guarded by mu_
};

}  // namespace bw::awsapi
