// An agent-shaped program for the process tests: takes the single-instance
// lock, runs the shutdown with a stand-in event sender and cleanup hook, and
// ends the way the agent does.
//
//   signals_testprog [--lock-dir DIR --lock-name NAME] [--sender sent|hang|fail]
//                    [--hook clean|hang|none] [--fatal] [--watchdog-ms N]
//                    [--broken-pipe]
//
// It writes "ready" on standard output once an interrupt would be handled;
// everything else goes to standard error through the log.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "chan/signal.h"
#include "chan/task.h"
#include "core/signals/signals.h"
#include "log/log.h"
#include "options/options.h"
#include "signals/signals.h"
#include "sys/locking/locking.h"
#include "testing/io/io.h"

namespace {

using namespace bw;
using namespace std::chrono_literals;

[[noreturn]] void waitForever() {
  chan::Signal never;
  never.Wait();
  log::Exit(3);  // not reached
}

[[noreturn]] void usage(const std::string& arg) {
  bw::testing::io::WriteAll(2, "signals_testprog: bad argument " + arg + "\n");
  log::Exit(64);
}

}  // namespace

int main(int argc, char** argv) {
  core::signals::InitSignals();

  std::string lockDir, lockName, sender = "sent", hook = "clean";
  bool fatal = false, brokenPipe = false;
  long watchdogMs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg);
      return argv[++i];
    };
    if (arg == "--lock-dir") {
      lockDir = value();
    } else if (arg == "--lock-name") {
      lockName = value();
    } else if (arg == "--sender") {
      sender = value();
    } else if (arg == "--hook") {
      hook = value();
    } else if (arg == "--fatal") {
      fatal = true;
    } else if (arg == "--watchdog-ms") {
      watchdogMs = std::stol(value());
    } else if (arg == "--broken-pipe") {
      brokenPipe = true;
    } else {
      usage(arg);
    }
  }

  if (brokenPipe) {
    // With SIGPIPE ignored, writing to a pipe nobody reads is an error, not
    // the end of the process.
    int p[2];
    if (::pipe(p) != 0) usage("pipe");
    ::close(p[0]);
    const ssize_t n = ::write(p[1], "x", 1);
    log::Println("broken pipe:", n < 0 && errno == EPIPE ? "EPIPE" : "not EPIPE");
  }

  if (!lockDir.empty() && !options::IsSupervisorChild()) {
    if (auto st = sys::locking::LockProcess(lockDir, lockName); !st) {
      log::Debugln("lock:", st.error());
      bw::testing::io::WriteAll(2, std::string(sys::locking::kAnotherInstance) + "\n");
      log::Exit(sys::locking::kAnotherInstanceStatus);
    }
  }

  if (watchdogMs > 0) {
    // A fatal condition while nothing handles interrupts yet: only the
    // watchdog can end the process.
    core::signals::LogFatalln(std::chrono::milliseconds(watchdogMs), false, "stuck");
    bw::testing::io::WriteAll(1, "ready\n");
    waitForever();
  }

  signals::ShutdownEventSender send = [sender](const std::string& message) {
    log::Println("shutdown event:", message);
    if (sender == "hang") waitForever();
    return sender == "fail" ? signals::EventResult::kFailed : signals::EventResult::kSent;
  };
  signals::CleanupHook cleanup;
  if (hook == "clean") {
    cleanup = [](signals::Signal, signals::CleanupState& state) {
      for (const char* stage : {"sendToAggrExited", "connectionSevered", "handleSamples", "exitedConnectToDB"}) {
        state.Set(stage);
      }
      return true;
    };
  } else if (hook == "hang") {
    cleanup = [](signals::Signal, signals::CleanupState& state) -> bool {
      state.Set("handleSamples");
      waitForever();
    };
  }
  // As in the agent, the interrupt task runs beside the main task, which
  // goes on (here: to its fatal condition, or to wait).
  chan::Task interrupts = chan::Go("signals", [send, cleanup] {
    signals::HandleStandardSignals(send, "signals_testprog", "9.9.9", cleanup, clock::Real());
  });
  core::signals::HandlingStarted().Wait();
  bw::testing::io::WriteAll(1, "ready\n");
  if (fatal) core::signals::LogFatalln(60s, true, "Slow log variables not properly configured");
  waitForever();
}
