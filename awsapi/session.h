#pragma once
// A session: the region, the credentials and the HTTP settings that every
// AWS call of one component shares, and the one place a call is signed and
// sent.
//
// Region, first found: SessionOptions::region, AWS_REGION,
// AWS_DEFAULT_REGION, the "region" of the profile in the shared config file
// (AWS_CONFIG_FILE, else ~/.aws/config; section "default" or
// "profile <name>"), the instance's region from the metadata service. None:
//   MissingRegion: could not find region configuration
// with ServiceCode() "MissingRegion"; when the metadata service was asked
// and failed, its error follows (": <error>") and the error is Temporary()
// when that one is. Credentials: credentials.h.
//
// Requests go through the process-wide HTTP transport (its proxy and TLS
// settings), one POST per attempt with the parameters in the body, a size
// limit on the reply, and a time limit per call that covers all its attempts
// and the pauses between them. A call is tried again as retry.h says (three
// attempts in all by default), each attempt signed afresh. Replies with a
// status above 299 become errors "<Code>: <Message>" with ServiceCode()
// <Code>; a call that ran out of attempts (or of time) on failures that may
// pass fails with its last attempt's error marked Temporary(), any other
// failure with its error as it came (a region or credentials error keeps
// its own mark).
//
// Nothing here logs a header, a body or a secret: a call is logged at DEBUG
// as its service, operation and status only.
//
// Threading: Send, Region and Credentials may be called from any thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "awsapi/credentials.h"
#include "awsapi/endpoint.h"
#include "awsapi/env.h"
#include "awsapi/imds.h"
#include "awsapi/retry.h"
#include "chan/signal.h"
#include "clock/clock.h"
#include "errors/errors.h"
#include "httpc/httpc.h"

namespace bw::awsapi {

inline constexpr char kMissingRegion[] = "MissingRegion";
inline constexpr char kNoCredentialProviders[] = "NoCredentialProviders";

struct SessionOptions {
  Getenv env;                                        // empty: ProcessEnv()
  std::string region;                                // "": found as above
  std::shared_ptr<CredentialsProvider> credentials;  // null: DefaultCredentialsChain
  std::shared_ptr<MetadataClient> metadata;          // null: one made from env
  const clock::Clock* clock = nullptr;               // null: clock::Real()
  std::chrono::nanoseconds time_limit = std::chrono::seconds(60);
  std::size_t max_reply_bytes = 16u << 20;
  // Ends a call at once when it fires (shutdown), the metadata calls of a
  // metadata client made here included; null: only the time limit ends it.
  // Must outlive the session.
  const chan::Signal* stop = nullptr;
  RetryOptions retry;  // the pauses are slept on clock and end on stop
};

// What one call sends beyond the signature.
struct Call {
  const Service* service = nullptr;
  std::string operation;  // for the log line and errors: "GetParametersByPath"
  std::string content_type;
  httpc::Headers headers;  // signed too (X-Amz-Target)
  std::string body;
};

class Session {
 public:
  explicit Session(SessionOptions options = {});

  Result<std::string> Region();
  Result<Credentials> GetCredentials();
  const Getenv& Env() const { return env_; }
  const clock::Clock& Clock() const { return clock_; }

  // Signs and sends one call, trying it again while its failures may pass;
  // the response when its status is 2xx. Error bodies are read by the
  // protocol's reader (ErrorFromReply). A call ended by the stop, during an
  // attempt or a pause, fails with an error that Is(httpc::kCanceled).
  Result<httpc::Response> Send(const Call& call);

 private:
  Getenv env_;
  const clock::Clock& clock_;
  std::shared_ptr<MetadataClient> metadata_;
  std::shared_ptr<CredentialsProvider> credentials_;
  std::chrono::nanoseconds time_limit_;
  std::size_t max_reply_bytes_;
  const chan::Signal* stop_;
  RetryOptions retry_;
  httpc::Client http_;

  // One attempt of a call within the time left.
  struct Attempt {
    std::optional<httpc::Response> response;  // set on a 2xx reply
    Error error;                               // else why not
    bool retryable = false;                    // and whether another attempt may mend it
    static Attempt Failed(Error e, bool retryable = false) { return Attempt{std::nullopt, std::move(e), retryable}; }
  };
  Attempt attempt(const Call& call, std::chrono::nanoseconds time_left);
  double jitter();

  std::mutex mu_;
  std::mt19937_64 rng_;  // guarded by mu_
  std::string explicit_region_;
  std::optional<std::string> region_;  // guarded by mu_; set once found
};

// The error of a reply with a status above 299, read the protocol's way:
// "<Code>: <Message>" with ServiceCode() <Code>.
Error ErrorFromReply(Protocol protocol, const httpc::Response& response);

}  // namespace bw::awsapi
