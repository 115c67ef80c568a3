#include "dbagent/sample_stats.h"

#include <chrono>

#include "chan/select.h"
#include "log/log.h"
#include "queryagent/filter/drop_unsampled.h"
#include "queryagent/filter/eligible.h"
#include "queryagent/filter/limit.h"
#include "queryagent/filter/long_running.h"
#include "queryagent/filter/probability.h"
#include "queryagent/filter/query_error.h"

namespace bw::dbagent {

namespace filter = queryagent::filter;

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
  for (;;) {
    if (chan::Select({&stop, &events}) == 0) return;
    auto e = events.TryReceive();
    if (!e) return;  // closed and drained
    if (*e) Handle(**e);
  }
}

void SampleStats::Handle(const proto::query::QueryEvent& e) {
  if (e.IsBlacklisted()) return;
  const uint64_t id = e.QueryID();
  if (!e.Digest().empty() && !settings_.dryRun && digests_ != nullptr) {
    switch (digests_->QueueQueryDigest(id, e.Digest())) {
      case queries::QueueStatus::kQueued:
        report(SampleDigestState::DigestQueued);
        if (queryLog_) {
          if (!queryLog_->Write(e.Timestamp(), id, e.Digest(), e.Text())) {
            log::Debugf("Couldn't log query %v", id);
          }
        }
        break;
      case queries::QueueStatus::kSkipped: break;
      case queries::QueueStatus::kQueueFull: report(SampleDigestState::DigestQueueFull); break;
    }
  }
  if (samples_ == nullptr) return;

  const filter::Result r = chain_.Check(clock_->Now(), e);
  if (outcomes_) {
    if (r.Important()) report(SampleDigestState::SampleImportant);
    if (r.Audit()) report(SampleDigestState::SampleAudit);
    if (r.RateLimited()) report(SampleDigestState::SampleRateLimited);
  }
  if (r.Drop()) {
    report(SampleDigestState::SampleDropped);
    return;
  }
  if (!r.Sample() || id == 0) return;

  std::string_view text = e.Text();
  const int64_t limit = r.Important() ? settings_.maxImportantSampleLength : settings_.maxSampleLength;
  bool truncated = false;
  if (limit >= 0 && text.size() > static_cast<uint64_t>(limit)) {
    text = text.substr(0, static_cast<size_t>(limit));
    truncated = true;
    if (r.Important()) {
      log::Debugf("Sample text for important query %016x/%s is too long, truncating sample.", id, e.Action());
    } else {
      log::Debugf("Sample text for query %016x/%s is too long, truncating sample.", id, e.Action());
    }
  } else {
    log::Debugf("capturing sample for %016x/%s", id, e.Action());
  }

  auto sample = std::make_shared<api_client::QuerySample>();
  sample->Query = id;
  sample->Database = e.Database();
  sample->User = e.User();
  sample->Origin = e.Origin();
  sample->ApplicationName = e.ApplicationName();
  sample->Host = settings_.hostID;
  sample->Ts = core::ts::FromTime(e.Timestamp()).Seconds();
  sample->Latency = std::chrono::duration<double>(e.Duration()).count();
  sample->Text = std::string(text);
  sample->Truncated = truncated;
  sample->SampleError = e.Error();
  sample->SampleWarnings = e.Warnings();
  sample->ConnectionId = e.ConnectionId();
  sample->TextEmptyReason = e.TextEmptyReason();
  if (const auto* internal = dynamic_cast<const proto::query::QueryEventInternal*>(&e)) {
    if (!internal->Internal().empty()) sample->Internal = internal->Internal();
  }
  if (samples_->TrySend(std::move(sample))) {
    report(SampleDigestState::SampleSent);
  } else {
    log::Debugf("unable to send sample for %016x/%s", id, e.Action());
    report(SampleDigestState::SampleQueueFull);
  }
}

}  // namespace bw::dbagent
