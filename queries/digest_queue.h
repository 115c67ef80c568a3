#pragma once
// The one queue of new query digests on their way to the API. Whoever first
// meets a query identifier hands its digest in with QueueQueryDigest; the
// queue remembers the identifiers it accepted (a least-recently-used set of
// fixed capacity) and its sending task delivers new ones once a tick, in
// batches that double while the API keeps up and halve when it fails.
//
// Threads: QueueQueryDigest and String from any task at once; Close from
// any task, once (later calls do nothing). The sending task is the queue's
// own; the destructor closes the queue and joins it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/records.h"
#include "api-client/services.h"
#include "chan/queue.h"
#include "chan/select.h"
#include "chan/signal.h"
#include "chan/task.h"
#include "core/polytick/polytick.h"
#include "errors/errors.h"
#include "proto/utils/u64lru.h"

namespace bw::queries {

enum class QueueStatus : uint8_t {
  kQueued = 1,     // accepted
  kSkipped = 2,    // identifier 0, empty digest, or identifier already known
  kQueueFull = 3,  // the hand-over queue was full or closed; nothing remembered
};

// The check-in name of the sending task.
inline constexpr std::string_view kTaskName = "SendDigestsToAPI";
inline constexpr size_t kInitialBatch = 64;

// One execution's identifier and digest, for QueueQueryDigests.
struct DigestRef {
  uint64_t id = 0;
  std::string_view digest;
};

class DigestQueue {
 public:
  ~DigestQueue();
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  // Never blocks. After Close it answers kQueueFull and remembers nothing.
  QueueStatus QueueQueryDigest(api_client::Query query);
  // The same for {id, 0, "", digest}; the record is built only for an
  // identifier not yet known, so a known one costs no copy of the text.
  QueueStatus QueueQueryDigest(uint64_t id, std::string_view digest);
  // QueueQueryDigest(refs[i].id, refs[i].digest) for each i in order, its
  // answer in out[i] (out holds at least refs.size()), under one lock: a
  // task with executions waiting pays for the lock once, not per execution.
  void QueueQueryDigests(std::span<const DigestRef> refs, std::span<QueueStatus> out);

  // Digests accepted and not yet sent: waiting in the hand-over queue or
  // held by the sending task (a batch the API refused and that was dropped
  // counts as done).
  size_t Unsent() const;
  // How many times the sending task has been through its tick (and once
  // more when its ticks end, and when it ends); a caller whose digests were
  // refused offers them again after it changes.
  uint64_t Sends() const { return sends_.load(std::memory_order_acquire); }
  // Waits until Sends() differs from seen, stop fires or timeout passes;
  // true in the first case.
  bool WaitForSend(uint64_t seen, const chan::Signal& stop, std::chrono::nanoseconds timeout) const;
  // Ready once Sends() differs from seen: what WaitForSend waits on, for a
  // Select beside the caller's own queues. Must not outlive the queue.
  class SendSince final : public chan::Selectable {
   public:
    SendSince(const DigestQueue& q, uint64_t seen) : q_(q), seen_(seen) {}
    bool Ready() const override { return q_.Sends() != seen_; }
    void AddWatcher(chan::Notifier* n) const override;
    void RemoveWatcher(chan::Notifier* n) const override;

   private:
    const DigestQueue& q_;
    const uint64_t seen_;
  };
  SendSince SentSince(uint64_t seen) const { return SendSince(*this, seen); }

  // Closes the hand-over queue; the sending task sends what it holds and
  // waits for (up to the send buffer's room) in one request and ends. This
  // is the queue's last send: ticks that end before it send what is held
  // then, and the task waits for Close, so digests handed in after the
  // ticker stopped still go out.
  void Close();
  // Waits until the sending task has ended (after Close: its last send was
  // answered or failed), at most timeout; true when it has. Any thread.
  bool WaitEnded(std::chrono::nanoseconds timeout) const;
  // Close, then wait for the sending task to end.
  void CloseAndWait();

  // "queue[<size>]:<waiting> lru[<capacity>]:{<keys newest first>}".
  std::string String() const;

 private:
  friend Result<std::unique_ptr<DigestQueue>> NewDigestQueue(
      size_t, int64_t, int, api_client::QueriesService&, core::polytick::TickQueue&, std::function<void()>);
  DigestQueue(size_t queueSize, int obfuscation, std::unique_ptr<proto::utils::u64lru::Lru> dict,
              api_client::QueriesService& api, std::function<void()> quit);

  template <typename MakeQuery>
  QueueStatus queue(uint64_t id, bool emptyDigest, MakeQuery&& make);
  // The same with dictMux_ held by the caller.
  template <typename MakeQuery>
  QueueStatus queueLocked(uint64_t id, bool emptyDigest, MakeQuery&& make);
  void sendDigestsToAPI(core::polytick::TickQueue& ticks);
  bool flushQueries(const std::vector<api_client::Query>& queries);
  void forget(const std::vector<api_client::Query>& queries);
  void sent();

  api_client::QueriesService& apiClient_;
  const int obfuscation_;
  const size_t queueSize_;
  chan::Queue<api_client::Query> digestChan_;
  chan::Signal closed_;  // fired by Close: the task sends at once instead of at the next tick
  mutable std::mutex dictMux_;
  std::unique_ptr<proto::utils::u64lru::Lru> dict_;  // guarded by dictMux_
  // The sending task's buffer size, changed only with sendMux_ held along
  // with the moves between the hand-over queue and the buffer, so Unsent
  // never misses a record on its way.
  mutable std::mutex sendMux_;
  size_t held_ = 0;  // guarded by sendMux_
  std::atomic<uint64_t> sends_{0};
  mutable chan::detail::WatcherList sendWatchers_;  // guarded by sendMux_: poked when sends_ changes
  std::function<void()> quitFunc_;  // the sending task's own
  chan::Signal ended_;                // fired when the sending task ends
  chan::Task task_;
};

// Makes the queue (hand-over capacity queueSize, lruSize identifiers
// remembered, obfuscation 2 or more sends no digest text) and starts its
// sending task on ticks, which must outlive the queue. Batches go to the
// API's queries service (one PUT "/queries" each), which must outlive the
// queue too. quit (may be empty) runs once the task needs its ticks no
// more: when they end (so a ticker waiting for its subscribers can finish
// while the task waits for Close), or when the task ends. Fails for a queue
// size of 0 or an lruSize the identifier set cannot hold ("invalid list
// capacity").
Result<std::unique_ptr<DigestQueue>> NewDigestQueue(size_t queueSize, int64_t lruSize, int obfuscation,
                                                    api_client::QueriesService& apiClient,
                                                    core::polytick::TickQueue& ticks,
                                                    std::function<void()> quit);

}  // namespace bw::queries
