#pragma once
// The restart wrapper: keeps a task body alive across unhandled failures.
//
//   robustly::RunOptions opts;
//   opts.RateLimit = 1.0;   // failures per second tolerated ...
//   opts.Timeout = 5s;      // ... for this long
//   opts.PrintStack = true;
//   opts.Logger = [](std::span<const log::Arg> v) { log::Write(log::LogLevel::kWarn, log::Sprintln(v)); };
//   auto caught = robustly::Run(body, opts);
//
// An unhandled failure is an exception escaping the body (std::exception or
// anything else; a thread cancellation is let through). Run catches it and
// runs the body again. It keeps a moving average of the instantaneous failure
// rate (1 / seconds since the previous failure) whose age is Timeout in
// seconds, so for any Timeout other than 30 s the average reads 0 until 11
// failures were seen. When that average has stayed above RateLimit at every
// failure for Timeout or longer, Run gives up: it writes the FATAL line
//   giving up after <n> errors at <rate, two decimals>/sec since <local date and time with zone>
// (as every FATAL line, not at log level DISABLED) and ends the process with
// status 2 through log::Exit. It never returns then.
//
// Run executes in the calling task and keeps its state on that task's stack;
// one Run per task. Options may be shared read-only between tasks.

#include <chrono>
#include <functional>
#include <span>

#include "chan/signal.h"
#include "clock/clock.h"
#include "errors/errors.h"
#include "log/format.h"

namespace bw::robustly {

// Receives a list of values to log (an Arg refers to the caller's value and
// must not be kept after the call).
using LogFunction = std::function<void(std::span<const log::Arg>)>;

// The exit status when Run gives up.
inline constexpr int kGiveUpStatus = 2;

// Zero values (and an empty Logger, a null Clock) take the documented default.
struct RunOptions {
  // Failures per second that are tolerated. 0: 1.0. Negative or not finite:
  // refused.
  double RateLimit = 0;
  // How long the failure rate may stay above RateLimit; also the age, in
  // seconds, of the failure-rate average. 0: 1 s. Negative: refused.
  std::chrono::nanoseconds Timeout{0};
  // Pause before each restart. 0: none. Negative: refused.
  std::chrono::nanoseconds RetryDelay{0};
  // Report each caught failure through Logger with one text:
  // "[robustly] <failure text>\n<call stack>". C++ has unwound the failing
  // frames by the time a handler runs, so the stack is the one at the point
  // where Run caught the failure (the task's frames up to Run).
  bool PrintStack = false;
  // Where the stack report goes. Empty: one line on standard error.
  LogFunction Logger;
  // What measures failure times and the retry pause. Null: clock::Real().
  const clock::Clock* Clock = nullptr;
  // Ends a retry pause early; Run then returns the failures caught so far
  // without running the body again. Null: pauses are not interruptible.
  const chan::Signal* Stop = nullptr;
};

// Runs body until it returns normally and returns the number of failures
// caught on the way. Invalid options are refused with an error before body
// runs. Gives up as described above (never returns then).
Result<int> Run(const std::function<void()>& body, const RunOptions& options = {});

}  // namespace bw::robustly
