/*
 * Provides the logging test helpers: reshapers that cut a written log line down, a sink that
 * stores reshaped lines under a lock, and scopes that swap the standard writer's sink and level,
 * or the exit function, and restore what they found on destruction.
 */
#include "log/logtest/logtest.h"

#include <utility>

#include <gtest/gtest.h>

namespace bw::log::logtest {

// Drops a fixed 20 characters, the width of the date and time prefix; substr throws
// std::out_of_range when the line is shorter than that.
std::string WithoutTime(std::string_view line) { return std::string(line.substr(20)); }

std::string TextOnly(std::string_view line) {
  // For "[INFO] pid[42] text\n" (size 20), the marker is at 5 and the "] " closing the pid at 13.
  // Text starts at 15 and its length 20 − 13 − 3 = 4 gives "text" without the final break.
  auto at = line.find("] pid[");
  at = line.find("] ", at + 2);
  return std::string(line.substr(at + 2, line.size() - at - 3));
}

Status CaptureSink::Write(std::string_view line) {
  // Reshaping runs before the lock is taken, so a slow shape does not hold up other writers.
  std::string kept = shape_ ? shape_(line) : std::string(line);
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(kept));
  return Ok();
}

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> CaptureSink::Take() {
  std::lock_guard lock(mu_);
  // Returns the kept lines and leaves an empty vector in one locked step, so a line written
  // meanwhile is neither lost nor returned twice.
  return std::exchange(lines_, {});
}

std::vector<std::string> CaptureSink::LinesWith(std::string_view part) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

// Builds the full matching list under LinesWith's lock and only checks whether it is empty.
bool CaptureSink::Contains(std::string_view part) const { return !LinesWith(part).empty(); }

std::string CaptureSink::Text() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) out += l;
  return out;
}

// The previous sink, level and source switch are read before anything is replaced; the level
// changes only when one is given.
SinkScope::SinkScope(std::shared_ptr<Sink> sink, std::optional<LogLevel> level)
    : previous_sink_(StandardLineWriter().GetSink()),
      previous_level_(GetLevel()),
      previous_source_(StandardLineWriter().SourceLocation()) {
  StandardLineWriter().SetSink(std::move(sink));
  if (level) SetLevel(*level);
}

SinkScope::~SinkScope() {
  // SetLevel sets the source-location switch too; the switch found may have
  // been set on its own.
  SetLevel(previous_level_);
  StandardLineWriter().SetSourceLocation(previous_source_);
  StandardLineWriter().SetSink(std::move(previous_sink_));
}

void ThrowingExit(int status) { throw ExitCalled{status}; }

// SetExitFunction returns the function it replaces, and the destructor reinstalls it.
ExitScope::ExitScope(ExitFunction f) : previous_(SetExitFunction(f)) {}

ExitScope::~ExitScope() { SetExitFunction(previous_); }

int ExitStatusOf(const std::function<void()>& f) {
  // Installs ThrowingExit for the call and restores the previous function on the return path and
  // on the catch path; exceptions of other types pass through.
  ExitScope exits;
  try {
    f();
  } catch (const ExitCalled& e) {
    return e.status;
  }
  ADD_FAILURE() << "did not exit";
  return -1;
}

}  // namespace bw::log::logtest
