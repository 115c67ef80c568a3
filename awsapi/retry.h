#pragma once
// When a failed AWS call is tried again, and after how long: the SDKs'
// standard retry mode. A call gets at most three attempts; an attempt that
// failed for a reason that may pass (throttling, a 5xx reply, a transient
// service code, a broken or unanswered connection) is followed by a pause
// drawn uniformly from [0, min(max_backoff, base × 2^n)) before retry n.
// Errors that another attempt cannot mend (signatures, access, bad
// parameters, a reply too large, a cancelled call) end the call at once.
//
// Pure functions; safe from any thread.

#include <chrono>
#include <functional>

#include "errors/errors.h"

namespace bw::awsapi {

struct RetryOptions {
  int max_attempts = 3;  // attempts in all; 1: no retry
  std::chrono::nanoseconds base = std::chrono::seconds(1);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(20);
  // Values in [0, 1) drawn for the pauses; empty: a random source of the
  // session's own. Called on the threads that make calls, maybe at once.
  std::function<double()> jitter;
};

// Whether the service asked to slow down: error's service code is one of
// the throttling codes.
bool Throttled(const Error& error);

// Whether an attempt may be tried again. status: the reply's HTTP status, 0
// when no reply arrived; error: the attempt's error (the transport's when no
// reply arrived, else the one read from the reply, with its service code).
bool Retryable(int status, const Error& error);

// The pause before retry n (1 for the first retry), for a jitter in [0, 1).
std::chrono::nanoseconds Backoff(const RetryOptions& options, int retry, double jitter);

}  // namespace bw::awsapi
