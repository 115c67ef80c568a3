#pragma once
// Digest identity: maps a performance_schema DIGEST (the server's hash of
// its own normalised text) to the agent's query identifier and verb. For a
// new DIGEST the provider fetches the server's DIGEST_TEXT once, digests it
// again with the agent's SQL digest, caches the answer and hands the new
// digest to the digest queue, so that the API learns its text.
//
// One provider per process, shared by the digest-metrics and the samples
// tasks. Answers are cached: a good entry lives while it is asked for (aged
// out after 4200 s without a lookup only once the cache holds 20000
// entries); a failed lookup is retried at most once per sweep (every 15
// minutes, at least 600 s after the failure) and given up after four. A new
// digest the digest queue refuses (full; during the warm-up after its
// bounded waits) is kept and offered again, without waiting, on every later
// lookup of its DIGEST until the queue takes it or already knows it.
//
// Threads: ID and Close from any task. One worker task fetches texts, one at
// a time; callers asking for the same new DIGEST share one fetch.
//
// Stops: a caller's own stop ends its wait for an answer; the provider's
// stop (ProviderEnv::stop, the collectors' shutdown in the program) ends the
// worker's statement and the worker itself, after which every request gets
// (0, "").

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chan/signal.h"
#include "clock/clock.h"
#include "errors/errors.h"
#include "queries/digest_queue.h"
#include "sqldb/db.h"

namespace bw::bw_mysql_metrics::perfschema {

inline constexpr size_t kRequestCapacity = 200;
inline constexpr std::chrono::minutes kSweepInterval{15};
inline constexpr uint32_t kFailedRetryAfter = 600;    // seconds of uptime
inline constexpr uint32_t kStaleAfter = 4200;         // seconds of uptime
inline constexpr size_t kStaleMinEntries = 20000;
inline constexpr uint8_t kPermanentFailures = 3;      // a count above this is final
inline constexpr int kMaxWarmupSleeps = 100;
inline constexpr std::chrono::milliseconds kWarmupSleep{100};

inline constexpr char kWarmupSQL[] =
    "SELECT DIGEST, MAX(DIGEST_TEXT) FROM performance_schema.events_statements_summary_by_digest GROUP BY DIGEST "
    "ORDER BY MAX(LAST_SEEN) DESC";
inline constexpr char kDigestTextSQL[] =
    "SELECT DIGEST_TEXT FROM performance_schema.events_statements_summary_by_digest WHERE DIGEST = ? LIMIT 1";
inline constexpr char kFetchTextTimer[] = "Fetch query text";
inline constexpr std::chrono::seconds kFetchTextExpected{4};

inline constexpr char kWarmupFailed[] = "IdProvider warmup: %d rows fetched, %d valid, %d nodes. Error: %v";
inline constexpr char kWarmupDone[] =
    "IdProvider warmup: %d rows fetched, %d valid, %d nodes, %d unused sleeps, %d unsent digests";

class QueryIDProvider {
 public:
  virtual ~QueryIDProvider() = default;
  // Stops the worker; requests made afterwards get (0, "").
  virtual void Close() = 0;
  // The query identifier and verb of a DIGEST; blocks until it is resolved
  // or stop (the caller's, when not null) fires. (0, "") when the lookup
  // failed or was given up.
  virtual std::pair<uint64_t, std::string> ID(const std::string& digest, const chan::Signal* stop) = 0;
};

// Where newly identified digests go: QueueQueryDigest of the digest queue.
using DigestSink = std::function<queries::QueueStatus(uint64_t id, std::string_view digest)>;

struct ProviderEnv {
  // The comment tag the provider's statements start with.
  std::string commentTag;
  const clock::Clock* clock = &clock::Real();
  // The agent's uptime in seconds (core::uptime::Get when empty).
  std::function<uint32_t()> uptime;
  // Ends the provider's reads, its warm-up's waits and its worker (null:
  // only Close does). It must outlive the provider.
  const chan::Signal* stop = nullptr;
};

// Builds the provider, starts its worker and runs the warm-up (every DIGEST
// the summary holds, most recently seen first) before returning. Never
// fails: a warm-up failure is logged and the provider starts empty. The
// provider reads events_statements_summary_by_digest through db, which it
// holds for its life, under the digest lock and its own stop.
std::shared_ptr<QueryIDProvider> NewQueryIDProvider(std::shared_ptr<sqldb::DB> db, DigestSink sink,
                                                    ProviderEnv env = {});

// A DIGEST as performance_schema writes it: 32 (MySQL 5.x, MariaDB) or 64
// (MySQL 8) characters.
inline bool validDigestLength(std::string_view digest) { return digest.size() == 32 || digest.size() == 64; }

}  // namespace bw::bw_mysql_metrics::perfschema
