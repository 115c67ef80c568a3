#pragma once
// The query sampling task of the slow-log path: hands every new digest to
// the digest queue and turns the executions the sample filter chain chooses
// into query samples, their text cut to the configured length, offered to
// the sample queue without waiting.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "api-client/records.h"
#include "chan/queue.h"
#include "chan/signal.h"
#include "clock/clock.h"
#include "dbagent/query_log.h"
#include "dbagent/sample_metrics.h"
#include "errors/errors.h"
#include "queries/digest_queue.h"
#include "queryagent/filter/filter.h"

namespace bw::dbagent {

// What happened to one event, for an optional outcome queue.
enum class SampleDigestState : uint8_t {
  SampleSent = 0,
  SampleQueueFull = 1,
  SampleAudit = 2,
  SampleImportant = 3,
  SampleRateLimited = 4,
  SampleDropped = 5,
  DigestQueued = 6,
  DigestQueueFull = 7,
};

// The most events the task takes from its queue at once, when it has
// fallen behind.
inline constexpr size_t kEventBatch = 64;

// Bounds of the new digests the digest queue refused and the task keeps to
// offer again: at most this many, with at most this many bytes of digest
// (and, with a query log, text). Beyond them a refused digest is lost as
// before, until its query is seen again.
inline constexpr size_t kMaxKeptDigests = 10000;
inline constexpr size_t kMaxKeptDigestBytes = size_t{4} << 20;

using SampleQueue = chan::Queue<std::shared_ptr<api_client::QuerySample>>;
using OutcomeQueue = chan::Queue<SampleDigestState>;

struct SampleSettings {
  uint64_t hostID = 0;
  bool dryRun = false;
  int64_t maxSampleLength = 4096;
  int64_t maxImportantSampleLength = 16384;
  double sampleMinFamilyTime = 1.0;
  double sampleInterval = 360;
  int64_t maxSampleSlots = 7500;
  int64_t sampleRateLimit = 120;
};

// The task's chain: eligible, long-running, probability, query error, limit,
// drop-unsampled. Fails only for sketch capacities the options check refuses.
Result<queryagent::filter::FilterChain> NewSampleChain(const SampleSettings& s);

class SampleStats {
 public:
  // digests, samples, outcomes and queryLog may be null. clk gives the "now"
  // of the chain and must outlive the task.
  SampleStats(SampleSettings settings, queryagent::filter::FilterChain chain, queries::DigestQueue* digests,
              SampleQueue* samples, OutcomeQueue* outcomes, std::unique_ptr<QueryLog> queryLog,
              const clock::Clock& clk);

  // Handles one event.
  void Handle(const proto::query::QueryEvent& e);
  // Handles the events in order, as Handle one after another would; their
  // digests go to the digest queue together, before the first is sampled.
  void HandleBatch(std::span<const proto::query::QueryEvent* const> events);
  // Handles every event until the queue is closed and drained, or stop
  // fires; the events waiting are taken up to kEventBatch at a time, and
  // every event taken is handled. Kept digests are offered again after
  // each send of the digest queue, whether events come or not.
  void Run(EventQueue& events, const chan::Signal& stop);
  // After the last event: offers the kept digests again after every tick
  // of the digest queue's sender until all were taken and the queue has
  // sent everything it holds; ends early when stop fires or limit passes
  // (false then, with a warning of what is left). Once stop has fired,
  // what the queue holds does not count as left: stop is the shutdown's,
  // and the queue's last send comes after the shutdown waited for this.
  bool FinishDigests(const chan::Signal& stop, std::chrono::nanoseconds limit);
  // Digests refused and kept to be offered again.
  size_t KeptDigests() const { return kept_.size(); }

 private:
  // A refused digest; the time and text only for the query log.
  struct keptDigest {
    std::string digest;
    std::string text;
    std::chrono::system_clock::time_point ts;
  };
  void keep(const proto::query::QueryEvent& e);
  void forgetKept(uint64_t id);
  void offerKept();
  void logQuery(std::chrono::system_clock::time_point ts, uint64_t id, std::string_view digest,
                std::string_view text);
  void report(SampleDigestState s);
  void reportDigest(const proto::query::QueryEvent& e, queries::QueueStatus s);
  void sampleEvent(const proto::query::QueryEvent& e);

  SampleSettings settings_;
  queryagent::filter::FilterChain chain_;
  queries::DigestQueue* digests_;
  SampleQueue* samples_;
  OutcomeQueue* outcomes_;
  std::unique_ptr<QueryLog> queryLog_;
  const clock::Clock* clock_;
  std::unordered_map<uint64_t, keptDigest> kept_;
  size_t keptBytes_ = 0;
  uint64_t keptSends_ = 0;  // the digest queue's Sends() at the last offer
  uint64_t lostDigests_ = 0;
};

}  // namespace bw::dbagent
