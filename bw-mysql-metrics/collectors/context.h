#pragma once
// The one context every collector gets: its task's stop, clock and check-in,
// the statements it sends (comment tag, action timer, cancelled by that
// stop), the process-wide values (host id, options, probes, checkers, the
// privilege registry, the fault high-alert flag) and the sinks (metric
// queue, event queue, variables upload, sibling-agent records, digest
// queue, fault files).
//
// Most collectors run on the periodic runner (runner.h, which shows how to
// add one). A collector that paces itself (the processlist's throttler) or
// follows a file (the slow log) takes the context alone, from a table row
// made with Task (table.h):
//
//   // collectors/things.cc
//   void getThings(Context& ctx) {
//     Statement sql(ctx, "Query things", {kThingsSQL});
//     auto throttler = sys::taskthrottler::NewAdaptiveMAThrottler(1s, 60s, 5, 40, ctx.Clock());
//     for (;;) {
//       auto [at, stopped] = (*throttler)->Throttle(&ctx.Stop());
//       if (stopped) return;
//       auto rows = ctx.Query(sql);
//       ...
//       ctx.Send(std::move(sample));
//       ctx.Report(checkin::kOK);
//     }
//   }
//   // table.cc:  Task("getThings", "always", {}, getThings, CheckinKind::kHandle),
//
// Threads: a context belongs to its task (the runner and the collector it
// drives). The values behind it are shared and safe from any task: the
// queues, the checkers (their own locks) and the registry.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api-client/records.h"
#include "bw-mysql-metrics/agent_env.h"
#include "chan/signal.h"
#include "checkin/checkin.h"
#include "clock/clock.h"
#include "common/metric_agent_data.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "errors/errors.h"
#include "sqldb/db.h"

namespace bw::bw_mysql_metrics::collectors {

// The expected duration of a timed read unless a statement says otherwise.
inline constexpr std::chrono::seconds kExpectedRead{4};

class Context;

// One statement of a collector: its texts with the comment tag, built once,
// and the action timer its reads run under. A statement may have other
// forms the collector switches to for good when the server refuses the
// current one (a column another version lacks, error 1054; a table of
// another name): the collector decides by the error number, the statement
// keeps its place.
class Statement {
 public:
  // forms: the statement first, then its fallbacks in order. An empty
  // timer name sends the statement untimed.
  Statement(const Context& ctx, std::string timerName, std::initializer_list<std::string_view> forms,
            std::chrono::nanoseconds expected = kExpectedRead);

  // The current form with its tag.
  const std::string& SQL() const { return forms_[at_]; }
  const std::string& TimerName() const { return timerName_; }
  std::chrono::nanoseconds Expected() const { return expected_; }
  // Moves to the next form; false (and nothing changes) when none is left.
  bool Switch();
  // The index of the current form (0: the first).
  size_t Form() const { return at_; }

 private:
  std::string timerName_;
  std::vector<std::string> forms_;
  size_t at_ = 0;
  std::chrono::nanoseconds expected_;
};

// How a task reports its health: kStatus stores under its name
// (checkin::Update), kHandle through the handle its frame made
// (checkin::Start); see metricagent::CheckinSpec.
enum class CheckinKind { kStatus, kHandle };

class Context {
 public:
  // The table's frames make contexts; tests make them over an AgentEnv
  // they fill themselves. checkin: the task's handle (kHandle), else null.
  Context(AgentEnv& env, std::string name, const clock::Clock& clk, const chan::Signal& stop,
          checkin::State* checkin = nullptr);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- the task
  // The task's name: its check-in and subscription name.
  const std::string& Name() const { return name_; }
  const clock::Clock& Clock() const { return clock_; }
  // Fires when the task must end; every read through this context ends
  // with it (sqldb::kCanceled).
  const chan::Signal& Stop() const { return stop_; }
  // Stores the task's health: through its handle when it has one, else
  // under its name. status: checkin::kOK, kWarn, kError, ...
  void Report(std::string_view status, std::string_view text = "") const;
  // The task's handle (kHandle), else null.
  checkin::State* Checkin() const { return checkin_; }

  // ---- reading the server
  // Sends the statement's current form under its action timer; the timer
  // covers the statement and the result handle, not the rows.
  Result<sqldb::Rows> Query(const Statement& s) const;
  // The same with values for its "?" placeholders (bound by the client).
  template <typename... A>
  Result<sqldb::Rows> Query(const Statement& s, const A&... args) const {
    const sqldb::Value v[] = {sqldb::Value(), sqldb::Value(args)...};
    return queryArgs(s, std::span<const sqldb::Value>(v + 1, sizeof...(A)));
  }
  // The first row of the statement's result (sqldb::kNoRows when it has
  // none), for reads of one row.
  template <typename... A>
  sqldb::Row QueryRow(const Statement& s, const A&... args) const {
    auto rows = Query(s, args...);
    return rows ? sqldb::Row(std::move(*rows)) : sqldb::Row(rows.error());
  }
  // A statement whose text is built at run time (as many placeholders as a
  // batch has, a name from a table list): sent with the comment tag in
  // front, under the action timer timerName expected to take at most
  // kExpectedRead (untimed when the name is empty); the timer covers the
  // statement and the result handle, not the rows.
  template <typename... A>
  Result<sqldb::Rows> Query(std::string_view timerName, std::string_view sql, const A&... args) const {
    const sqldb::Value v[] = {sqldb::Value(), sqldb::Value(args)...};
    return QueryArgs(timerName, sql, std::span<const sqldb::Value>(v + 1, sizeof...(A)));
  }
  // The same with its values in a list.
  Result<sqldb::Rows> QueryArgs(std::string_view timerName, std::string_view sql,
                                std::span<const sqldb::Value> args) const;
  // The first row of such a statement's result (sqldb::kNoRows when none).
  template <typename... A>
  sqldb::Row QueryRow(std::string_view timerName, std::string_view sql, const A&... args) const {
    auto rows = Query(timerName, sql, args...);
    return rows ? sqldb::Row(std::move(*rows)) : sqldb::Row(rows.error());
  }
  template <typename... A>
  Result<sqldb::ExecResult> Exec(const Statement& s, const A&... args) const {
    const sqldb::Value v[] = {sqldb::Value(), sqldb::Value(args)...};
    return execArgs(s, std::span<const sqldb::Value>(v + 1, sizeof...(A)));
  }
  // The pool itself, for what the helpers above do not cover (prepared
  // statements); pass Stop() to every call.
  sqldb::DB& DB() const { return *env_.db; }
  // The comment tag every statement starts with.
  const std::string& CommentPrefix() const { return env_.queryCommentPrefix; }

  // ---- the process-wide values
  uint64_t HostID() const { return env_.hostID; }
  const AgentOptions& Options() const { return *env_.opts; }
  const ProbeResults& Probes() const { return env_.probes; }
  bool OffHost() const { return env_.offHost; }
  status::VariableCheckers& Checkers() const { return *env_.checkers; }
  bw_mysql_metrics::Privileges& Privileges() const { return *env_.privileges; }
  // The fault high-alert flag: once-per-period work may run on every tick
  // while it is set.
  bool HighAlert() const { return env_.faultHighAlert && env_.faultHighAlert->Get(); }
  const ProgramHooks& Hooks() const { return env_.hooks; }
  // The agent's features; null where a test sets none.
  const AgentFeatures* Features() const { return env_.features; }
  // The framework, always set (with its qa; see AgentEnv::fw).
  const metricagent::Framework& Framework() const { return *env_.fw; }
  core::polytick::Ticker& OneSecondTicker() const { return *env_.oneSecondTicker; }
  core::polytick::Ticker& HalfSec() const { return *env_.halfSec; }

  // ---- the sinks
  // A sample to the aggregator sender; waits while the queue is full.
  void Send(core::telemetry::Sample s) const { env_.metricData.Send(std::move(s)); }
  // An event to the API; waits while the queue is full.
  void SendEvent(api_client::Event e) const { env_.eventQueue.Send(std::move(e)); }
  // The event queue itself, for whoever offers without waiting (the
  // privilege registry).
  eventreporter::EventQueue& Events() const { return env_.eventQueue; }
  // Changed server variables for the API; waits while the queue is full.
  void SendVars(common::sendstuff::Variables v) const { env_.vars.Send(std::move(v)); }
  // A record for the sibling agent, offered without waiting: dropped when
  // its queue is full or absent (off-host).
  void OfferSibling(common::MetricAgentData d) const {
    if (env_.serverInfo) (void)env_.serverInfo->TrySend(std::move(d));
  }
  bool HasSibling() const { return env_.serverInfo != nullptr; }
  // The sibling's queue itself, for whoever must know when it is full (the
  // processlist feed); null off-host.
  common::MetricAgentDataQueue* SiblingQueue() const { return env_.serverInfo.get(); }
  // A query sample for the sample path, offered without waiting: false
  // when its queue is full.
  bool OfferQuerySample(std::shared_ptr<api_client::QuerySample> s) const {
    return env_.querySamples.TrySend(std::move(s));
  }
  // The digest queue; null while query analysis is off (skip queuing).
  queries::DigestQueue* Digests() const { return env_.digestQueue; }
  // The faults this agent's detection began, for the fault files.
  status::detectors::FaultQueue& FaultsToSend() const { return env_.faultsToSend; }

  // The agent's environment, for the table's frames (table.h), which start
  // tasks and build their contexts; collectors use the accessors above.
  AgentEnv& Env() const { return env_; }

 private:
  Result<sqldb::Rows> queryArgs(const Statement& s, std::span<const sqldb::Value> args) const;
  Result<sqldb::ExecResult> execArgs(const Statement& s, std::span<const sqldb::Value> args) const;

  AgentEnv& env_;
  const std::string name_;
  const clock::Clock& clock_;
  const chan::Signal& stop_;
  checkin::State* checkin_;
};

}  // namespace bw::bw_mysql_metrics::collectors
