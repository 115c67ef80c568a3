#pragma once
// The shutdown handler in pieces, so tests can run it on a fake clock and
// look at its outcome without the process ending.

#include <functional>
#include <string>
#include <vector>

#include "chan/task.h"
#include "clock/clock.h"
#include "signals/signals.h"

namespace bw::signals::internal {

inline constexpr char kEventSent[] = "[event:sent]";
inline constexpr char kEventTimeout[] = "[event:timeout]";
inline constexpr char kExtraClean[] = "[extra:clean]";
inline constexpr char kExtraDirty[] = "[extra:dirty]";
inline constexpr char kExtraPanic[] = "[extra:panic]";

struct Setup {
  ShutdownEventSender sendEvent;
  std::string programName;
  std::string version;
  CleanupHook hook;
  // Called by the event and hook tasks right after they have signalled their
  // end, so a test knows a task ended before it moves the clock. Optional.
  std::function<void()> onTaskEnd;
};

struct Outcome {
  std::string eventMark;
  std::string extraMark;
  // The tasks still running at the limit (those that ended were joined).
  // The process never waits for them; a test releases whatever it made them
  // wait on before this goes, since dropping a Task joins it.
  std::vector<chan::Task> abandoned;
};

inline constexpr char kSignalReceived[] = "signal received";

// "<program> <version> stopped: signal received (<signal>)", or, when the
// agent interrupted itself for a cause, "<program> <version> stopped:
// <cause>".
std::string EventMessage(const Setup& setup, const Signal& s);

// Steps 1 to 4 of the shutdown: starts both tasks and waits for them until
// kShutdownLimit has passed on clock.
Outcome RunShutdown(Signal s, const Setup& setup, const clock::Clock& clock);

// The whole shutdown: RunShutdown, then the exit line and log::Exit (0, or 1
// through log::Fatalln when fatalExitMsg() is not empty).
[[noreturn]] void Shutdown(Signal s, const Setup& setup, const clock::Clock& clock,
                           const std::function<std::string()>& fatalExitMsg);

}  // namespace bw::signals::internal
