#include "bw-mysql-metrics/perfschema/id_provider.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "action/action.h"
#include "bw-mysql-metrics/perfschema/digest_lock.h"
#include "chan/queue.h"
#include "chan/select.h"
#include "chan/task.h"
#include "core/digest/mysql/mysql.h"
#include "core/ident/ident.h"
#include "core/uptime/uptime.h"
#include "log/log.h"

namespace bw::bw_mysql_metrics::perfschema {

namespace {

struct idData {
  std::string verb;
  uint64_t id = 0;  // 0: the lookup failed
  uint32_t lastseen = 0;
};

struct idNode {
  idData data;
  chan::Signal ready;
};

struct idRequest {
  std::string mysqlID;
  std::shared_ptr<idNode> node;
};

// A new digest the digest queue refused, kept to be offered again.
struct unsentDigest {
  uint64_t id = 0;
  std::string digest;
};

// A digest that identifies a statement: its identifier and verb, or none
// when the agent's digest of the text is empty (that never changes).
struct identity {
  bool empty = false;
  uint64_t id = 0;
  std::string verb;
  std::string digest;
};

identity identify(std::string text) {
  auto d = core::digest::mysql::Digest(std::move(text));
  identity out;
  if (d.Digest.empty()) {
    out.empty = true;
    return out;
  }
  out.id = core::ident::IDFromBytes(d.Digest);
  out.verb = std::move(d.Verb);
  out.digest = std::move(d.Digest);
  return out;
}

class queryIDProvider final : public QueryIDProvider {
 public:
  queryIDProvider(std::shared_ptr<sqldb::DB> db, DigestSink sink, ProviderEnv env)
      : db_(std::move(db)),
        warmupSQL_(env.commentTag + kWarmupSQL),
        textSQL_(env.commentTag + kDigestTextSQL),
        sink_(std::move(sink)),
        clock_(*env.clock),
        uptime_(std::move(env.uptime)),
        stop_(env.stop != nullptr ? *env.stop : never_) {
    if (!uptime_) uptime_ = [] { return core::uptime::Get(); };
  }
  ~queryIDProvider() override { Close(); }

  void start() {
    worker_ = chan::Go("IdProvider", [this](const chan::Signal&) { run(); });
  }

  void Close() override {
    quit_.Fire();
    if (worker_.Joinable()) worker_.Join();
  }

  std::pair<uint64_t, std::string> ID(const std::string& digest, const chan::Signal* stop) override {
    std::shared_ptr<idNode> node;
    bool mine = false;
    {
      std::unique_lock g(mu_);
      if (auto it = idReadyMap_.find(digest); it != idReadyMap_.end()) {
        if (it->second.id != 0) it->second.lastseen = uptime_();
        std::pair<uint64_t, std::string> found{it->second.id, it->second.verb};
        if (unsent_.empty()) return found;
        auto u = unsent_.find(digest);
        if (u == unsent_.end()) return found;
        unsentDigest again = u->second;
        g.unlock();
        offerAgain(digest, again);
        return found;
      }
      if (auto f = idFailedMap_.find(digest); f != idFailedMap_.end() && f->second > kPermanentFailures) {
        return {0, ""};
      }
      // A stopped caller asks the worker for nothing it would not wait for.
      if (stop != nullptr && stop->Fired()) return {0, ""};
      auto& pending = idPendingMap_[digest];
      if (!pending) {
        pending = std::make_shared<idNode>();
        mine = true;
      }
      node = pending;
    }
    if (mine && !requestCh_.Send(idRequest{digest, node})) return {0, ""};
    if (stop != nullptr) {
      chan::Select({&node->ready, &quit_, stop});
    } else {
      chan::Select({&node->ready, &quit_});
    }
    if (!node->ready.Fired()) return {0, ""};
    return {node->data.id, node->data.verb};
  }

  // Pre-loads every DIGEST the summary holds; the caller waits for it.
  void warmUp() {
    inWarmup_ = true;
    size_t rows = 0, valid = 0, nodes = 0;
    std::optional<Error> firstErr;
    {
      std::lock_guard digestLock(digestMux());
      auto all = db_->Query(stop_, warmupSQL_);
      if (!all) {
        firstErr = all.error();
      } else {
        const uint32_t lastseen = uptime_();
        while (all->Next()) {
          ++rows;
          if (all->ColumnCount() != 2) {
            if (!firstErr) firstErr = Error("sql: expected 2 columns, got " + std::to_string(all->ColumnCount()));
            continue;
          }
          const std::optional<std::string_view> digestCell = all->Cell(0), text = all->Cell(1);
          if (!digestCell || !text || text->empty() || !validDigestLength(*digestCell)) continue;
          const std::string digest(*digestCell);
          std::unique_lock g(mu_);
          ++valid;
          if (idReadyMap_.count(digest) || idPendingMap_.count(digest)) continue;
          identity who = identify(std::string(*text));
          ++nodes;
          if (who.empty || who.id == 0) {
            idFailedMap_[digest] = kPermanentFailures + 1;
            continue;
          }
          idReadyMap_[digest] = idData{who.verb, who.id, lastseen};
          g.unlock();
          notify(digest, who.id, who.digest);
        }
      }
    }
    if (firstErr) {
      log::Warnf(kWarmupFailed, rows, valid, nodes, *firstErr);
    } else {
      log::Printf(kWarmupDone, rows, valid, nodes, maxWarmupSleeps_, unsentDigests_);
    }
    inWarmup_ = false;
  }

 private:
  void run() {
    auto next = clock_.Now() + kSweepInterval;
    for (;;) {
      auto which = chan::SelectUntil({&quit_, &stop_, &requestCh_}, next, clock_);
      if (!which) {
        sweep();
        next += kSweepInterval;
        continue;
      }
      if (*which != 2) break;
      auto req = requestCh_.TryReceive();
      if (!req) break;
      getID(*req);
      if (stop_.Fired()) break;
    }
    // Nobody will resolve what is still pending.
    requestCh_.Close();
    std::lock_guard g(mu_);
    for (auto& [digest, node] : idPendingMap_) node->ready.Fire();
    idPendingMap_.clear();
  }

  // The text of one DIGEST (nullopt for NULL; kNoRows when absent).
  Result<std::optional<std::string>> digestText(const std::string& digest) {
    action::Timer t = action::Start(kFetchTextTimer, kFetchTextExpected, std::chrono::nanoseconds(0));
    std::optional<std::string> text;
    auto s = db_->QueryRow(stop_, textSQL_, digest).Scan(text);
    t.Done();
    if (!s) return Fail(s.error());
    return text;
  }

  void getID(idRequest& req) {
    auto text = runWithDigestLocked([&] { return digestText(req.mysqlID); });
    idNode& node = *req.node;
    node.data.id = 0;
    bool permanent = false;
    std::optional<unsentDigest> toNotify;
    if (text && *text && !(*text)->empty()) {
      identity who = identify(std::move(**text));
      if (who.empty) {
        permanent = true;
      } else if (who.id != 0) {
        node.data.id = who.id;
        node.data.verb = std::move(who.verb);
        toNotify.emplace(unsentDigest{who.id, std::move(who.digest)});
      }
    }
    {
      std::lock_guard g(mu_);
      node.data.lastseen = uptime_();
      idPendingMap_.erase(req.mysqlID);
      if (permanent) {
        idFailedMap_[req.mysqlID] = kPermanentFailures + 1;
      } else {
        idReadyMap_[req.mysqlID] = node.data;
        if (node.data.id != 0) idFailedMap_.erase(req.mysqlID);
      }
      node.ready.Fire();
    }
    if (toNotify) notify(req.mysqlID, toNotify->id, toNotify->digest);
  }

  void sweep() {
    const uint32_t now = uptime_();
    const uint32_t failedCutoff = now > kFailedRetryAfter ? now - kFailedRetryAfter : 0;
    size_t goodDiscarded = 0, failedDiscarded = 0, good = 0, failed = 0, newPerma = 0, perma = 0;
    size_t before = 0, after = 0;
    {
      std::lock_guard g(mu_);
      before = idReadyMap_.size();
      const uint32_t staleCutoff = now > kStaleAfter && before >= kStaleMinEntries ? now - kStaleAfter : 0;
      for (auto it = idReadyMap_.begin(); it != idReadyMap_.end();) {
        const idData& d = it->second;
        if (d.id == 0) {
          ++failed;
          if (d.lastseen < failedCutoff) {
            uint8_t& count = idFailedMap_[it->first];
            if (count <= kPermanentFailures) ++count;
            if (count > kPermanentFailures) ++newPerma;
            ++failedDiscarded;
            it = idReadyMap_.erase(it);
            continue;
          }
        } else {
          ++good;
          if (d.lastseen < staleCutoff) {
            ++goodDiscarded;
            unsent_.erase(it->first);  // offered anew if it is ever identified again
            it = idReadyMap_.erase(it);
            continue;
          }
        }
        ++it;
      }
      after = idReadyMap_.size();
      for (const auto& [digest, count] : idFailedMap_) perma += count > kPermanentFailures;
    }
    if (after == before) return;
    std::string suffix;
    if (perma > 0 || newPerma > 0) suffix = log::Sprintf("; %d perma-errors [%d new]", perma, newPerma);
    log::Printf("IDProvider discarded %d+%d=%d items [%d+%d=%d -> %d+%d=%d]%s", goodDiscarded, failedDiscarded,
                before - after, good, failed, before, good - goodDiscarded, failed - failedDiscarded, after, suffix);
  }

  // Hands a new digest to the queue; during the warm-up a full queue is
  // waited for a little, as the warm-up may offer thousands at once. A digest
  // the queue still refuses is kept and offered again, without waiting, on
  // every later lookup of its DIGEST until the queue takes or skips it:
  // otherwise its metrics would reach the aggregator while the API never
  // learns its text.
  void notify(const std::string& mysqlID, uint64_t id, const std::string& digest) {
    queries::QueueStatus st = sink_(id, digest);
    while (inWarmup_ && maxWarmupSleeps_ > 0 && st == queries::QueueStatus::kQueueFull) {
      if (!clock_.SleepFor(kWarmupSleep, &stop_)) break;
      --maxWarmupSleeps_;
      st = sink_(id, digest);
    }
    std::lock_guard g(mu_);
    if (st != queries::QueueStatus::kQueueFull) {
      unsent_.erase(mysqlID);
      return;
    }
    ++unsentDigests_;
    unsent_[mysqlID] = unsentDigest{id, digest};
  }

  // One more offer of a refused digest, from a lookup's task.
  void offerAgain(const std::string& mysqlID, const unsentDigest& u) {
    if (sink_(u.id, u.digest) == queries::QueueStatus::kQueueFull) return;
    std::lock_guard g(mu_);
    auto it = unsent_.find(mysqlID);
    if (it != unsent_.end() && it->second.id == u.id) unsent_.erase(it);
  }

  const std::shared_ptr<sqldb::DB> db_;
  const std::string warmupSQL_;
  const std::string textSQL_;
  const DigestSink sink_;
  const clock::Clock& clock_;
  std::function<uint32_t()> uptime_;
  const chan::Signal never_;  // the stop when none was given
  const chan::Signal& stop_;

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<idNode>> idPendingMap_;  // guarded by mu_
  std::unordered_map<std::string, idData> idReadyMap_;                     // guarded by mu_
  std::unordered_map<std::string, uint8_t> idFailedMap_;                   // guarded by mu_
  // DIGEST -> a digest the queue refused; only DIGESTs of idReadyMap_.
  std::unordered_map<std::string, unsentDigest> unsent_;                   // guarded by mu_

  chan::Queue<idRequest> requestCh_{kRequestCapacity};
  chan::Signal quit_;
  chan::Task worker_;

  // The warm-up's counters: the constructing task during the warm-up, the
  // worker afterwards (inWarmup_ is cleared only once the warm-up is over).
  std::atomic<bool> inWarmup_{false};
  int maxWarmupSleeps_ = kMaxWarmupSleeps;
  size_t unsentDigests_ = 0;
};

}  // namespace

std::shared_ptr<QueryIDProvider> NewQueryIDProvider(std::shared_ptr<sqldb::DB> db, DigestSink sink,
                                                    ProviderEnv env) {
  auto p = std::make_shared<queryIDProvider>(std::move(db), std::move(sink), std::move(env));
  p->start();
  p->warmUp();
  return p;
}

}  // namespace bw::bw_mysql_metrics::perfschema
