/*
 * Implements the repeat-limiting logger. Update compares the error's text code with the remembered
 * one and chooses between a warning, a debug line and silence. Set fills that memory without
 * writing anything.
 */
#include "common/err_logger.h"

#include "log/log.h"

namespace bw::common {

currentError::currentError(std::string prefix, std::chrono::nanoseconds interval, bool sticky,
                           const clock::Clock& clock)
    : prefix_(std::move(prefix)), interval_(interval), sticky_(sticky), clock_(&clock) {}

bool currentError::Update(ErrorArg err) {
  if (err.None()) {
    // A sticky logger keeps the code, so the same failure after a success still counts as a
    // repeat.
    if (!sticky_ && !lastTextCode_.empty()) {
      lastTextCode_.clear();
      lastLog_ = clock::TimePoint{};
    }
    return false;
  }

  std::string code = getErrorTextCode(err);
  const std::string& text = err.Err()->Text();
  if (code != lastTextCode_) {
    lastTextCode_ = std::move(code);
    lastLog_ = clock_->Now();
    log::Warnf("%s%s", prefix_, text);
    return true;
  }

  if (interval_ == std::chrono::nanoseconds::zero()) {
    log::Debugf("%s%s", prefix_, text);
    return false;
  }
  const clock::TimePoint now = clock_->Now();
  // When lastLog_ is the zero time, as it is for a new logger, this passes at once.
  if (now - lastLog_ >= interval_) {
    lastLog_ = now;
    log::Warnf("%s%s", prefix_, text);
  }
  return false;
}

void currentError::Set(ErrorArg err) {
  lastTextCode_ = getErrorTextCode(err);
  lastLog_ = lastTextCode_.empty() ? clock::TimePoint{} : clock_->Now();
}

currentError ErrLogger(std::string_view prefix, std::chrono::nanoseconds interval, bool sticky,
                       const clock::Clock& clock) {
  std::string p(prefix);
  if (!p.empty()) p += ' ';
  return currentError(std::move(p), interval, sticky, clock);
}

}  // namespace bw::common
