/*
 * Turns an exception that escapes the main thread into an exit with status 125. InstallCatchPanic
 * records that thread's id and puts onTerminate in front of the terminate handler that was there
 * before. onTerminate passes the pending exception to CatchPanic, which writes a PANIC line with
 * the failure's text and a stack trace and never returns. Any other termination reaches the
 * earlier handler, then abort.
 */
#include "common/catch_panic.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <source_location>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "log/format.h"
#include "stacktrace/stacktrace.h"

namespace bw::common {
namespace {

std::atomic<pid_t> mainThread{0};
std::atomic<std::terminate_handler> previousHandler{nullptr};

std::string stackTrace() {
  std::string out = "stack of thread " + std::to_string(::gettid()) + ":";
  // Frame 0 is this function and frame 1 CatchPanic.
  const std::vector<std::string> frames = stacktrace::Frames(2);
  for (std::size_t i = 0; i < frames.size(); ++i) out += "\n#" + std::to_string(i) + " " + frames[i];
  return out;
}

std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Inside the catch-all the rethrown object is still the current exception, so its type can be
    // named even when it is not a std::exception.
    const std::type_info* t = abi::__cxa_current_exception_type();
    return "unhandled failure of type " + (t != nullptr ? stacktrace::DemangledName(t->name()) : std::string("unknown"));
  }
}

[[noreturn]] void onTerminate() {
  if (std::current_exception() && ::gettid() == mainThread.load()) CatchPanic();
  if (std::terminate_handler previous = previousHandler.load()) previous();
  std::abort();
}

}  // namespace

void CatchPanic() {
  const std::exception_ptr failure = std::current_exception();
  if (!failure) return;
  // The watchdog is started before the message is built, so a write to standard error that blocks
  // still ends the process.
  internal::startExitWatchdog(kPanicExitStatus);
  std::string message;
  try {
    message = log::Sprintln("PANIC:", failureText(failure), stackTrace());
  } catch (...) {
    message = "PANIC:\n";
  }
  internal::logFatalAndExit(kPanicExitStatus, message, std::source_location::current());
}

void InstallCatchPanic() {
  mainThread.store(::gettid());
  std::terminate_handler previous = std::set_terminate(onTerminate);
  // A repeated install is skipped here, so onTerminate never chains to itself.
  if (previous != onTerminate) previousHandler.store(previous);
}

}  // namespace bw::common
