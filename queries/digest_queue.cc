/*
 * Producers call the queueing methods under dictMux_: an identifier already in the LRU set is
 * refreshed and skipped, and a new one is offered to the bounded hand-over queue and remembered
 * only if it was accepted. The sending task waits on closed_ or a tick, drains the queue into its
 * buffer under sendMux_ (keeping held_ in step for Unsent), and sends the buffer's leading batch.
 * Each pass increments sends_ and pokes the watchers that WaitForSend and SendSince rely on. Close
 * ends the loop with one final send of everything held.
 */
#include "queries/digest_queue.h"

#include <algorithm>
#include <utility>

#include "checkin/checkin.h"
#include "log/log.h"

namespace bw::queries {

Result<std::unique_ptr<DigestQueue>> NewDigestQueue(size_t queueSize, int64_t lruSize, int obfuscation,
                                                    api_client::QueriesService& apiClient,
                                                    core::polytick::TickQueue& ticks,
                                                    std::function<void()> quit) {
  // Only the queue size is checked here; lruSize is checked by u64lru::New, and its error is
  // passed through unchanged.
  if (queueSize == 0) return Fail("invalid digest queue size");
  auto dict = proto::utils::u64lru::New(lruSize);
  if (!dict) return Fail(dict.error());
  auto q = std::unique_ptr<DigestQueue>(
      new DigestQueue(queueSize, obfuscation, std::move(*dict), apiClient, std::move(quit)));
  DigestQueue* self = q.get();
  // The task keeps a raw pointer and a reference to ticks; the destructor's CloseAndWait joins it
  // before the object goes away, which is why ticks must outlive the queue.
  q->task_ = chan::Go(std::string(kTaskName), [self, &ticks] { self->sendDigestsToAPI(ticks); });
  return q;
}

DigestQueue::DigestQueue(size_t queueSize, int obfuscation, std::unique_ptr<proto::utils::u64lru::Lru> dict,
                         api_client::QueriesService& api, std::function<void()> quit)
    : apiClient_(api),
      obfuscation_(obfuscation),
      queueSize_(queueSize),
      digestChan_(queueSize),
      dict_(std::move(dict)),
      quitFunc_(std::move(quit)) {}

DigestQueue::~DigestQueue() { CloseAndWait(); }

template <typename MakeQuery>
QueueStatus DigestQueue::queue(uint64_t id, bool emptyDigest, MakeQuery&& make) {
  // Checked before the lock so that skipped inputs cost no locking; queueLocked repeats the check
  // for QueueQueryDigests, which calls it directly.
  if (id == 0 || emptyDigest) return QueueStatus::kSkipped;
  std::lock_guard lock(dictMux_);
  return queueLocked(id, emptyDigest, std::forward<MakeQuery>(make));
}

template <typename MakeQuery>
QueueStatus DigestQueue::queueLocked(uint64_t id, bool emptyDigest, MakeQuery&& make) {
  if (id == 0 || emptyDigest) return QueueStatus::kSkipped;
  // A known identifier becomes the newest, so identifiers met often stay remembered.
  if (dict_->Refresh(id)) return QueueStatus::kSkipped;
  // Offered under the lock so that two callers with one new identifier
  // cannot both queue it.
  if (!digestChan_.TrySend(make())) return QueueStatus::kQueueFull;
  // Pushed only after the send succeeds, so a full or closed queue remembers nothing. A push into
  // a full set evicts the oldest identifier, which is queued again the next time it is met.
  dict_->Push(id);
  return QueueStatus::kQueued;
}

QueueStatus DigestQueue::QueueQueryDigest(api_client::Query query) {
  // The record is moved out only when the lambda runs, which is only for a new identifier.
  return queue(query.Id, query.Digest.empty(), [&query] { return std::move(query); });
}

QueueStatus DigestQueue::QueueQueryDigest(uint64_t id, std::string_view digest) {
  return queue(id, digest.empty(), [id, digest] { return api_client::Query{id, 0, "", std::string(digest)}; });
}

void DigestQueue::QueueQueryDigests(std::span<const DigestRef> refs, std::span<QueueStatus> out) {
  std::lock_guard lock(dictMux_);
  for (size_t i = 0; i < refs.size(); ++i) {
    const DigestRef& r = refs[i];
    out[i] = queueLocked(r.id, r.digest.empty(),
                         [&r] { return api_client::Query{r.id, 0, "", std::string(r.digest)}; });
  }
}

void DigestQueue::Close() {
  digestChan_.Close();
  closed_.Fire();
}

bool DigestQueue::WaitEnded(std::chrono::nanoseconds timeout) const { return ended_.WaitFor(timeout); }

void DigestQueue::CloseAndWait() {
  Close();
  if (task_.Joinable()) task_.Join();
}

std::string DigestQueue::String() const {
  std::lock_guard lock(dictMux_);
  return "queue[" + std::to_string(queueSize_) + "]:" + std::to_string(digestChan_.Size()) + " lru[" +
         std::to_string(dict_->Cap()) + "]:{" + dict_->String() + "}";
}

size_t DigestQueue::Unsent() const {
  std::lock_guard lock(sendMux_);
  // drain moves records while holding this lock, so a record is counted either in the queue or in
  // held_, never in neither.
  return digestChan_.Size() + held_;
}

bool DigestQueue::WaitForSend(uint64_t seen, const chan::Signal& stop, std::chrono::nanoseconds timeout) const {
  const SendSince since = SentSince(seen);
  (void)chan::SelectFor({&stop, &since}, timeout);
  return Sends() != seen;
}

void DigestQueue::SendSince::AddWatcher(chan::Notifier* n) const {
  std::lock_guard lock(q_.sendMux_);
  q_.sendWatchers_.Add(n);
}

void DigestQueue::SendSince::RemoveWatcher(chan::Notifier* n) const {
  std::lock_guard lock(q_.sendMux_);
  q_.sendWatchers_.Remove(n);
}

void DigestQueue::sent() {
  std::lock_guard lock(sendMux_);
  // The increment happens under the lock AddWatcher takes, so a new watcher either sees the new
  // count or is poked.
  sends_.fetch_add(1, std::memory_order_acq_rel);
  sendWatchers_.PokeAll();
}

void DigestQueue::forget(const std::vector<api_client::Query>& queries) {
  std::lock_guard lock(dictMux_);
  for (const auto& q : queries) dict_->Evict(q.Id);
}

bool DigestQueue::flushQueries(const std::vector<api_client::Query>& queries) {
  if (queries.empty()) return true;
  if (log::GetLevel() >= log::LogLevel::kDebug) {
    for (const auto& q : queries) log::Debugf("-> QueryAPI: %016x", q.Id);
  }
  auto reply = apiClient_.BulkCreate(queries);
  if (!reply) {
    log::Warnf("error sending %d digests to the API: %v", queries.size(), reply.error());
    return false;
  }
  log::Debugf("Sent %d Digests to the API without error", queries.size());
  return true;
}

void DigestQueue::sendDigestsToAPI(core::polytick::TickQueue& ticks) {
  checkin::Update(kTaskName, checkin::kStarted, "");
  std::vector<api_client::Query> buffer;
  buffer.reserve(queueSize_);
  size_t batch = kInitialBatch;
  int fullBatches = 0;

  // Moves waiting records into the buffer; false once the hand-over queue
  // is closed and drained.
  auto drain = [&]() -> bool {
    std::lock_guard lock(sendMux_);
    while (buffer.size() < queueSize_) {
      auto q = digestChan_.TryReceive();
      if (!q) break;
      if (obfuscation_ >= 2) q->Digest.clear();
      buffer.push_back(std::move(*q));
    }
    held_ = buffer.size();
    // Returns false only when the channel is closed and empty and the buffer has room left.
    return buffer.size() >= queueSize_ || !digestChan_.Closed() || digestChan_.Size() > 0;
  };
  auto keep = [&] {
    std::lock_guard lock(sendMux_);
    held_ = buffer.size();
  };

  // Lets go of the ticks once they are needed no more.
  auto quit = [this] {
    // Clearing quitFunc_ before the call makes it run at most once across the tick-end path and
    // the task-end path.
    if (quitFunc_) std::exchange(quitFunc_, nullptr)();
  };
  // Everything held in one send, whose outcome is only logged.
  auto sendAll = [&] {
    drain();
    flushQueries(buffer);
    buffer.clear();
    keep();
  };
  bool ticking = true;
  for (;;) {
    // Index 0 is closed_ and index 1 is the ticks; passing nullptr after the ticks end leaves only
    // closed_ to wait on.
    const size_t which = chan::Select({&closed_, ticking ? &ticks : nullptr});
    // The ticks were ready but held nothing, which means they were closed.
    if (which == 1 && !ticks.TryReceive()) {
      // The ticks ended before the queue was closed: the shutdown stops the
      // ticker first, and the producers hand their last digests over after
      // that (the slow log's held statement, digests kept while the queue
      // was full). What is held goes out now; the last send is Close's.
      sendAll();
      sent();
      ticking = false;
      quit();
      continue;
    }
    if (which == 0 || !drain()) {
      sendAll();  // the final send
      break;
    }
    // An empty pass still counts as a send, so tick waiters return.
    if (buffer.empty()) {
      sent();
      continue;
    }
    const size_t n = std::min(batch, buffer.size());
    std::vector<api_client::Query> head(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (flushQueries(head)) {
      checkin::Update(kTaskName, checkin::kOK, "");
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      // With 200 queued: the first send is 64 (136 left), then 64 (72 left), then 64 with the
      // third full batch and 8 left, which is not above 64, so no doubling happens. Then 8 are
      // sent and the count resets. With 808 left instead, the batch would become 128.
      if (n == batch) {
        if (++fullBatches >= 3 && buffer.size() > batch) {
          batch *= 2;
          fullBatches = 0;
        }
      } else {
        fullBatches = 0;
      }
    } else {
      checkin::Update(kTaskName, checkin::kError, "");
      if (batch > 1) batch /= 2;
      fullBatches = 0;
      // With queueSize 2000, more than 1000 buffered at a failure drops everything.
      if (buffer.size() > queueSize_ / 2) {
        // The API is not keeping up: drop what is buffered and forget it, so
        // each digest is queued again the next time a caller meets it.
        forget(buffer);
        buffer.clear();
      }
    }
    keep();
    sent();
  }
  // This last increment wakes waiters when the task ends.
  sent();
  quit();
  checkin::Update(kTaskName, checkin::kExited, "");
  ended_.Fire();
}

}  // namespace bw::queries
