/*
 * Implements the back-off logger. Error counts every report, logs only when now is past
 * tsNextErrorLog_, and then moves that instant out by 2^failCount_ seconds through later, which
 * clamps at the largest TimePoint. Reset clears failCount_ and the instant, so the next error logs
 * at once.
 */
#include "sys/explogger/explogger.h"

#include <array>
#include <utility>

namespace bw::sys::explogger {
namespace {

// now + 2^exponent seconds, held at the last representable instant rather
// than wrapping round into the past (which would log every error).
TimePoint later(TimePoint now, std::int64_t exponent) {
  using std::chrono::nanoseconds;
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  const std::int64_t max_ns = nanoseconds::max().count();
  // 2^exponent seconds must fit in nanoseconds. About 9.2e18 ns is about 9.2e9 s, so 2^33 s fits
  // and an exponent of 34 or more clamps; the 62 check keeps the shift itself from overflowing.
  if (exponent >= 62 || (std::int64_t{1} << exponent) > max_ns / kNanosPerSecond) return TimePoint::max();
  const nanoseconds d((std::int64_t{1} << exponent) * kNanosPerSecond);
  // Adding d must not pass the largest representable instant.
  if (now.time_since_epoch() > TimePoint::duration::max() - d) return TimePoint::max();
  return now + d;
}

}  // namespace

expLoggerState::expLoggerState(std::int64_t maxFailCount, LogFunction logger, std::string logPrefix)
    : maxFailCount_(maxFailCount), logger_(std::move(logger)), logPrefix_(std::move(logPrefix)) {}

void expLoggerState::Error(TimePoint now, const bw::Error& err) {
  ++totalFailCount_;
  // now must be strictly later than the stored instant; a suppressed error is only counted.
  if (!(now > tsNextErrorLog_)) return;
  // failCount_ is raised before the next instant is computed, so the first logged error is
  // followed by 2^1 = 2 s of silence. With a cap of 0 or less it stays 0, giving 1 s.
  if (failCount_ < maxFailCount_) ++failCount_;
  tsNextErrorLog_ = later(now, failCount_);
  // The schedule moves forward even when the logger is empty.
  if (logger_) {
    const std::array<log::Arg, 2> values{log::Arg(logPrefix_), log::Arg(err)};
    logger_(values);
  }
}

void expLoggerState::Reset() {
  if (failCount_ != 0) {
    failCount_ = 0;
    // The zero instant lets the next error log at once.
    tsNextErrorLog_ = TimePoint{};
  }
}

expLoggerState New(std::int64_t maxFailCount, LogFunction logger, std::string logPrefix) {
  return expLoggerState(maxFailCount, std::move(logger), std::move(logPrefix));
}

}  // namespace bw::sys::explogger
