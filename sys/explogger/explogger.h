#pragma once
// The back-off logger: logs a repeating error at doubling intervals and
// starts over after a success.
//
//   auto cw = sys::explogger::New(10, warnln, "CW/GetLogEvents:");
//   ...
//   if (!cw.VerifyNoError(clk.Now(), status)) continue;
//
// In a run of errors the first is logged at once, the next no earlier than
// 2 s later, then 4 s, 8 s, ... up to 2^maxFailCount seconds; an error is
// logged only at an instant strictly after the stored one. With an error every
// whole second and a cap of 10 the logs fall at 0, 3, 8, 17, 34, 67, 132, 261,
// 518 and 1031 s, then every 1025 s. A success (Reset) makes the next error
// log at once. A logged error goes to the logger as two values, the prefix and
// the error, so a line logger writes "<prefix> <error>".
//
// Callers pass the current time; the logger keeps no clock. Never fails; a
// suppressed error is only counted.
//
// Thread safety: none. A state belongs to one task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "errors/errors.h"
#include "log/format.h"

namespace bw::sys::explogger {

using TimePoint = std::chrono::system_clock::time_point;

// Receives a list of values to log (an Arg refers to the caller's value and
// must not be kept after the call). A warning line logger, for instance:
//   [](std::span<const log::Arg> v) { log::Write(log::LogLevel::kWarn, log::Sprintln(v)); }
using LogFunction = std::function<void(std::span<const log::Arg>)>;

class expLoggerState {
 public:
  // maxFailCount caps the exponent (a cap below 0 acts as 0); the longest
  // silence is 2^maxFailCount seconds, held at the largest instant the time
  // type can represent for caps beyond it. An empty logger logs nothing.
  expLoggerState(std::int64_t maxFailCount, LogFunction logger, std::string logPrefix);

  // Reports one error at now and logs it when now is after the next logging
  // instant, which then moves 2^failCount seconds past now after failCount
  // has been raised by 1 (up to the cap).
  void Error(TimePoint now, const bw::Error& err);

  // Forgets the back-off when there is one (failCount not 0): the next error
  // is logged at once. With a cap of 0 or less there is none to forget, and
  // errors simply log at most once a second.
  void Reset();

  // With no error: Reset and true. With an error: Error(now, err) and false.
  template <typename T>
  bool VerifyNoError(TimePoint now, const Result<T>& result) {
    if (result.has_value()) {
      Reset();
      return true;
    }
    Error(now, result.error());
    return false;
  }

  // Errors reported since creation, logged or not; never reset.
  std::uint64_t TotalFailCount() const { return totalFailCount_; }
  // The current exponent: 0 after a success.
  std::int64_t FailCount() const { return failCount_; }

 private:
  std::int64_t maxFailCount_;
  std::int64_t failCount_ = 0;
  std::uint64_t totalFailCount_ = 0;
  TimePoint tsNextErrorLog_{};  // zero: the next error logs
  LogFunction logger_;
  std::string logPrefix_;
};

// A state with the cap, the logger and the prefix, and nothing counted yet.
expLoggerState New(std::int64_t maxFailCount, LogFunction logger, std::string logPrefix);

}  // namespace bw::sys::explogger
