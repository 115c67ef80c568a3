#include "signals/signals.h"


#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "chan/select.h"
#include "chan/signal.h"
#include "log/log.h"
#include "signals/signals_internal.h"
#include "stacktrace/stacktrace.h"

namespace bw::signals {
namespace internal {
namespace {

// What the two tasks leave for the handler. Shared, because a task still
// running at the limit outlives the handler's frame (and, in tests, the
// handler itself). Each result is written before its signal fires and read
// only after it has.
struct Shared {
  CleanupState state;
  EventResult event = EventResult::kTimedOut;
  enum class HookEnd { kClean, kDirty, kPanic } hook = HookEnd::kPanic;
  chan::Signal eventDone;
  chan::Signal hookDone;
};

std::string callStack() {
  std::string out;
  for (const std::string& frame : stacktrace::Frames()) out += frame + '\n';
  return out;
}

// The event task has ended: the event went to the API, which took it or
// refused it (the task's own line says so). Only a call that timed out, or a
// sender that failed outright, keeps the mark it had on the way.
const char* eventMark(EventResult r) { return r == EventResult::kTimedOut ? kEventTimeout : kEventSent; }

}  // namespace

std::string EventMessage(const Setup& setup, const Signal& s) {
  if (!s.cause.empty()) return log::Sprintf("%s %s stopped: %s", setup.programName, setup.version, s.cause);
  return log::Sprintf("%s %s stopped: %s (%s)", setup.programName, setup.version, kSignalReceived, s);
}

Outcome RunShutdown(Signal s, const Setup& setup, const clock::Clock& clock) {
  const clock::TimePoint deadline = clock.Now() + kShutdownLimit;
  auto shared = std::make_shared<Shared>();
  Outcome out;

  auto sendEvent = [shared, send = setup.sendEvent, message = EventMessage(setup, s), ended = setup.onTaskEnd] {
    // Without a sender, or when it throws, nothing says the event reached
    // the API.
    EventResult r = EventResult::kTimedOut;
    try {
      if (send) r = send(message);
    } catch (const std::exception& e) {
      log::Debugf("shutdown event: %v", e);
    } catch (...) {
      log::Debugf("shutdown event: unknown failure");
    }
    shared->event = r;
    shared->eventDone.Fire();
    if (ended) ended();
  };
  chan::Task eventTask = chan::Go("shutdownEvent", std::move(sendEvent));

  chan::Task hookTask;
  if (setup.hook) {
    hookTask = chan::Go("shutdownHook", [shared, hook = setup.hook, s, ended = setup.onTaskEnd] {
      std::optional<std::string> failure;
      std::string stack;
      try {
        shared->hook = hook(s, shared->state) ? Shared::HookEnd::kClean : Shared::HookEnd::kDirty;
      } catch (const std::exception& e) {
        failure = e.what();
        stack = callStack();
      } catch (...) {
        failure = "unknown exception";
        stack = callStack();
      }
      if (failure) {
        shared->hook = Shared::HookEnd::kPanic;
        log::Debugf("PANIC: %v\n%s", *failure, stack);
      }
      shared->hookDone.Fire();
      if (ended) ended();
    });
  }

  out.eventMark = kEventTimeout;
  out.extraMark = "";
  const chan::Signal* hookPending = setup.hook ? &shared->hookDone : nullptr;
  const chan::Signal* eventPending = &shared->eventDone;
  while (hookPending != nullptr || eventPending != nullptr) {
    const auto ready = chan::SelectUntil({hookPending, eventPending}, deadline, clock);
    if (!ready) {
      if (hookPending != nullptr) out.extraMark = "[extra:timeout:" + shared->state.String() + "]";
      break;
    }
    // A task that has signalled its end is done but for returning, so
    // joining it costs nothing.
    if (*ready == 0) {
      hookPending = nullptr;
      hookTask.Join();
      switch (shared->hook) {
        case Shared::HookEnd::kClean: out.extraMark = kExtraClean; break;
        case Shared::HookEnd::kDirty: out.extraMark = kExtraDirty; break;
        case Shared::HookEnd::kPanic: out.extraMark = kExtraPanic; break;
      }
    } else {
      eventPending = nullptr;
      eventTask.Join();
      out.eventMark = eventMark(shared->event);
    }
  }
  if (eventTask.Joinable()) out.abandoned.push_back(std::move(eventTask));
  if (hookTask.Joinable()) out.abandoned.push_back(std::move(hookTask));
  return out;
}

void Shutdown(Signal s, const Setup& setup, const clock::Clock& clock,
              const std::function<std::string()>& fatalExitMsg) {
  const Outcome out = RunShutdown(s, setup, clock);
  const std::string fatal = fatalExitMsg();
  // Tasks the shutdown did not wait for (start-up still under way, among
  // them) may go on logging until the process ends.
  log::LineWriter::LastWords last(log::StandardLineWriter());
  if (fatal.empty()) {
    log::Println(setup.programName, "version", setup.version, "exiting on", s.cause.empty() ? s.String() : s.cause,
                 out.eventMark, out.extraMark);
    log::Exit(0);
  }
  log::Fatalln(fatal + ";\n" + setup.programName, "version", setup.version, "exiting on FATAL", out.eventMark,
               out.extraMark);
}

}  // namespace internal

void HandleStandardSignals(ShutdownEventSender sendEvent, std::string programName, std::string version,
                           CleanupHook hook, const clock::Clock& clk) {
  internal::Setup setup{std::move(sendEvent), std::move(programName), std::move(version), std::move(hook), {}};
  core::signals::HandleStandardSignals([setup = std::move(setup), &clk](Signal s) {
    internal::Shutdown(s, setup, clk, core::signals::GetFatalExitMsg);
  });
}

}  // namespace bw::signals
