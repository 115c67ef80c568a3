/*
 * Checks retry.h against fixed cases: which service codes count as throttling, which status and
 * error pairs may be tried again, and the pause Backoff gives for a retry and a jitter under the
 * default 1 s base and 20 s cap.
 */
#include "awsapi/retry.h"

#include <gtest/gtest.h>

#include "httpc/httpc.h"

namespace bw::awsapi {
namespace {

using namespace std::chrono_literals;

Error coded(const char* code) { return Error::WithServiceCode(std::string(code) + ": m", code); }

// SlowDown is retryable but sits only in the other list, so Throttled says false; text alone
// without a service code matches nothing.
TEST(Throttled, ByServiceCodeOnly) {
  struct Case {
    Error error;
    bool throttled;
  } cases[] = {
      {coded("Throttling"), true},
      {coded("ThrottlingException"), true},
      {coded("RequestThrottled"), true},
      {coded("EC2ThrottledException"), true},
      {coded("SlowDown"), false},
      {coded("InvalidParameterValue"), false},
      {Error("Throttling: Rate exceeded"), false},  // text without a service code
  };
  for (const auto& c : cases) EXPECT_EQ(Throttled(c.error), c.throttled) << c.error.Text();
}

// A 504 retries on its status alone, whatever its code; a 501 does not, since only 500, 502, 503
// and 504 are listed; with status 0, any transport error retries except a cancelled or too-large
// one.
TEST(Retryable, PassingFailuresOnly) {
  struct Case {
    int status;
    Error error;
    bool retry;
  } cases[] = {
      {400, coded("ThrottlingException"), true},
      {400, coded("Throttling"), true},
      {503, coded("RequestLimitExceeded"), true},
      {400, coded("SlowDown"), true},
      {408, coded("RequestTimeout"), true},
      {500, coded("InternalFailure"), true},
      {502, coded("UnknownError"), true},
      {503, coded("ServiceUnavailable"), true},
      {504, coded("SerializationError"), true},  // a gateway's page, not the service's XML
      {501, coded("NotImplemented"), false},
      {403, coded("SignatureDoesNotMatch"), false},
      {403, coded("InvalidClientTokenId"), false},
      {403, coded("AccessDenied"), false},
      {400, coded("UnrecognizedClientException"), false},
      {400, coded("ValidationException"), false},
      {400, coded("ExpiredTokenException"), false},
      {0, Error("connection refused"), true},
      {0, Error(httpc::kNoReply), true},
      {0, Error(httpc::kTimeLimit), true},
      {0, Error(httpc::kHeaderTimeout), true},
      {0, Error(httpc::kCanceled), false},
      {0, Error(httpc::kResponseTooLarge), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Retryable(c.status, c.error), c.retry) << c.status << " " << c.error.Text();
  }
}

TEST(Backoff, JitteredExponentialUpToTheCap) {
  RetryOptions o;
  EXPECT_EQ(Backoff(o, 1, 0.0), 0s);
  // Retry 1 doubles the 1 s base once to 2 s, and half of that is 1 s; retry 4 reaches 16 s,
  // giving 8 s.
  EXPECT_EQ(Backoff(o, 1, 0.5), 1s);
  EXPECT_EQ(Backoff(o, 2, 0.5), 2s);
  EXPECT_EQ(Backoff(o, 4, 0.5), 8s);
  EXPECT_EQ(Backoff(o, 5, 0.5), 10s);  // 32 s capped at 20 s
  // Doubling stops once the ceiling reaches the cap, so retry 60 cannot overflow and still gives
  // half of 20 s.
  EXPECT_EQ(Backoff(o, 60, 0.5), 10s);
  EXPECT_LT(Backoff(o, 2, 0.999999), 4s);
  o.base = 10ms;
  o.max_backoff = 1h;
  // 10 ms doubled three times is 80 ms; a quarter of it is 20 ms.
  EXPECT_EQ(Backoff(o, 3, 0.25), 20ms);
}

}  // namespace
}  // namespace bw::awsapi
