#pragma once
// The orderly shutdown: what the process does when it is interrupted.
//
// The framework starts it once, in a task of its own, after the API client
// exists:
//
//   chan::Go("signals", [&] {
//     signals::HandleStandardSignals(sendShutdownEvent, agentName, version, shutdownHook, clock::Real());
//   });
//
// On the first interrupt (SIGINT, SIGTERM, or the agent interrupting itself
// through core::signals) it runs, side by side and within at most 5.5 s,
//  - the event task: sends "<program> <version> stopped: signal received
//    (<signal>)" as the shutdown event ("<program> <version> stopped:
//    <cause>" when the agent interrupted itself for a cause), and
//  - the hook task: the cleanup hook, which stops the tickers and drains the
//    senders in named stages,
// then writes one exit line and ends the process:
//   <program> version <version> exiting on interrupt [event:sent] [extra:clean]
// (the cause in place of "interrupt" when there is one) with status 0; or, when a fatal message was recorded
// (core::signals::LogFatalln), the FATAL line
//   <message>;\n<program> version <version> exiting on FATAL <event> <extra>
// with status 1. A task still running at the limit is abandoned.
//
// The marks:
//   [event:sent]     the event task ended: the event was handed to the API,
//                    which accepted it or refused it (a refusal, such as a
//                    500, is told by the task's own line "could not send
//                    shutdown event: ...")
//   [event:timeout]  the event did not get there in time: the sender
//                    reported a time-out, failed outright (no word on the
//                    event), or had not finished at the limit
//   [extra:clean] / [extra:dirty]   the hook returned true / false
//   [extra:panic]    the hook failed (an exception; logged at debug level as
//                    "PANIC: <failure>\n<call stack>")
//   [extra:timeout:<stage>]  the hook was still running at the limit; stage
//                    is the last one it wrote ("<nil>" when none)
//   (nothing)        no hook was given

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "clock/clock.h"
#include "core/signals/signals.h"

namespace bw::signals {

using core::signals::Signal;

// The whole shutdown, from the interrupt to the exit line.
inline constexpr std::chrono::nanoseconds kShutdownLimit{5'500'000'000};

// What became of the shutdown event: accepted, refused by the API (an error
// reply, a refused connection), or not answered within the call's time.
enum class EventResult { kSent, kFailed, kTimedOut };

// Sends the shutdown event with the given message (the API client and host
// identifier are bound in by the caller) and says how it went. Runs on a
// task of its own; may block, the shutdown does not wait beyond its limit.
using ShutdownEventSender = std::function<EventResult(const std::string& message)>;

// The slot the cleanup hook writes its current stage into, read when the
// hook is still running at the limit. Any thread.
class CleanupState {
 public:
  void Set(std::string stage) {
    std::lock_guard lock(mu_);
    stage_ = std::move(stage);
  }
  // The last stage written; "<nil>" when none.
  std::string String() const {
    std::lock_guard lock(mu_);
    return stage_ ? *stage_ : "<nil>";
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> stage_;  // guarded by mu_
};

// Cleans up for the shutdown; true when everything was cleaned up. Runs on a
// task of its own and may write progress into the state at any time.
using CleanupHook = std::function<bool(Signal, CleanupState&)>;

// Runs the shutdown above on the first interrupt; never returns (see
// core::signals::HandleStandardSignals, which it calls, for the routing and
// for the failure on a second call). sendEvent must be set; hook may be
// empty. version is the program's version text. The shutdown limit is
// measured on clk, which must outlive the process.
[[noreturn]] void HandleStandardSignals(ShutdownEventSender sendEvent, std::string programName,
                                        std::string version, CleanupHook hook, const clock::Clock& clk);

}  // namespace bw::signals
