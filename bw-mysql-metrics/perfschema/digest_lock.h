#pragma once
// The digest lock: one process-wide lock that serialises every statement
// the agent runs against performance_schema's statement tables (the digest
// poll, the history read and text fetches, the identity provider's text
// lookups and warm-up), so that at most one of them runs at a time.
//
// Threads: any task.

#include <functional>
#include <mutex>
#include <utility>

namespace bw::perfschema {

// The lock itself.
std::mutex& digestMux();

// Takes the lock and returns the function that releases it; only its first
// call releases, later calls do nothing.
std::function<void()> lockDigest();

// Runs f holding the lock, released when f returns or throws.
template <typename F>
auto runWithDigestLocked(F&& f) {
  std::lock_guard g(digestMux());
  return std::forward<F>(f)();
}

}  // namespace bw::perfschema
