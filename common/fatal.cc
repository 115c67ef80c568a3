#include "common/fatal.h"

#include <unistd.h>

#include <mutex>
#include <thread>

#include "chan/task.h"
#include "log/exit.h"
#include "log/line_writer.h"
#include "log/log.h"

namespace bw::common {
namespace {

std::mutex watchdogMu;
ExitWatchdog watchdog{kExitWatchdogDelay, nullptr};  // guarded by watchdogMu

ExitWatchdog currentWatchdog() {
  std::lock_guard lock(watchdogMu);
  ExitWatchdog w = watchdog;
  if (w.clock == nullptr) w.clock = &clock::Real();
  return w;
}

}  // namespace

ExitWatchdog SetExitWatchdog(ExitWatchdog w) {
  std::lock_guard lock(watchdogMu);
  ExitWatchdog old = watchdog;
  if (old.clock == nullptr) old.clock = &clock::Real();
  watchdog = w;
  return old;
}

namespace internal {

void startExitWatchdog(int status) {
  const ExitWatchdog w = currentWatchdog();
  try {
    // Detached: the process ends through one of the two exits, and a joinable
    // handle could only be joined by a caller that never returns.
    std::thread([w, status] {
      chan::detail::NameCurrentThread("exitWatchdog");
      w.clock->SleepFor(w.delay);
      try {
        log::ExitNow(status);  // the delay is the promise: no flush after it
      } catch (...) {  // only a test's exit function comes back, by throwing
      }
    }).detach();
  } catch (...) {
    // No thread to be had: the writer's own exit still ends the process,
    // unless writing blocks for ever, which we cannot help here.
  }
}

void logFatal(std::string_view message, const std::source_location& where) {
  if (log::GetLevel() == log::LogLevel::kDisabled) return;
  std::string line = "[" + log::ToString(log::LogLevel::kFatal) + "] pid[" + std::to_string(::getpid()) + "] ";
  line += message;
  log::StandardLineWriter().Output(line, where);
}

void logFatalAndExit(int status, std::string_view message, const std::source_location& where) {
  try {
    logFatal(message, where);
  } catch (...) {  // the exit must come whatever writing did
  }
  log::Exit(status);
}

}  // namespace internal
}  // namespace bw::common
