#pragma once
// Sampling of the waits in the agent's own primitives (queues, signals,
// Select and the sleeps that end on a stop) and of contention on their
// locks, for the "block" and "mutex" run-time profiles.
//
// Both are off unless a profile asks for them; off, a wait or a contended
// lock costs one relaxed atomic load more, an uncontended lock nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace bw::chan::waits {

// Waits of rate nanoseconds or longer are always recorded, shorter ones
// with probability duration/rate; 0 turns recording off and forgets what
// was recorded. Any thread.
void SetBlockRate(int64_t nanos);
// One contended lock in fraction is recorded; 0 turns recording off and
// forgets what was recorded. Any thread.
void SetMutexFraction(int fraction);

// The waits or contentions recorded since recording was turned on, one per
// distinct stack (return addresses, innermost first, starting in the
// primitive that waited); count and nanos are scaled up for the sampling.
struct Record {
  std::vector<uintptr_t> stack;
  int64_t count = 0;
  int64_t nanos = 0;
};
std::vector<Record> BlockRecords();
std::vector<Record> MutexRecords();

namespace detail {

extern std::atomic<int64_t> block_rate;
extern std::atomic<int> mutex_fraction;

int64_t SteadyNanos();
void EndBlock(int64_t startNanos);
std::unique_lock<std::mutex> LockContended(std::mutex& mu);

}  // namespace detail

// Times one wait from construction to destruction when block recording is
// on at the start.
class BlockTimer {
 public:
  BlockTimer() : start_(detail::block_rate.load(std::memory_order_relaxed) == 0 ? 0 : detail::SteadyNanos()) {}
  ~BlockTimer() {
    if (start_ != 0) detail::EndBlock(start_);
  }
  BlockTimer(const BlockTimer&) = delete;
  BlockTimer& operator=(const BlockTimer&) = delete;

 private:
  int64_t start_;
};

// Locks mu; a lock found held is timed and sampled when mutex recording is on.
inline std::unique_lock<std::mutex> Lock(std::mutex& mu) {
  if (mu.try_lock()) return std::unique_lock<std::mutex>(mu, std::adopt_lock);
  return detail::LockContended(mu);
}

}  // namespace bw::chan::waits
