#pragma once
// The one way this process ends on purpose.
//
// Exit ends the process with a status without running exit handlers, static
// destructors or any other thread's clean-up: other tasks may still be
// running, and tearing down shared state under them is worse than not
// tearing it down at all. Callers write their final log line first; log lines
// go out with write(2) and are never buffered, so nothing is lost. Standard
// output and standard error stdio buffers are flushed (usage texts go there),
// but only for as long as a second: a full pipe nobody reads does not keep
// the process from ending.
//
// Tests replace the exit function to observe an exit without dying: a test
// function typically throws, unwinding out of the caller. Safe to call from
// any thread.

namespace bw::log {

using ExitFunction = void (*)(int status);

// Ends the process with the status through the installed exit function. If
// that function returns, the process ends with _exit(status) anyway.
[[noreturn]] void Exit(int status);

// Exit without the flush: for exits a watchdog forces, which must come on
// time whatever holds standard output.
[[noreturn]] void ExitNow(int status);

// Installs f as the exit function and returns the one it replaces; nullptr
// restores the default (flush stdio, waiting a second at most, then _exit).
ExitFunction SetExitFunction(ExitFunction f);

}  // namespace bw::log
