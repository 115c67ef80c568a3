#include "core/signals/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/signals/signals_internal.h"
#include "log/log.h"

namespace bw::core::signals {
namespace {

// The signals routed to the interrupt queue.
sigset_t standardSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void blockStandardSet() {
  const sigset_t set = standardSet();
  // Only fails for an invalid "how", which this is not.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Reads the standard signals for the life of the process. It cannot be
// stopped (sigwait has no way to be woken but a signal), so it is started
// once and never joined: the process ends through log::Exit.
void startReader(chan::Queue<Signal>& queue) {
  static auto* reader = new chan::Task(chan::Go("sigwait", [&queue] {
    const sigset_t set = standardSet();
    for (;;) {
      int number = 0;
      if (::sigwait(&set, &number) != 0) continue;
      // A full queue means a shutdown is already under way; the signal has
      // nothing more to do.
      queue.TrySend(Signal{number});
    }
  }));
  (void)reader;
}

}  // namespace

std::string Signal::String() const {
  switch (number) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(number);
  }
}

Signal Interrupt() { return Signal{SIGINT}; }
Signal Terminated() { return Signal{SIGTERM}; }

void InitSignals() {
  blockStandardSet();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void HandleStandardSignals(Handler handler) {
  internal::Router& router = internal::Process();
  chan::Queue<Signal>& queue = router.MakeQueue();
  // In case main did not: at least this thread and the reader it starts keep
  // the signals blocked.
  blockStandardSet();
  startReader(queue);
  for (;;) {
    // The queue is never closed, so Receive always brings a signal.
    if (auto s = queue.Receive()) handler(*s);
  }
}

const chan::Signal& HandlingStarted() { return internal::Process().QueueMade(); }

bool SelfInterrupt(std::string cause) { return internal::Process().SelfInterrupt(std::move(cause)); }

void LogFatalln(std::chrono::nanoseconds timeout, bool block, const std::string& message) {
  internal::Process().LogFatalln(timeout, block, message);
}

std::string GetFatalExitMsg() { return internal::Process().GetFatalExitMsg(); }

namespace internal {

Router::Router(const clock::Clock& clock, WatchdogAction onTimeout)
    : clock_(clock), on_timeout_(std::move(onTimeout)) {}

// watchdog_ is declared after everything it uses, so it is stopped and
// joined before they go.
Router::~Router() = default;

chan::Queue<Signal>& Router::MakeQueue() {
  std::lock_guard lock(mu_);
  if (queue_) throw std::logic_error("HandleStandardSignals called twice");
  queue_ = std::make_unique<chan::Queue<Signal>>(kInterruptQueueCapacity);
  // A fatal message recorded before the queue existed could not interrupt
  // then; it does now, so its orderly shutdown is not lost.
  if (fatal_recorded_) selfInterruptLocked({});
  queue_made_.Fire();
  return *queue_;
}

bool Router::selfInterruptLocked(std::string cause) {
  if (!queue_) return false;
  Signal s = Interrupt();
  s.cause = std::move(cause);
  return queue_->TrySend(std::move(s));
}

bool Router::SelfInterrupt(std::string cause) {
  std::lock_guard lock(mu_);
  return selfInterruptLocked(std::move(cause));
}

void Router::LogFatalln(std::chrono::nanoseconds timeout, bool block, const std::string& message) {
  {
    std::lock_guard lock(mu_);
    if (fatal_recorded_) {
      fatal_message_ += ";\n";
      fatal_message_ += message;
    } else {
      fatal_recorded_ = true;
      fatal_message_ = message;
      watchdog_ = chan::Go("fatalWatchdog", [this, timeout](const chan::Signal& stop) {
        if (!clock_.SleepFor(timeout, &stop)) return;
        on_timeout_(GetFatalExitMsg());
      });
      selfInterruptLocked({});
    }
  }
  // A caller that met a fatal condition must not go on working, whether or
  // not it was the first to report one.
  if (block) {
    static chan::Signal never;
    never.Wait();
  }
}

std::string Router::GetFatalExitMsg() const {
  std::lock_guard lock(mu_);
  return fatal_message_;
}

Router& Process() {
  // Never destroyed: tasks may use it until the process ends.
  static Router* router = new Router(clock::Real(), [](const std::string& message) {
    log::Fatalln(message, "[signal timeout]");
  });
  return *router;
}

}  // namespace internal
}  // namespace bw::core::signals
