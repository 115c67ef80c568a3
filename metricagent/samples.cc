/*
 * Takes query samples off a queue and turns them into the batches posted to the API. tryGetSample
 * takes one sample at a time, drops it or rewrites its text under SampleSettings, and then hides
 * secrets based on the text as it was captured. At each tick SendQuerySamplesToAPI drains the
 * queue through tryGetSample until told to stop. It hands the batch to preProcessSecGwSamples,
 * which moves texts, plans and EXPLAIN messages to the gateway when one is set, and then posts
 * what is left. The whitelist is the only state shared across threads, behind a shared_mutex.
 */
#include "metricagent/samples.h"

#include <mutex>
#include <string>
#include <utility>

#include <re2/re2.h>

#include "core/digest/digest.h"
#include "core/sqltext/secrets.h"
#include "log/log.h"
#include "metricagent/sample_secrets.h"

namespace bw::metricagent {

namespace {

// The period, in ticks, of the summary line.
constexpr uint64_t kSummaryTicks = 60;

// Clears the text, records the reason and clears Truncated.
void withhold(api_client::QuerySample& s, std::string_view reason) {
  s.Text.reset();
  s.TextEmptyReason = std::string(reason);
  s.Truncated = false;
}

// The new text is complete, so Truncated is cleared.
void replaceText(api_client::QuerySample& s, std::string text) {
  s.Text = std::move(text);
  s.Truncated = false;
}

// The text rules of one sample that may be sent (steps after the drop).
void applyTextRules(api_client::QuerySample& s, const SampleSettings& settings) {
  // A null whitelist counts as empty, so with text off every text is withheld.
  if (settings.textOff && (settings.textWhitelist == nullptr || !settings.textWhitelist->Get(s.Query))) {
    withhold(s, kTextDisabled);
    return;
  }
  if (!s.Text || s.Text->empty() || *s.Text == "/**/") {
    s.Text.reset();
    if (s.TextEmptyReason.empty()) s.TextEmptyReason = std::string(kTextEmpty);
    s.Truncated = false;
    return;
  }
  // Without comment-only sampling, a non-empty text is sent as captured.
  if (!settings.sampleCommentsOnly) return;

  // The digester gathers the statement's comments; no comments means nothing may be sent as text.
  std::string comments = core::digest::Digest(*s.Text, core::digest::kCollectComments).Comments;
  if (comments.empty()) {
    withhold(s, kCommentsEmpty);
    return;
  }
  // A null regexp stands for "*": all gathered comments become the text.
  if (!settings.queryCommentRegexp) {
    replaceText(s, std::move(comments));
    return;
  }
  re2::StringPiece match;
  // The first unanchored match of the whole pattern is taken, and a match of zero length counts as
  // a mismatch.
  if (!settings.queryCommentRegexp->Match(comments, 0, comments.size(), RE2::UNANCHORED, &match, 1) ||
      match.empty()) {
    withhold(s, kCommentsMismatch);
    return;
  }
  std::string text(match.data(), match.size());
  if (!text.starts_with("/*")) text.insert(0, "/* ");
  if (!text.ends_with("*/")) text += " */";
  replaceText(s, std::move(text));
}

}  // namespace

// A later Set for the same id replaces the earlier value.
void sampleTextWhitelist::Set(uint64_t id, bool allowed) {
  std::unique_lock lock(mu_);
  ids_[id] = allowed;
}

// A shared lock, so readers on several threads do not block one another.
bool sampleTextWhitelist::Get(uint64_t id) const {
  std::shared_lock lock(mu_);
  const auto it = ids_.find(id);
  return it != ids_.end() && it->second;
}

TakenSample tryGetSample(QuerySampleQueue& queue, const SampleSettings& settings) {
  std::optional<QuerySampleRef> ref = queue.TryReceive();
  // An empty receive on a closed queue means drained only when nothing came
  // in between: look once more after seeing it closed.
  if (!ref && queue.Closed()) ref = queue.TryReceive();
  // Nothing was taken, so this tick's draining stops. open turns false only once the queue is
  // closed and found empty.
  if (!ref) return {std::nullopt, !queue.Closed(), false};
  // A null entry or sampling off uses up the entry and sends nothing, but draining goes on.
  if (*ref == nullptr || settings.samplingOff) return {std::nullopt, true, true};

  // Moves the contents out of the shared sample, which leaves that object emptied.
  api_client::QuerySample s = std::move(**ref);
  // A missing text is checked as "" against the pattern filter.
  if (settings.queryPatternFilter && !settings.queryPatternFilter->CanSample(s.Text.value_or(""))) {
    return {std::nullopt, true, true};
  }
  // Decided on the text as captured: the plan and the EXPLAIN message quote
  // that statement, whatever the text rules leave of it.
  const bool secrets = s.Text && core::sqltext::MayCarrySecrets(*s.Text);
  applyTextRules(s, settings);
  // Hiding happens here, before preProcessSecGwSamples, so the gateway also gets only hidden
  // texts.
  if (secrets) HideSampleSecrets(s);
  return {std::move(s), true, true};
}

void preProcessSecGwSamples(std::vector<api_client::QuerySample>& batch,
                            security_gateway::client::QueriesService* gateway) {
  // Without a gateway the batch is sent to the API as it is.
  if (gateway == nullptr) return;
  namespace sg = security_gateway::client;

  std::vector<sg::QuerySample> toGateway;
  std::vector<size_t> positions;
  for (size_t i = 0; i < batch.size(); i++) {
    api_client::QuerySample& s = batch[i];
    sg::QuerySample g;
    bool moved = false;
    // The text is moved out of the API sample, so it is absent there unless the gateway returns an
    // id for it.
    if (s.Text && !s.Text->empty()) {
      g.Text = std::move(*s.Text);
      s.Text.reset();
      moved = true;
    }
    if (s.Plan && !s.Plan->empty()) {
      // A plan is written into the gateway's request as JSON: anything but
      // one JSON value (a peer's bad plan) would break that request, so it
      // goes nowhere; it never stays for the API either.
      auto plan = sg::RawJsonString::Parse(*s.Plan);
      // The plan is removed from the API sample whether or not it parses.
      s.Plan.reset();
      if (plan) {
        g.Plan = std::move(*plan);
        moved = true;
      }
    }
    // The message is copied, then the whole EXPLAIN error, codes included, is removed from the API
    // sample.
    if (s.ExplainError && !s.ExplainError->Message.empty()) {
      g.PlanErrMsg = s.ExplainError->Message;
      s.ExplainError.reset();
      moved = true;
    }
    // Samples with nothing to move are left out of the request, and positions records each sent
    // sample's index in the batch.
    if (moved) {
      toGateway.push_back(std::move(g));
      positions.push_back(i);
    }
  }
  if (toGateway.empty()) return;

  auto reply = gateway->SaveSamples(toGateway);
  const size_t ids = reply ? reply->value.SampleIds.size() : 0;
  // A reply with a different number of ids than samples sent counts as a failure. The samples
  // still lack what was moved out, and the logged error is "<nil>" when the reply itself came
  // back.
  if (!reply || ids != toGateway.size()) {
    const std::string error = reply ? std::string("<nil>") : reply.error().Text();
    log::Warnf("SG SaveSamples failed [%d/%d]: %v", toGateway.size(), ids, error);
    return;
  }
  // Maps the i-th reply id back through positions. If only samples 0 and 2 were sent, the second
  // id goes to batch[2].
  for (size_t i = 0; i < ids; i++) {
    batch[positions[i]].Text = std::string(kGatewayTextPrefix) + reply->value.SampleIds[i];
  }
}

void SendQuerySamplesToAPI(QuerySampleQueue& queue, core::polytick::TickQueue& ticks, checkin::State& state,
                           const SampleSettings& settings, api_client::QueriesService& api) {
  uint64_t tick = 0;
  uint64_t samplesSent = 0;
  uint64_t batchesSent = 0;
  for (bool active = true; active;) {
    // A closed ticker ends the loop after this pass, and the pass still drains and sends.
    if (!ticks.Receive()) active = false;

    std::vector<api_client::QuerySample> batch;
    // Drains without waiting until tryGetSample reports nothing left for this tick.
    for (;;) {
      TakenSample t = tryGetSample(queue, settings);
      if (t.sample) batch.push_back(std::move(*t.sample));
      if (!t.open) {
        log::Println("Samples channel closed, exiting SendQuerySamplesToAPI");
        active = false;
      }
      if (!t.keepDraining) break;
    }

    if (!batch.empty()) {
      preProcessSecGwSamples(batch, settings.securityGatewayQueries);
      auto reply = api.AddSamples(batch);
      if (!reply) {
        // Any failed post reports an error to the check-in state, and the batch is discarded.
        state.Error("");
        log::Warnf("error sending %d samples to API: %s", batch.size(), reply.error());
      } else {
        state.Ok();
        samplesSent += batch.size();
        batchesSent++;
      }
    }

    // tick counts passes from 0 to 59, so the summary is logged on every 60th pass and on the last
    // one. The counters reset only after a summary that had samples to report.
    if (tick == kSummaryTicks - 1 || !active) {
      if (samplesSent != 0) {
        log::Printf("sent %d query samples (%d bundles) to API", samplesSent, batchesSent);
        samplesSent = 0;
        batchesSent = 0;
      }
      tick = 0;
    } else {
      tick++;
    }
  }
}

}  // namespace bw::metricagent
