#pragma once
// Coded exits: write one fatal line and end the process with a chosen status.
//
//   common::Fatalln(3, "api-token flag required.");
//   common::Fatalf(2, "invalid custom DSN attr [%s]", piece);
//
// The line reads "[FATAL] pid[N] message" after the date and time, whatever
// the configured log level (ordinary lines show the process id only at INFO
// and above); at level DISABLED nothing is written. Then the process ends at
// once through log::Exit: no other task's clean-up runs and no shutdown stage
// is waited for.
//
// Writing may block (standard error is a pipe nobody reads): a watchdog
// thread, started before the line is built, ends the process with the same
// status after 5 seconds whatever the writer is doing.
//
// Callable from any thread; never returns.

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include "clock/clock.h"
#include "log/format.h"

namespace bw::common {

// An exit status together with the place of the call, recorded implicitly so
// that the line shows the caller's location at level SOURCE.
struct ExitAt {
  ExitAt(int s, std::source_location loc = std::source_location::current())  // NOLINT: implicit
      : status(s), where(loc) {}
  int status;
  std::source_location where;
};

namespace internal {
// Starts the watchdog that ends the process with status after the configured
// delay.
void startExitWatchdog(int status);
// The fatal line: nothing at level DISABLED, else "[FATAL] pid[N] message"
// through the standard line writer (which adds the line end when missing).
void logFatal(std::string_view message, const std::source_location& where);
// logFatal, then log::Exit(status), also when writing failed.
[[noreturn]] void logFatalAndExit(int status, std::string_view message, const std::source_location& where);
}  // namespace internal

// The operands' default text forms separated by single blanks, then a line
// end (log::Sprintln).
template <typename... A>
[[noreturn]] void Fatalln(ExitAt status, const A&... operands) {
  internal::startExitWatchdog(status.status);
  std::string message;
  try {
    message = log::Sprintln(operands...);
  } catch (...) {  // the exit must come even when the message cannot be built
  }
  internal::logFatalAndExit(status.status, message, status.where);
}

// A printf-style message (log::Sprintf); no line end is added to it.
template <typename... A>
[[noreturn]] void Fatalf(ExitAt status, std::string_view format, const A&... operands) {
  internal::startExitWatchdog(status.status);
  std::string message;
  try {
    message = log::Sprintf(format, operands...);
  } catch (...) {
  }
  internal::logFatalAndExit(status.status, message, status.where);
}

// How long the watchdog of a coded exit waits, and on which clock.
struct ExitWatchdog {
  std::chrono::nanoseconds delay;
  const clock::Clock* clock;  // never null
};

inline constexpr std::chrono::nanoseconds kExitWatchdogDelay = std::chrono::seconds(5);

// Replaces the watchdog settings (default: kExitWatchdogDelay on
// clock::Real()) and returns the previous ones; a null clock means the real
// one. For tests: the clock must outlive every watchdog started on it, so a
// test drives each watchdog to its end (it calls log::Exit once its delay has
// passed). Any thread.
ExitWatchdog SetExitWatchdog(ExitWatchdog w);

}  // namespace bw::common
