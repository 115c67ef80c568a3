/*
 * Runs the sampling task: query events, from Run's queue or from direct Handle calls, have their
 * digests handed in batches to the digest queue, and every event that is not blacklisted then goes
 * through the filter chain and may be offered as a sample without waiting. Digests the queue
 * refuses as full are kept in kept_, bounded by count and bytes. They are offered again once the
 * queue's send counter moves past keptSends_: before the next batch, on Run's select, or in
 * FinishDigests. Outcomes go to the optional outcome queue, and newly queued digests go to the
 * optional query log.
 */
#include "dbagent/sample_stats.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "chan/select.h"
#include "dbagent/query_sample.h"
#include "log/log.h"
#include "queryagent/filter/drop_unsampled.h"
#include "queryagent/filter/eligible.h"
#include "queryagent/filter/limit.h"
#include "queryagent/filter/long_running.h"
#include "queryagent/filter/probability.h"
#include "queryagent/filter/query_error.h"

namespace bw::dbagent {

namespace filter = queryagent::filter;

// The chain checks its filters in this list order. Building the probability or limit filter can
// fail on the settings, and the first such failure is returned.
bw::Result<filter::FilterChain> NewSampleChain(const SampleSettings& s) {
  auto probability = filter::probability::New(s.sampleInterval, s.maxSampleSlots);
  if (!probability) return Fail(probability.error());
  auto limit = filter::limit::New(s.sampleRateLimit);
  if (!limit) return Fail(limit.error());
  return filter::NewFilterChain({std::make_shared<filter::eligible::EligibleFilter>(),
                                 filter::long_running::New(s.sampleMinFamilyTime), *probability,
                                 std::make_shared<filter::query_error::ErrorFilter>(), *limit,
                                 std::make_shared<filter::drop_unsampled::DropUnsampledFilter>()});
}

SampleStats::SampleStats(SampleSettings settings, filter::FilterChain chain, queries::DigestQueue* digests,
                         SampleQueue* samples, OutcomeQueue* outcomes, std::unique_ptr<QueryLog> queryLog,
                         const clock::Clock& clk)
    : settings_(settings),
      chain_(std::move(chain)),
      digests_(digests),
      samples_(samples),
      outcomes_(outcomes),
      queryLog_(std::move(queryLog)),
      clock_(&clk) {}

void SampleStats::report(SampleDigestState s) {
  if (outcomes_) outcomes_->Send(s);
}

void SampleStats::Run(EventQueue& events, const chan::Signal& stop) {
  std::vector<EventPtr> taken;
  std::vector<const proto::query::QueryEvent*> batch;
  taken.reserve(kEventBatch);
  batch.reserve(kEventBatch);
  std::optional<queries::DigestQueue::SendSince> sent;
  for (;;) {
    // Refused digests are offered again after the digest queue's next
    // send, also when no event comes: a log followed as it is written may
    // stay quiet for long.
    sent.reset();
    // The send wait is built only while something is kept and digests really go to the queue.
    // Otherwise sent stays empty and Select gets nullptr in its third slot.
    if (!kept_.empty() && digests_ != nullptr && !settings_.dryRun) sent.emplace(digests_->SentSince(keptSends_));
    // Slot 0 is stop, slot 1 is events and slot 2 is a digest-queue send. After an offer the loop
    // rebuilds the wait from the new keptSends_.
    const size_t which = chan::Select({&stop, &events, sent ? &*sent : nullptr});
    if (which == 0) return;
    if (which == 2) {
      offerKept();
      continue;
    }
    auto e = events.TryReceive();
    // An empty receive after Select picked events is treated as a closed, drained queue.
    if (!e) return;  // closed and drained
    taken.clear();
    taken.push_back(std::move(*e));
    while (taken.size() < kEventBatch) {
      auto more = events.TryReceive();
      if (!more) break;
      taken.push_back(std::move(*more));
    }
    batch.clear();
    for (const auto& p : taken) {
      // Null entries taken from the queue are dropped before handling.
      if (p) batch.push_back(p.get());
    }
    HandleBatch(batch);
  }
}

void SampleStats::Handle(const proto::query::QueryEvent& e) {
  const proto::query::QueryEvent* one = &e;
  HandleBatch({&one, 1});
}

void SampleStats::HandleBatch(std::span<const proto::query::QueryEvent* const> events) {
  const bool toDigests = !settings_.dryRun && digests_ != nullptr;
  std::array<queries::DigestRef, kEventBatch> refs;
  std::array<queries::QueueStatus, kEventBatch> status;
  while (!events.empty()) {
    // refs and status hold kEventBatch entries, so a longer span is cut into parts: for example,
    // 199 events become parts of 64, 64, 64 and 7.
    const auto part = events.first(std::min(events.size(), kEventBatch));
    events = events.subspan(part.size());
    if (toDigests) {
      // The queue's sender has made room since the last offer.
      if (!kept_.empty() && digests_->Sends() != keptSends_) offerKept();
      // A blacklisted event or one without a digest is handed in as
      // identifier 0, which the queue skips without a look.
      for (size_t i = 0; i < part.size(); ++i) {
        const auto& e = *part[i];
        refs[i] = e.IsBlacklisted() || e.Digest().empty() ? queries::DigestRef{}
                                                          : queries::DigestRef{e.QueryID(), e.Digest()};
      }
      digests_->QueueQueryDigests({refs.data(), part.size()}, status);
    }
    for (size_t i = 0; i < part.size(); ++i) {
      const auto& e = *part[i];
      // Blacklisted events produce no outcome and no sample; their status (always a skip, from
      // identifier 0) is ignored.
      if (e.IsBlacklisted()) continue;
      if (toDigests) reportDigest(e, status[i]);
      sampleEvent(e);
    }
  }
}

void SampleStats::reportDigest(const proto::query::QueryEvent& e, queries::QueueStatus s) {
  switch (s) {
    case queries::QueueStatus::kQueued:
      report(SampleDigestState::DigestQueued);
      logQuery(e.Timestamp(), e.QueryID(), e.Digest(), e.Text());
      // A query whose digest now got in, or is already known, needs no kept copy. The emptiness
      // check spares the lookup in the common case.
      if (!kept_.empty()) forgetKept(e.QueryID());
      break;
    case queries::QueueStatus::kSkipped:
      if (!kept_.empty()) forgetKept(e.QueryID());
      break;
    case queries::QueueStatus::kQueueFull:
      report(SampleDigestState::DigestQueueFull);
      keep(e);
      break;
  }
}

void SampleStats::logQuery(std::chrono::system_clock::time_point ts, uint64_t id, std::string_view digest,
                           std::string_view text) {
  if (queryLog_ && !queryLog_->Write(ts, id, digest, text)) log::Debugf("Couldn't log query %v", id);
}

// A refused digest would otherwise wait for its query to be seen again,
// which in a log read once may never happen: the API would have the
// family's metrics and never its text.
void SampleStats::keep(const proto::query::QueryEvent& e) {
  // Each identifier is kept once. Its text is counted only with a query log, because only then is
  // it stored: an 8-byte digest with 20 bytes of text counts 28 bytes.
  if (kept_.contains(e.QueryID())) return;
  const size_t bytes = e.Digest().size() + (queryLog_ ? e.Text().size() : 0);
  if (kept_.size() >= kMaxKeptDigests || keptBytes_ + bytes > kMaxKeptDigestBytes) {
    // lostDigests_ only feeds the warning in FinishDigests.
    ++lostDigests_;
    return;
  }
  keptDigest k{std::string(e.Digest()), queryLog_ ? std::string(e.Text()) : std::string(), e.Timestamp()};
  kept_.emplace(e.QueryID(), std::move(k));
  keptBytes_ += bytes;
}

void SampleStats::forgetKept(uint64_t id) {
  auto it = kept_.find(id);
  if (it == kept_.end()) return;
  // Without a query log the stored text is empty, so this subtracts exactly what keep added.
  keptBytes_ -= it->second.digest.size() + it->second.text.size();
  kept_.erase(it);
}

void SampleStats::offerKept() {
  // The send count is recorded even when nothing is kept, so Run and HandleBatch do not offer
  // again until the next send.
  keptSends_ = digests_->Sends();
  if (kept_.empty()) return;
  std::vector<queries::DigestRef> refs;
  refs.reserve(kept_.size());
  for (const auto& [id, k] : kept_) refs.push_back({id, k.digest});
  std::vector<queries::QueueStatus> status(refs.size());
  digests_->QueueQueryDigests(refs, status);
  for (size_t i = 0; i < refs.size(); ++i) {
    // Digests still refused stay kept for the offer after the next send.
    if (status[i] == queries::QueueStatus::kQueueFull) continue;
    const uint64_t id = refs[i].id;
    if (status[i] == queries::QueueStatus::kQueued) {
      const keptDigest& k = kept_.at(id);
      report(SampleDigestState::DigestQueued);
      logQuery(k.ts, id, k.digest, k.text);
    }
    forgetKept(id);  // refs[i].digest points into it: used no more
  }
}

bool SampleStats::FinishDigests(const chan::Signal& stop, std::chrono::nanoseconds limit) {
  if (settings_.dryRun || digests_ == nullptr) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Sends is read before the offer, so a send made during the offer still wakes WaitForSend. The
  // loop ends when nothing is kept and the queue is empty, or on the deadline, stop, or a false
  // WaitForSend.
  for (;;) {
    const uint64_t seen = digests_->Sends();
    offerKept();
    if (kept_.empty() && digests_->Unsent() == 0) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero() || !digests_->WaitForSend(seen, stop, left)) break;
  }
  // At the shutdown what the queue holds is not left behind: its last send
  // comes after the shutdown waited for this task.
  const size_t unsent = stop.Fired() ? 0 : digests_->Unsent();
  // Lost digests only cause the warning; the result depends on what is kept and unsent.
  if (kept_.empty() && unsent == 0 && lostDigests_ == 0) return true;
  log::Warnf("slow log: %d new digests not taken by the digest queue, %d not yet sent", kept_.size() + lostDigests_,
             unsent);
  return kept_.empty() && unsent == 0;
}

void SampleStats::sampleEvent(const proto::query::QueryEvent& e) {
  const uint64_t id = e.QueryID();
  // Without a sample queue the chain is never checked, so no sample outcome is reported at all.
  if (samples_ == nullptr) return;

  const filter::Result r = chain_.Check(clock_->Now(), e);
  if (outcomes_) {
    // Several of these flags may be reported for one event before it is dropped or sampled.
    if (r.Important()) report(SampleDigestState::SampleImportant);
    if (r.Audit()) report(SampleDigestState::SampleAudit);
    if (r.RateLimited()) report(SampleDigestState::SampleRateLimited);
  }
  if (r.Drop()) {
    report(SampleDigestState::SampleDropped);
    return;
  }
  // An identifier of 0 is never sampled, even when the chain chose the event.
  if (!r.Sample() || id == 0) return;

  dbagent::SampleShape shape;
  shape.hostID = settings_.hostID;
  shape.maxSampleLength = settings_.maxSampleLength;
  shape.maxImportantSampleLength = settings_.maxImportantSampleLength;
  auto sample = NewQuerySample(e, r, shape);
  sample->ApplicationName = e.ApplicationName();
  sample->ConnectionId = e.ConnectionId();
  sample->TextEmptyReason = e.TextEmptyReason();
  // Internal is copied only from events of the internal subtype, and only when it is not empty.
  if (const auto* internal = dynamic_cast<const proto::query::QueryEventInternal*>(&e)) {
    if (!internal->Internal().empty()) sample->Internal = internal->Internal();
  }
  // TrySend does not block: with a full queue the sample is lost and only SampleQueueFull records
  // it.
  if (samples_->TrySend(std::move(sample))) {
    report(SampleDigestState::SampleSent);
  } else {
    log::Debugf("unable to send sample for %016x/%s", id, e.Action());
    report(SampleDigestState::SampleQueueFull);
  }
}

}  // namespace bw::dbagent
