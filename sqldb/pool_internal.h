#pragma once
// The shared state of one pool: its idle connections and counts. Held by the
// DB and by every lease, so a lease may outlive its DB.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "chan/signal.h"
#include "errors/errors.h"
#include "sqldb/config.h"
#include "sqldb/session.h"

namespace bw::sqldb::internal {

struct PoolState {
  PoolState(Config c, Dialer d) : cfg(std::move(c)), dial(std::move(d)) {}

  // An idle connection that is still alive, or a new one while fewer than
  // max_open are open; otherwise waits for one to come back. Ends with
  // kCanceled when stop fires, kClosed when the pool is closed.
  Result<std::unique_ptr<Session>> Acquire(const chan::Signal& stop);
  // Gives a connection back: pooled while healthy and fewer than max_idle
  // wait, else closed.
  void Release(std::unique_ptr<Session> c);
  // Closes the idle connections; later Acquires fail with kClosed.
  void Close();
  void SetMaxOpen(int n);
  void SetMaxIdle(int n);

  const Config cfg;
  const Dialer dial;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Session>> idle;  // guarded by mu
  int open = 0;                             // guarded by mu; idle and in use
  int max_open = 0;                         // guarded by mu; 0: no limit
  int max_idle = 2;                         // guarded by mu
  bool closed = false;                      // guarded by mu
};

}  // namespace bw::sqldb::internal
