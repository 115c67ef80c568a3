/*
 * Three filters of the sample chain, each adding bits to the Result it receives and handing it
 * back. EligibleFilter drops events that are not a query or execute, cursor operations and agent
 * statements. LongRunningFilter samples and marks important events over its threshold, and
 * ErrorFilter does the same for errors or warnings.
 */
#include <chrono>

#include "queryagent/filter/agent_tag.h"
#include "queryagent/filter/eligible.h"
#include "queryagent/filter/long_running.h"
#include "queryagent/filter/query_error.h"

namespace bw::queryagent::filter {

namespace eligible {

Result EligibleFilter::Check(TimePoint, const Event& e, Result r) {
  const std::string_view action = e.Action();
  if (action != "query" && action != "execute") return r.With(Result::kDrop);
  if (e.IsCursorOp()) return r.With(Result::kDrop);
  // Empty text returns before the agent-tag test, so such an event is marked unimportant rather
  // than dropped.
  if (e.TextIsEmpty()) return r.With(Result::kUnimportant);
  if (IsAgentStatement(e.Tags())) return r.With(Result::kDrop);
  return r;
}

}  // namespace eligible

namespace long_running {

std::shared_ptr<Filter> New(double thresholdSeconds) {
  // !(x > 0) is also true for NaN, so zero, negative and NaN thresholds all get Dummy().
  if (!(thresholdSeconds > 0)) return Dummy();
  return std::make_shared<LongRunningFilter>(thresholdSeconds);
}

Result LongRunningFilter::Check(TimePoint, const Event& e, Result r) {
  const int64_t ns = e.Duration().count();
  const double s = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  if (s > threshold_) return r.With(Result::kSample | Result::kImportant);
  // 1000 ns is the 1-microsecond case; this is reached only by events at or under the threshold.
  if (ns == 0 || ns == 1000) return r.With(Result::kUnimportant);
  return r;
}

}  // namespace long_running

namespace query_error {

Result ErrorFilter::Check(TimePoint, const Event& e, Result r) {
  if (!e.Error().empty() || e.Warnings() != 0) return r.With(Result::kSample | Result::kImportant);
  return r;
}

}  // namespace query_error

}  // namespace bw::queryagent::filter
