#pragma once
// The digest lock: one process-wide lock that serialises every statement
// the agent runs against performance_schema's statement tables (the digest
// poll, the history read and text fetches, the identity provider's text
// lookups and warm-up), so that at most one of them runs at a time.
//
// Threads: any task.

#include <mutex>
#include <utility>

namespace bw::bw_mysql_metrics::perfschema {

// The lock itself.
std::mutex& digestMux();

// Runs f holding the lock, released when f returns or throws.
template <typename F>
auto runWithDigestLocked(F&& f) {
  std::lock_guard g(digestMux());
  return std::forward<F>(f)();
}

}  // namespace bw::bw_mysql_metrics::perfschema
