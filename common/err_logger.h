#pragma once
// A logger for a failure that repeats: it warns when the failure's text code
// changes, then again at most once per interval, so a task failing every
// second does not fill the log.
//
//   auto errLog = common::ErrLogger("getInnodbStatus:", 0s, true);
//   if (auto r = read(); !r) errLog.Update(r.error()); else errLog.Update(std::nullopt);
//
// The text code of an error is TextCode() of a coded error, else the error's
// text (getErrorTextCode). One logger belongs to one task: it is not locked.

#include <chrono>
#include <string>
#include <string_view>

#include "clock/clock.h"
#include "common/coded_error.h"

namespace bw::common {

class currentError {
 public:
  // Use ErrLogger.
  currentError(std::string prefix, std::chrono::nanoseconds interval, bool sticky, const clock::Clock& clock);

  // Reports the outcome of one attempt. With none: forgets the remembered
  // code and its time (unless sticky) and returns false. With an error whose
  // code differs from the remembered one: remembers it with the current time,
  // warns "<prefix><error text>" and returns true. With the same code: at
  // interval 0 writes the same text at debug level; otherwise warns it again
  // once interval has passed since the last warning (renewing that time);
  // returns false.
  bool Update(ErrorArg err);

  // Remembers the error's code (empty for none) without writing anything;
  // the time of the last warning becomes now for a non-empty code, else the
  // zero time. A following Update with the same code stays quiet until the
  // interval has passed.
  void Set(ErrorArg err);

  const std::string& LastTextCode() const { return lastTextCode_; }
  const std::string& Prefix() const { return prefix_; }
  // The zero time (the epoch) when nothing has been warned.
  clock::TimePoint LastLog() const { return lastLog_; }
  std::chrono::nanoseconds Interval() const { return interval_; }
  bool Sticky() const { return sticky_; }

 private:
  std::string lastTextCode_;
  std::string prefix_;
  clock::TimePoint lastLog_{};
  std::chrono::nanoseconds interval_;
  bool sticky_;
  const clock::Clock* clock_;
};

// A new logger with no remembered code. A non-empty prefix gets one blank
// appended ("getInnodbStatus:" becomes "getInnodbStatus: "). interval 0 means
// repeats are never warned again but written at debug level. sticky: a
// success does not clear the remembered code. The clock is kept by reference.
currentError ErrLogger(std::string_view prefix, std::chrono::nanoseconds interval, bool sticky,
                       const clock::Clock& clock = clock::Real());

}  // namespace bw::common
