#pragma once
// The top-level failure catcher: an unhandled failure (an exception nobody
// caught) of the main task ends the process with status 125 and one fatal
// line "PANIC: <failure> <stack trace>".

namespace bw::common {

inline constexpr int kPanicExitStatus = 125;

// Takes the failure being handled (std::current_exception()); when there is
// none, returns. Otherwise starts the coded exits' watchdog with status 125,
// writes the fatal line (see fatal.h; nothing at level DISABLED) with the
// failure's text (what() of a std::exception) and the calling thread's stack
// trace, and ends the process with status 125. Call it from a catch handler;
// InstallCatchPanic calls it for a failure that escapes the main task.
void CatchPanic();

// Makes CatchPanic the fate of an exception that escapes the calling thread
// (the main task, from main, as its first statement). The exception is
// caught before the stack unwinds, so the trace shows where it was thrown.
// Termination for other reasons, or on other threads, goes to the handler
// that was installed before.
void InstallCatchPanic();

}  // namespace bw::common
