#include "log/exit.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace bw::log {
namespace {

std::atomic<ExitFunction> exitFunction{nullptr};

// How long the exit waits for stdio to flush. A stdout pipe that nobody
// reads would otherwise hold the process forever, and the exits that matter
// most (the watchdogs' forced ones) must not wait on anybody.
constexpr auto kFlushWait = std::chrono::seconds(1);

// Flushes standard output and error on a thread of its own and waits for it
// at most kFlushWait; the thread is left behind when the wait runs out (the
// process ends right after).
void flushBounded() {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto d = std::make_shared<Done>();
  try {
    std::thread([d] {
      std::fflush(stdout);
      std::fflush(stderr);
      std::lock_guard<std::mutex> lock(d->mu);
      d->done = true;
      d->cv.notify_all();
    }).detach();
  } catch (...) {
    return;  // no thread to spare: better unflushed than never ending
  }
  std::unique_lock<std::mutex> lock(d->mu);
  d->cv.wait_for(lock, kFlushWait, [&] { return d->done; });
}

[[noreturn]] void defaultExit(int status) {
  flushBounded();
  ::_exit(status);
}

}  // namespace

void Exit(int status) {
  if (ExitFunction f = exitFunction.load(std::memory_order_acquire)) f(status);
  defaultExit(status);
}

void ExitNow(int status) {
  if (ExitFunction f = exitFunction.load(std::memory_order_acquire)) f(status);
  ::_exit(status);
}

ExitFunction SetExitFunction(ExitFunction f) { return exitFunction.exchange(f, std::memory_order_acq_rel); }

}  // namespace bw::log
