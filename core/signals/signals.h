#pragma once
// Process-wide interrupt routing and delayed fatal exits.
//
// The process has one interrupt queue (capacity 1). The console interrupt
// (SIGINT) and SIGTERM are routed into it, and any task may put an interrupt
// into it itself; one task, the one that called HandleStandardSignals, takes
// them out and runs the shutdown handler.
//
// Start-up order on this platform:
//
//   int main(int argc, char** argv) {
//     core::signals::InitSignals();   // first line: before any thread starts
//     ...
//     chan::Go("signals", [] { core::signals::HandleStandardSignals(handler); });
//
// SIGINT and SIGTERM are blocked in every thread (threads inherit the mask
// of the thread that starts them) and read by one thread with sigwait, so a
// signal never interrupts a system call or runs code at an arbitrary point;
// one that arrives before HandleStandardSignals stays pending until then.
//
// Thread safety: every function may be called from any thread.

#include <chrono>
#include <functional>
#include <string>

#include "chan/signal.h"

namespace bw::core::signals {

// A signal as the shutdown handler sees it.
struct Signal {
  int number = 0;
  // Why the agent interrupted itself, in words the shutdown event and the
  // exit line give instead of the signal ("slow log read to its end"), so
  // nobody looks for a sender of a signal that never came. Empty for a
  // signal from outside and a self-interrupt that names no cause.
  std::string cause{};

  // The signal's text: "interrupt" for SIGINT, "terminated" for SIGTERM,
  // "hangup", "quit", "broken pipe", ... for a few others, "signal <n>" for
  // the rest. The cause does not change it.
  std::string String() const;
  bool operator==(const Signal&) const = default;
};

// The console interrupt (SIGINT), also what SelfInterrupt puts in the queue
// (with the cause it is given).
Signal Interrupt();
// SIGTERM, the polite request to end sent by service managers and kill(1).
Signal Terminated();

// Blocks SIGINT and SIGTERM in the calling thread and ignores SIGPIPE (a
// peer that closes a socket or pipe then gives EPIPE instead of ending the
// process). main calls it on its first line, before any thread starts; a
// thread started earlier keeps its own mask and could take the signal's
// default action (ending the process without a shutdown). Both the mask and
// the ignored SIGPIPE survive exec: code that starts another program resets
// them for it (posix_spawnattr_setsigmask / setsigdefault).
void InitSignals();

using Handler = std::function<void(Signal)>;

// Makes the interrupt queue, routes SIGINT and SIGTERM to it (through a
// thread of its own that reads them with sigwait), and then, in the calling
// task, calls handler for each signal received, one at a time. Never
// returns. A second call is an unhandled failure (std::logic_error
// "HandleStandardSignals called twice").
[[noreturn]] void HandleStandardSignals(Handler handler);

// Fires once HandleStandardSignals has made the interrupt queue. A
// self-interrupt made earlier is lost (SelfInterrupt returns false); code
// that must not lose one may wait on this first.
const chan::Signal& HandlingStarted();

// Puts the console interrupt into the interrupt queue without waiting, with
// cause as its Signal::cause. True when it was put; false when the queue is
// full or does not exist yet.
bool SelfInterrupt(std::string cause = {});

// Requests a fatal exit that still goes through the orderly shutdown (which
// then writes the message in its FATAL exit line and ends with status 1).
// The first call records message, starts a watchdog (after timeout it writes
// the recorded message, as it then stands, and "[signal timeout]" as a FATAL
// line and ends the process with status 1) and interrupts the process as
// SelfInterrupt does (before the interrupt queue exists, the interrupt comes
// as soon as it is made). A later call only appends ";\n" and its message to the
// recorded one: one watchdog, one interrupt. With block set, the calling
// task then waits for ever (also on a later call), so it does no further
// work while the shutdown runs.
void LogFatalln(std::chrono::nanoseconds timeout, bool block, const std::string& message);

// The recorded fatal message; empty when none.
std::string GetFatalExitMsg();

}  // namespace bw::core::signals
