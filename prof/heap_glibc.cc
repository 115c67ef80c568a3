// The "heap" profile kind beside glibc's allocator: the allocation functions
// are defined here, in the binary, and hand every call to glibc's own
// (__libc_malloc and the rest). While a heap profile runs, allocations are
// sampled at a mean of one per kHeapSampleBytes bytes, each with its stack,
// and sampled blocks are followed until freed; otherwise each call costs one
// relaxed atomic load more. Not built into sanitizer builds, whose runtime
// owns these functions.

#include <execinfo.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "prof/allocator.h"
#include "prof/pprof.h"

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
}

namespace bw::prof {
namespace {

constexpr int64_t kHeapSampleBytes = 4096;
constexpr int kMaxFrames = 32;
// The hook's own frames: the recording function and the allocation function.
constexpr int kOwnFrames = 2;
constexpr size_t kBuckets = 4096;     // distinct stacks
constexpr size_t kLive = 1 << 16;     // sampled blocks not yet freed
constexpr size_t kMaxLive = kLive * 3 / 4;

struct Bucket {
  uint64_t hash;  // 0: empty
  int depth;
  uintptr_t frames[kMaxFrames];
  double allocs, allocBytes, frees, freeBytes;  // scaled up for the sampling
};

struct Live {
  uintptr_t ptr;  // 0: empty
  uint32_t bucket;
  double scale;  // blocks this sample stands for
  size_t size;
};

struct Tables {
  Bucket buckets[kBuckets];
  Live live[kLive];
  size_t liveCount;
};

std::atomic<int> sampling{0};
std::atomic_flag tables_lock = ATOMIC_FLAG_INIT;
Tables* tables = nullptr;  // guarded by tables_lock; mapped while a profile runs

thread_local __attribute__((tls_model("initial-exec"))) int64_t until_sample = 0;
thread_local __attribute__((tls_model("initial-exec"))) bool seeded = false;
thread_local __attribute__((tls_model("initial-exec"))) bool in_hook = false;
thread_local __attribute__((tls_model("initial-exec"))) uint64_t rng_state = 0;

class tablesGuard {
 public:
  tablesGuard() {
    while (tables_lock.test_and_set(std::memory_order_acquire)) sched_yield();
  }
  ~tablesGuard() { tables_lock.clear(std::memory_order_release); }
  tablesGuard(const tablesGuard&) = delete;
  tablesGuard& operator=(const tablesGuard&) = delete;
};

// Bytes until the next sample: exponential with mean kHeapSampleBytes.
int64_t nextGap() {
  if (rng_state == 0) {
    rng_state = reinterpret_cast<uintptr_t>(&rng_state) ^
                static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^ 0x9e3779b97f4a7c15ULL;
  }
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 7;
  rng_state ^= rng_state << 17;
  const double u = (static_cast<double>(rng_state >> 11) + 1.0) / 9007199254740993.0;  // (0, 1]
  return static_cast<int64_t>(-std::log(u) * kHeapSampleBytes) + 1;
}

size_t liveSlot(uintptr_t p) { return (p >> 4) * 0x9e3779b97f4a7c15ULL >> 48; }

[[gnu::noinline]] void noteAlloc(void* p, size_t n) {
  until_sample -= static_cast<int64_t>(n);
  if (until_sample > 0 || in_hook) return;
  in_hook = true;
  const bool first = !seeded;
  seeded = true;
  until_sample = nextGap();
  if (!first) {
    void* frames[kMaxFrames + kOwnFrames];
    const int depth = ::backtrace(frames, kMaxFrames + kOwnFrames);
    uint64_t hash = 14695981039346656037ULL;
    for (int i = kOwnFrames; i < depth; ++i) hash = (hash ^ reinterpret_cast<uintptr_t>(frames[i])) * 1099511628211ULL;
    hash |= 1;
    // A sample of n bytes stands for 1/(1-e^(-n/rate)) blocks of its size.
    const double scale = 1.0 / (1.0 - std::exp(-static_cast<double>(n) / kHeapSampleBytes));
    tablesGuard g;
    if (tables != nullptr && tables->liveCount < kMaxLive) {
      size_t b = hash % kBuckets;
      for (size_t tries = 0; tries < kBuckets; ++tries, b = (b + 1) % kBuckets) {
        Bucket& bk = tables->buckets[b];
        if (bk.hash == hash) break;
        if (bk.hash == 0) {
          bk.hash = hash;
          bk.depth = depth > kOwnFrames ? depth - kOwnFrames : 0;
          for (int i = 0; i < bk.depth; ++i) bk.frames[i] = reinterpret_cast<uintptr_t>(frames[i + kOwnFrames]);
          break;
        }
      }
      Bucket& bk = tables->buckets[b];
      if (bk.hash == hash) {
        bk.allocs += scale;
        bk.allocBytes += scale * static_cast<double>(n);
        size_t s = liveSlot(reinterpret_cast<uintptr_t>(p));
        while (tables->live[s].ptr != 0) s = (s + 1) % kLive;
        tables->live[s] = {reinterpret_cast<uintptr_t>(p), static_cast<uint32_t>(b), scale, n};
        ++tables->liveCount;
      }
    }
  }
  in_hook = false;
}

[[gnu::noinline]] void noteFree(void* p) {
  const auto ptr = reinterpret_cast<uintptr_t>(p);
  tablesGuard g;
  if (tables == nullptr) return;
  size_t s = liveSlot(ptr);
  while (tables->live[s].ptr != ptr) {
    if (tables->live[s].ptr == 0) return;
    s = (s + 1) % kLive;
  }
  Live& l = tables->live[s];
  Bucket& bk = tables->buckets[l.bucket];
  bk.frees += l.scale;
  bk.freeBytes += l.scale * static_cast<double>(l.size);
  --tables->liveCount;
  // Backward-shift deletion keeps every entry reachable from its home slot.
  size_t hole = s;
  for (size_t next = (hole + 1) % kLive; tables->live[next].ptr != 0; next = (next + 1) % kLive) {
    const size_t home = liveSlot(tables->live[next].ptr);
    const bool movable = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
    if (movable) {
      tables->live[hole] = tables->live[next];
      hole = next;
    }
  }
  tables->live[hole].ptr = 0;
}

inline bool sampled() { return sampling.load(std::memory_order_relaxed) != 0; }

inline void* afterAlloc(void* p, size_t n) {
  if (__builtin_expect(sampled(), 0) && p != nullptr) noteAlloc(p, n);
  return p;
}

inline void beforeFree(void* p) {
  if (__builtin_expect(sampled(), 0) && p != nullptr) noteFree(p);
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class heapRecorder final : public Recorder {
 public:
  heapRecorder() {
    // The first backtrace loads the unwinder, which allocates: not inside the hook.
    void* warm[4];
    ::backtrace(warm, 4);
    void* m = ::mmap(nullptr, sizeof(Tables), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    {
      tablesGuard g;
      if (m != MAP_FAILED) tables = static_cast<Tables*>(m);
    }
    sampling.store(1, std::memory_order_relaxed);
  }
  ~heapRecorder() override {
    sampling.store(0, std::memory_order_relaxed);
    Tables* t = nullptr;
    {
      tablesGuard g;
      std::swap(t, tables);
    }
    if (t != nullptr) ::munmap(t, sizeof(Tables));
  }

  Status Start() override { return Ok(); }

  Result<std::string> Finish() override {
    std::vector<Bucket> copy;
    copy.reserve(kBuckets);  // nothing is allocated while the tables are locked
    {
      tablesGuard g;
      if (tables == nullptr) return Fail("no memory for the heap samples");
      for (const Bucket& b : tables->buckets)
        if (b.hash != 0) copy.push_back(b);
    }
    ProfileBuilder pb({{"alloc_objects", "count"}, {"alloc_space", "bytes"}, {"inuse_objects", "count"},
                       {"inuse_space", "bytes"}},
                      {"space", "bytes"}, kHeapSampleBytes);
    for (const Bucket& b : copy) {
      pb.Add(std::span<const uintptr_t>(b.frames, static_cast<size_t>(b.depth)),
             {std::llround(b.allocs), std::llround(b.allocBytes), std::llround(b.allocs - b.frees),
              std::llround(b.allocBytes - b.freeBytes)});
    }
    return pb.Encode(nowNanos());
  }
};

}  // namespace

std::unique_ptr<Recorder> NewHeapRecorder() { return std::make_unique<heapRecorder>(); }

}  // namespace bw::prof

using bw::prof::afterAlloc;
using bw::prof::beforeFree;

extern "C" {

void* malloc(size_t n) { return afterAlloc(__libc_malloc(n), n); }

void free(void* p) {
  beforeFree(p);
  __libc_free(p);
}

void* calloc(size_t n, size_t size) { return afterAlloc(__libc_calloc(n, size), n * size); }

void* realloc(void* p, size_t n) {
  beforeFree(p);
  return afterAlloc(__libc_realloc(p, n), n);
}

void* memalign(size_t align, size_t n) { return afterAlloc(__libc_memalign(align, n), n); }

void* aligned_alloc(size_t align, size_t n) { return afterAlloc(__libc_memalign(align, n), n); }

int posix_memalign(void** out, size_t align, size_t n) {
  if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0 || align == 0) return EINVAL;
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = afterAlloc(p, n);
  return 0;
}

void* valloc(size_t n) { return afterAlloc(__libc_valloc(n), n); }

void* pvalloc(size_t n) { return afterAlloc(__libc_pvalloc(n), n); }

}  // extern "C"
