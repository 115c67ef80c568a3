#include "log/exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace bw::log {
namespace {

std::atomic<ExitFunction> exitFunction{nullptr};

[[noreturn]] void defaultExit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

void Exit(int status) {
  if (ExitFunction f = exitFunction.load(std::memory_order_acquire)) f(status);
  defaultExit(status);
}

ExitFunction SetExitFunction(ExitFunction f) { return exitFunction.exchange(f, std::memory_order_acq_rel); }

}  // namespace bw::log
