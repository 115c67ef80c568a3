/*
 * Keeps the time of the last checkpoint under a mutex and compares it with the clock on each
 * query; the free functions share one lazily built process-wide Checkpoint on steady_clock.
 */
#include "dbstatus/dbstatus.h"

namespace bw::dbstatus {

Checkpoint::Checkpoint(Now now) : now_(std::move(now)) {}

std::chrono::steady_clock::time_point Checkpoint::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

void Checkpoint::Set() {
  // The clock is read before the lock is taken, so an injected clock never runs while the mutex is
  // held.
  const auto t = now();
  std::lock_guard lock(mu_);
  last_ = t;
}

bool Checkpoint::IsAlive() const {
  const auto t = now();
  std::lock_guard lock(mu_);
  return last_.has_value() && t - *last_ < kAliveWindow;
}

namespace {

Checkpoint& processCheckpoint() {
  static Checkpoint checkpoint;
  return checkpoint;
}

}  // namespace

void SetCheckPoint() { processCheckpoint().Set(); }
bool IsAlive() { return processCheckpoint().IsAlive(); }

}  // namespace bw::dbstatus
