#include "chan/waits.h"

#include <execinfo.h>

#include <map>
#include <random>

namespace bw::chan::waits {
namespace detail {

std::atomic<int64_t> block_rate{0};
std::atomic<int> mutex_fraction{0};

}  // namespace detail

namespace {

constexpr int kMaxFrames = 32;
// The recording function's own frame; the frame of EndBlock or LockContended
// stays (a tail call may have left it out).
constexpr int kOwnFrames = 1;
// Distinct stacks kept per kind; later new ones are dropped.
constexpr std::size_t kMaxStacks = 4096;

struct Totals {
  int64_t count = 0;
  int64_t nanos = 0;
};

// The recording lock is a plain std::mutex, never timed itself.
struct Table {
  std::mutex mu;
  std::map<std::vector<uintptr_t>, Totals> stacks;  // guarded by mu
};
Table& blockTable() {
  static auto* t = new Table();  // never freed: waits may end during exit
  return *t;
}
Table& mutexTable() {
  static auto* t = new Table();
  return *t;
}

double uniform() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_real_distribution<double>(0, 1)(rng);
}

[[gnu::noinline]] void record(Table& t, int64_t count, int64_t nanos) {
  void* frames[kMaxFrames + kOwnFrames];
  const int n = ::backtrace(frames, kMaxFrames + kOwnFrames);
  std::vector<uintptr_t> stack;
  for (int i = kOwnFrames; i < n; ++i) stack.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  std::lock_guard lock(t.mu);
  auto it = t.stacks.find(stack);
  if (it == t.stacks.end()) {
    if (t.stacks.size() >= kMaxStacks) return;
    it = t.stacks.emplace(std::move(stack), Totals{}).first;
  }
  it->second.count += count;
  it->second.nanos += nanos;
}

std::vector<Record> records(Table& t) {
  std::lock_guard lock(t.mu);
  std::vector<Record> out;
  for (const auto& [stack, totals] : t.stacks) out.push_back({stack, totals.count, totals.nanos});
  return out;
}

void forget(Table& t) {
  std::lock_guard lock(t.mu);
  t.stacks.clear();
}

}  // namespace

void SetBlockRate(int64_t nanos) {
  detail::block_rate.store(nanos < 0 ? 0 : nanos, std::memory_order_relaxed);
  if (nanos <= 0) forget(blockTable());
}

void SetMutexFraction(int fraction) {
  detail::mutex_fraction.store(fraction < 0 ? 0 : fraction, std::memory_order_relaxed);
  if (fraction <= 0) forget(mutexTable());
}

std::vector<Record> BlockRecords() { return records(blockTable()); }
std::vector<Record> MutexRecords() { return records(mutexTable()); }

namespace detail {

int64_t SteadyNanos() {
  // Never 0, which means "not timed".
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() |
         1;
}

[[gnu::noinline]] void EndBlock(int64_t startNanos) {
  const int64_t rate = block_rate.load(std::memory_order_relaxed);
  if (rate == 0) return;
  const int64_t d = SteadyNanos() - startNanos;
  if (d <= 0) return;
  if (d >= rate) {
    record(blockTable(), 1, d);
  } else if (uniform() * static_cast<double>(rate) < static_cast<double>(d)) {
    // A short wait stands for rate/d of its kind.
    record(blockTable(), rate / d, rate);
  }
}

[[gnu::noinline]] std::unique_lock<std::mutex> LockContended(std::mutex& mu) {
  const int fraction = mutex_fraction.load(std::memory_order_relaxed);
  if (fraction == 0 || uniform() * fraction >= 1.0) return std::unique_lock<std::mutex>(mu);
  const int64_t start = SteadyNanos();
  std::unique_lock<std::mutex> lock(mu);
  record(mutexTable(), fraction, (SteadyNanos() - start) * fraction);
  return lock;
}

}  // namespace detail
}  // namespace bw::chan::waits
