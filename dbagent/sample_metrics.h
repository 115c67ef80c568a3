#pragma once
// Query families and their metrics: every captured execution is added to
// the family of its query identifier and action, of its database, user,
// client host and verb, of each comment tag, and to the totals. A flush
// writes one metric sample with a group of points per family that saw work,
// a latency histogram and two running totals, and starts the next interval;
// a minute tick forgets the families that stayed idle. Tag families are
// guarded by the distinct-tag rate protection.
//
// QueryFamilies is the state of the one task that runs SampleMetrics; it is
// not locked and belongs to that task (tests and benchmarks drive it
// directly).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chan/queue.h"
#include "chan/signal.h"
#include "clock/clock.h"
#include "core/telemetry/telemetry.h"
#include "api-client/services.h"
#include "dbagent/family.h"
#include "proto/query/query_event.h"
#include "queryagent/tagrate/tagrate.h"

namespace bw::dbagent {

using EventPtr = std::shared_ptr<const proto::query::QueryEvent>;
using EventQueue = chan::Queue<EventPtr>;
// Events handed over together, in order: one hand-over for many events.
using EventBatch = std::vector<EventPtr>;
using EventBatchQueue = chan::Queue<EventBatch>;
using TimeQueue = chan::Queue<clock::TimePoint>;
using MetricQueue = chan::Queue<core::telemetry::Sample>;
// Receives a tag name that produces too many distinct values.
using TagBlockFunc = std::function<void(const std::string& name)>;

// The agent's label in its own metric names.
inline constexpr std::string_view kDefaultAgentLabel = "bw_mysql_metrics";

// The option values the task reads. disableTagging is the process-wide
// switch, shared with whoever else reads it; the task may set it.
struct MetricsSettings {
  uint64_t hostID = 0;
  bool disableDBMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  bool digestMetrics = true;
  bool dryRun = false;
  double maxAvgDigestRate = 10;
  int64_t maxSampleSlots = 7500;
  std::string agentLabel = std::string(kDefaultAgentLabel);
  std::string dbType = "mysql";
  std::shared_ptr<std::atomic<bool>> disableTagging = std::make_shared<std::atomic<bool>>(false);
};

class QueryFamilies {
 public:
  // clk: the detector's clock and the start second; api may be null.
  QueryFamilies(MetricsSettings settings, const clock::Clock& clk, TagBlockFunc tagBlock,
                api_client::EventsService* api);
  ~QueryFamilies();
  QueryFamilies(const QueryFamilies&) = delete;
  QueryFamilies& operator=(const QueryFamilies&) = delete;

  // Adds one execution.
  void Add(const proto::query::QueryEvent& e);
  // Forgets every family whose Count is 0.
  void MinuteTick(clock::TimePoint t);
  // The sample of the interval ending at t (none when every per-query map is
  // empty outside dry run); the families and the histogram start afresh.
  std::optional<core::telemetry::Sample> Flush(clock::TimePoint t);

  uint64_t Processed() const { return processed_; }
  // Families held now, in every map (the two fixed families not counted).
  size_t Families() const;

 private:
  struct Maps;
  void addTagFamilies(const proto::query::QueryEvent& e, std::vector<familyStats*>& out);
  // Whether the tag families and the tagged totals are written this flush
  // (the rate protection's call); when they are not, they are forgotten.
  bool tagFamiliesDue(core::telemetry::Sample& sample);
  void handleHighTagRate();
  void newTagDetector();

  MetricsSettings settings_;
  const clock::Clock* clock_;
  TagBlockFunc tagBlock_;
  api_client::EventsService* api_;
  std::unique_ptr<Maps> maps_;
  std::unique_ptr<familyStats> totals_;
  std::unique_ptr<familyStats> taggedTotals_;
  histogram histogram_;
  uint64_t processed_ = 0;
  uint64_t truncated_ = 0;
  uint32_t detectorClock_;  // Unix second of the last flush
  std::unique_ptr<queryagent::tagrate::Detector> detector_;  // null while tag metrics are off
  std::vector<familyStats*> scratch_;
};

// Writes the tag-rate event and the reaction's log lines: blocks the tag
// name with the most families through tagBlock, or switches tag metrics off
// when no name stands out; with fewer families than the misfire limit only
// logs. tagFamilyNames: the tag name of every tag family.
void handleHighTagRate(const std::vector<std::string_view>& tagFamilyNames, const TagBlockFunc& tagBlock,
                       const MetricsSettings& settings, const clock::Clock& clk,
                       api_client::EventsService* api);

// The task: adds every event of every batch, flushes on every flush signal, forgets idle
// families on every minute tick, until the event queue is closed (not in
// dry run), the flush queue is closed, in dry run a flush with the zero
// time has been sent, or stop fires. Samples go on metrics with a blocking
// put (closing the metric queue ends that wait). Flushes and minute ticks
// are taken before waiting events.
void SampleMetrics(EventBatchQueue& events, MetricQueue& metrics, TimeQueue& flush, TimeQueue& minutes,
                   TagBlockFunc tagBlock, api_client::EventsService* api, MetricsSettings settings,
                   const clock::Clock& clk, const chan::Signal& stop);

}  // namespace bw::dbagent
