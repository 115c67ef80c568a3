#pragma once
// A host-name resolver that never makes its caller wait.
//
// Resolve answers from a cache only. A name not seen yet is handed to a
// background worker (through a queue of 256 names) and reported pending; the
// worker looks names up one after the other and stores the address, or the
// failure, in the cache. The whole cache is forgotten every 30 minutes, so
// addresses and failures are looked up again from time to time.
//
//   auto [status, addr] = common::ResolveStr(host);
//   if (status == common::ResolverOK) use(addr);
//   else if (status == common::ResolverPending) tryAgainLater();
//
// Names are trimmed of surrounding white space and lower-cased, so
// " DbHost01 " and "dbhost01" share one entry. All operations may be called
// from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "chan/queue.h"
#include "chan/task.h"
#include "clock/clock.h"
#include "xnet/addr.h"

namespace bw::common {

enum ResolverStatus : std::uint8_t {
  ResolverOK = 0,       // an address is known
  ResolverPending = 1,  // the lookup is queued, or could not be queued yet
  ResolverFailed = 2,   // empty name, or the lookup failed
};

struct Resolved {
  ResolverStatus status = ResolverFailed;
  std::optional<xnet::IP> ip;  // set exactly when status is ResolverOK
};

struct ResolvedStr {
  ResolverStatus status = ResolverFailed;
  // The address in its standard text form (dotted decimal, compressed IPv6);
  // empty when there is none.
  std::string addr;
};

// The platform's resolver for any address family: the first IPv4 address
// among the results, else the first result; an IPv4 address in its 16-byte
// form comes back as 4 bytes. None when the lookup fails.
std::optional<xnet::IP> SystemLookup(const std::string& name);

class Resolver {
 public:
  using Lookup = std::function<std::optional<xnet::IP>(const std::string& name)>;

  struct Options {
    Lookup lookup;                       // empty: SystemLookup
    const clock::Clock* clock = nullptr;  // the flush timer's clock; null: clock::Real()
    std::size_t queue_capacity = 256;
    std::chrono::nanoseconds flush_interval = std::chrono::minutes(30);
    // Called by the worker after it stored a lookup's result (for tests).
    std::function<void(const std::string& name)> on_stored;
  };

  // Makes the empty cache and starts the flush timer and the worker.
  Resolver();
  explicit Resolver(Options options);
  // Stops the timer and the worker (waiting for a lookup in progress).
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Never waits for a lookup: one cache access under the lock and, for a new
  // name, one offer to the queue without waiting. A full queue leaves the
  // name unknown, so a later call offers it again.
  Resolved Resolve(std::string_view name);
  ResolvedStr ResolveStr(std::string_view name);

 private:
  // What the cache knows of a name.
  struct entry {
    bool pending = false;
    std::optional<xnet::IP> ip;  // none and not pending: the lookup failed
  };

  void asyncResolver(const chan::Signal& stop);
  void flushResolver();

  Options options_;
  std::mutex resolverLock_;
  std::map<std::string, entry> resolverCache_;  // guarded by resolverLock_
  chan::Queue<std::string> resolverQueue_;
  chan::Task flusher_;
  chan::Task worker_;
};

// The process-wide resolver (system lookups, real clock), started on first
// use and kept until the process ends.
Resolved Resolve(std::string_view name);
ResolvedStr ResolveStr(std::string_view name);

}  // namespace bw::common
