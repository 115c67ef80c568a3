/*
 * Runs a body in a loop, catching what it throws and running it again, while tracking how often
 * failures arrive. Each failure feeds 1 / (seconds since the previous failure) into a moving
 * average. When that average first goes above the limit, since records the moment. If the average
 * is still above the limit at a failure Timeout or more later, Run logs a fatal line and exits the
 * process. A dip below the limit clears over_limit, so the next rise starts the span again.
 */
#include "robustly/robustly.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

#include "ewma/ewma.h"
#include "log/exit.h"
#include "log/line_writer.h"
#include "log/log.h"
#include "stacktrace/stacktrace.h"

namespace bw::robustly {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

constexpr double kDefaultRateLimit = 1.0;
constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(1);

void stderrLogger(std::span<const log::Arg> values) { (void)log::StderrSink()->Write(log::Sprintln(values)); }

// "2006-01-02 15:04:05.5 +0300 XST": local time, fraction without trailing
// zeros (none when whole), numeric offset and zone abbreviation.
std::string formatTime(TimePoint t) {
  const auto since_epoch = t.time_since_epoch();
  // floor rather than a cast keeps nanos in [0, 1e9) for times before the epoch; e.g. 1.1 s gives
  // secs 1 and nanos 100000000, which prints as ".1" once the zeros are trimmed.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  out += zone;
  return out;
}

// One frame per line, innermost first, from the caller of callStack.
[[gnu::noinline]] std::string callStack() {
  std::string out;
  for (const std::string& frame : stacktrace::Frames(1)) {
    out += "  ";
    out += frame;
    out += '\n';
  }
  return out;
}

Status validate(const RunOptions& o) {
  if (!std::isfinite(o.RateLimit) || o.RateLimit < 0) {
    return Fail("robustly: rate limit must be a finite number of failures per second, not negative");
  }
  if (o.Timeout.count() < 0) return Fail("robustly: time-out must not be negative");
  if (o.RetryDelay.count() < 0) return Fail("robustly: retry delay must not be negative");
  return Ok();
}

}  // namespace

Result<int> Run(const std::function<void()>& body, const RunOptions& options) {
  if (auto ok = validate(options); !ok) return Fail(ok.error());
  // Options left at zero take their defaults here, after validate has refused negative or
  // non-finite ones.
  const double rate_limit = options.RateLimit == 0 ? kDefaultRateLimit : options.RateLimit;
  const std::chrono::nanoseconds timeout = options.Timeout.count() == 0 ? kDefaultTimeout : options.Timeout;
  const LogFunction logger = options.Logger ? options.Logger : LogFunction(stderrLogger);
  const clock::Clock& clk = options.Clock != nullptr ? *options.Clock : clock::Real();

  auto rate = ewma::NewMovingAverage(std::chrono::duration<double>(timeout).count());
  // Measuring from this point makes the first failure's gap the time since Run started.
  TimePoint last = clk.Now();
  TimePoint since{};
  bool over_limit = false;
  bool still_allowed = false;
  int failures = 0;

  for (;;) {
    std::string failure;
    std::string stack;
    try {
      body();
      return failures;
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must finish unwinding
    } catch (const std::exception& e) {
      failure = e.what();
      if (options.PrintStack) stack = callStack();
    } catch (...) {
      failure = "unknown exception";
      if (options.PrintStack) stack = callStack();
    }

    ++failures;
    const TimePoint now = clk.Now();
    const double s = std::chrono::duration<double>(now - last).count();
    // Two failures within one clock reading give no usable rate; they still
    // count, but leave the judgement as it was.
    if (s > 0) {
      // E.g. failures every 100 ms each add a rate of 10 per second.
      rate->Add(1 / s);
      if (rate->Value() > rate_limit) {
        // since keeps the time of the first failure in this spell above the limit, so the time-out
        // is counted from there.
        if (!over_limit) since = now;
        over_limit = true;
        // Compared as a span, not as since + timeout: a time-out near the
        // end of the duration range must not wrap round into the past.
        still_allowed = now - since < timeout;
      } else {
        over_limit = false;
      }
    }
    last = now;

    // still_allowed is recomputed only while over the limit with a gap above zero, so a zero-gap
    // failure reuses the previous judgement.
    if (over_limit && !still_allowed) {
      const std::string text = log::Sprintf("giving up after %d errors at %.2f/sec since %s", failures,
                                            rate->Value(), formatTime(since));
      log::Write(log::LogLevel::kFatal, text);
      log::Exit(kGiveUpStatus);
    }

    if (options.PrintStack) {
      const std::string report = log::Sprintf("[robustly] %v\n%s", failure, stack);
      const log::Arg arg(report);
      logger(std::span<const log::Arg>(&arg, 1));
    }

    // If SleepFor reports the pause as not completed, Run returns the failures counted so far; a
    // RetryDelay of 0 skips the pause entirely.
    if (options.RetryDelay.count() > 0 && !clk.SleepFor(options.RetryDelay, options.Stop)) {
      return failures;
    }
  }
}

}  // namespace bw::robustly
