#include "awsapi/retry.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "httpc/httpc.h"

namespace bw::awsapi {
namespace {

// The codes the services use for "slow down".
constexpr std::array<std::string_view, 6> kThrottlingCodes = {
    "Throttling",       "ThrottlingException",   "ThrottledException", "RequestThrottledException",
    "RequestThrottled", "EC2ThrottledException",
};

// The other codes for a failure on their side that a later attempt may not
// meet; whatever the HTTP status says.
constexpr std::array<std::string_view, 10> kRetryableCodes = {
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "SlowDown",
    "PriorRequestNotComplete",
    "RequestTimeout",
    "RequestTimeoutException",
};

}  // namespace

bool Throttled(const Error& error) {
  return std::find(kThrottlingCodes.begin(), kThrottlingCodes.end(), error.ServiceCode()) != kThrottlingCodes.end();
}

bool Retryable(int status, const Error& error) {
  if (status == 0) {
    // No reply: the connection failed, broke or went unanswered. A call the
    // stop ended, or a reply refused for its size, stays ended.
    return !error.Is(httpc::kCanceled) && !error.Is(httpc::kResponseTooLarge) &&
           !error.Is(httpc::kRedirectRefused);
  }
  if (status == 500 || status == 502 || status == 503 || status == 504) return true;
  return Throttled(error) ||
         std::find(kRetryableCodes.begin(), kRetryableCodes.end(), error.ServiceCode()) != kRetryableCodes.end();
}

std::chrono::nanoseconds Backoff(const RetryOptions& options, int retry, double jitter) {
  using std::chrono::nanoseconds;
  nanoseconds ceiling = options.base;
  for (int i = 0; i < retry && ceiling < options.max_backoff; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, options.max_backoff);
  jitter = std::clamp(jitter, 0.0, 1.0);
  return nanoseconds(static_cast<nanoseconds::rep>(jitter * static_cast<double>(ceiling.count())));
}

}  // namespace bw::awsapi
