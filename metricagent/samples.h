#pragma once
// The last leg of a query sample's road: the sampling and text rules, the
// diversion of texts and plans to the security gateway, and the
// once-a-second batch sender to the API.
//
// Samples arrive on a queue (from the sibling sniffer link or the
// samplers); one sender task drains it at every tick of the shared ticker,
// applies the rules of SampleSettings to each sample, diverts texts, plans
// and EXPLAIN messages to the gateway when one is configured (the API then
// gets "BWSG:<id>" as the text), and posts the whole batch to the API in one
// request. A failed batch is lost, never retried.
//
// Threads: the settings are fixed at start-up and then only read. A sample
// belongs to whoever took it from the queue; the sender changes samples
// without locks. The text whitelist is safe from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "api-client/records.h"
#include "api-client/services.h"
#include "chan/queue.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "queryagent/filter/pattern.h"
#include "security-gateway/client/client.h"

namespace re2 {
class RE2;
}

namespace bw::metricagent {

using QuerySampleRef = std::shared_ptr<api_client::QuerySample>;
using QuerySampleQueue = chan::Queue<QuerySampleRef>;

// Reasons written into a sample whose text is withheld.
inline constexpr std::string_view kTextDisabled = "text-disabled";
inline constexpr std::string_view kTextEmpty = "text-empty";
inline constexpr std::string_view kCommentsEmpty = "comments-empty";
inline constexpr std::string_view kCommentsMismatch = "comments-mismatch";

// The text of an API sample whose text went to the gateway: this prefix and
// the gateway's identifier.
inline constexpr std::string_view kGatewayTextPrefix = "BWSG:";

// Query identifiers whose sample text stays although sample text is off.
// Written at start-up, read by the sender; any thread.
class sampleTextWhitelist {
 public:
  void Set(uint64_t id, bool allowed);
  // False for an identifier never set.
  bool Get(uint64_t id) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<uint64_t, bool> ids_;  // guarded by mu_
};

// The sampling settings, fixed at start-up (metricagent::ConfigInit).
struct SampleSettings {
  bool samplingOff = false;  // disable-sampling: samples are dropped
  bool textOff = false;      // disable-sampling-text: texts withheld unless whitelisted
  const sampleTextWhitelist* textWhitelist = nullptr;  // null: empty
  // Decides whether a statement may be sampled at all; null: every one.
  std::shared_ptr<const queryagent::filter::pattern::PatternFilter> queryPatternFilter;
  // query-comment-pattern set: only the statement's comments are sent as
  // its text, the part queryCommentRegexp picks (null: all comments, "*").
  bool sampleCommentsOnly = false;
  std::shared_ptr<const re2::RE2> queryCommentRegexp;
  // The gateway texts go to; null: no diversion.
  security_gateway::client::QueriesService* securityGatewayQueries = nullptr;
};

// One step of the drain.
struct TakenSample {
  std::optional<api_client::QuerySample> sample;  // none: nothing to send from this step
  bool open = true;                               // false: the queue is closed and drained
  bool keepDraining = false;                      // false: stop draining for this tick
};

// Takes one sample without waiting and applies the rules: dropped when
// sampling is off or the pattern filter refuses its text; text withheld
// ("text-disabled") when text is off and the query is not whitelisted;
// "text-empty" for an empty text or "/**/" (a reason the writer set stays);
// with comment-only sampling the text becomes the statement's gathered
// comments or the part of them the pattern picks, wrapped as a comment
// ("comments-empty", "comments-mismatch" when there is none). Every change
// of the text by these rules clears Truncated. Last, when the captured text
// may carry a secret, its literals, and the quoted parts of its plan and
// EXPLAIN message, are replaced (HideSampleSecrets), so neither the API nor
// the gateway gets them.
TakenSample tryGetSample(QuerySampleQueue& queue, const SampleSettings& settings);

// Moves texts, plans and EXPLAIN messages of the batch to the gateway (when
// one is set) and replaces each diverted sample's text by "BWSG:<id>". A
// plan goes only when it is one JSON value; any other plan is dropped. When
// the gateway call fails or answers with another number of identifiers,
// warns "SG SaveSamples failed [sent/ids]: <error or <nil>>" and leaves the
// batch without what was taken out.
void preProcessSecGwSamples(std::vector<api_client::QuerySample>& batch,
                            security_gateway::client::QueriesService* gateway);

// The sender: at each tick drains the queue (tryGetSample), diverts
// (preProcessSecGwSamples) and posts the batch with api.AddSamples,
// reporting "OK" or "Error" on state (failures also warn "error sending %d
// samples to API: %s"). Every 60 ticks, and once more at the end, logs
// "sent %d query samples (%d bundles) to API" when samples were sent. The
// pass that finds the ticks or the queue closed is the last one; it still
// sends what it drained. Returns then; the caller ends the subscription.
void SendQuerySamplesToAPI(QuerySampleQueue& queue, core::polytick::TickQueue& ticks, checkin::State& state,
                           const SampleSettings& settings, api_client::QueriesService& api);

}  // namespace bw::metricagent
