#include "bw-mysql-metrics/collectors/processlist.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "bw-mysql-metrics/processlist/pacing.h"
#include "bw-mysql-metrics/processlist/setup.h"
#include "chan/either_stop.h"
#include "common/err_logger.h"
#include "features/features.h"
#include "log/log.h"
#include "queries/digest_queue.h"

namespace bw::bw_mysql_metrics::collectors {

namespace {

using namespace std::chrono_literals;

// Prepared once to prove the statement can run; SHOW is also run once.
// Passes then send it as text, whose rows are read in place.
Status prepare(Context& ctx, const std::string& sql, bool runOnce) {
  auto stmt = ctx.DB().Prepare(ctx.Stop(), sql);
  if (!stmt) return Fail(stmt.error());
  if (runOnce) {
    auto rows = stmt->Query(ctx.Stop());
    if (!rows) return Fail(rows.error());
  }
  return Ok();
}

features::Feature* feature(Context& ctx, std::shared_ptr<features::Feature> AgentFeatures::*which) {
  const AgentFeatures* f = ctx.Features();
  return f ? (f->*which).get() : nullptr;
}

processlist::SetupHooks setupHooks(Context& ctx) {
  processlist::SetupHooks h;
  h.db = &ctx.DB();
  h.stop = &ctx.Stop();
  h.prepare = [&ctx](const std::string& sql, bool runOnce) { return prepare(ctx, sql, runOnce); };
  h.needsProcessPrivilege = [&ctx] {
    ctx.Privileges().needsProcessPrivilege(&ctx.Events());
    return ProcessPrivilegeMessage();
  };
  h.checkinWarn = [&ctx](const std::string& text) { ctx.Report(checkin::kWarn, text); };
  h.checkinError = [&ctx] { ctx.Report(checkin::kError); };
  h.socketDetailsSetupRequired = [&ctx](const std::string& text) {
    if (auto* f = feature(ctx, &AgentFeatures::socketDetails)) {
      f->SetStateExtra(features::ServiceState::kSetupRequired, features::ServiceStateSeverity::kWarn, text);
    }
  };
  return h;
}

processlist::Sinks passSinks(Context& ctx, const processlist::Plan& plan) {
  processlist::Sinks s;
  if (queries::DigestQueue* dq = ctx.Digests()) {
    s.queueDigest = [dq](uint64_t id, std::string_view digest) { dq->QueueQueryDigest(id, digest); };
  }
  s.sendEvent = [&ctx](api_client::Event e) { ctx.SendEvent(std::move(e)); };
  s.sendSample = [&ctx](core::telemetry::Sample smp) { ctx.Send(std::move(smp)); };
  // The feed needs to know when the sibling queue is full, so it offers
  // there itself.
  s.feed.serverInfo = plan.feed ? ctx.SiblingQueue() : nullptr;
  s.feed.commentPrefix = ctx.CommentPrefix();
  if (auto* f = feature(ctx, &AgentFeatures::socketDetails)) {
    s.feed.socketDetailsOk = [f] { f->SetState(features::ServiceState::kOk); };
  }
  return s;
}

Status pass(Context& ctx, const Statement& sql, const processlist::Plan& plan, processlist::Processlist& state,
            const processlist::Sinks& sinks, const processlist::Pacer::Next& next) {
  auto rows = ctx.Query(sql);
  if (!rows) return Fail(rows.error());
  auto columns = processlist::MapColumns(rows->Columns(), plan.nineColumns);
  if (!columns) return Fail(columns.error());
  return state.Pass({next.time, next.budget, plan.portInHost, *columns, plan.infoKept}, *rows, ctx.DB(), ctx.Stop(),
                    sinks);
}

// Setup, then passes until ctx's stop fires.
void run(Context& ctx, processlist::Processlist& state) {
  processlist::SetupInput in;
  in.processlistQuery = ctx.Options().processlistQuery.Choice();
  in.lockDetector = ctx.Options().plistLockDetector.Choice();
  in.commentPrefix = ctx.CommentPrefix();
  in.siblingQueue = ctx.HasSibling();
  in.isAurora = ctx.Checkers().isAuroraInstance;
  std::optional<processlist::Plan> plan = processlist::SetUp(in, setupHooks(ctx), state.Locks());
  if (!plan) return;

  Statement sql(ctx, kProcesslistTimer, {plan->statement});
  const processlist::Sinks sinks = passSinks(ctx, *plan);
  processlist::Pacer pacer(ctx.Clock(), [&ctx] { return ctx.HighAlert(); });
  common::currentError errLog = common::ErrLogger(kProcesslistErrorPrefix, 0s, true, ctx.Clock());
  for (;;) {
    auto next = pacer.Wait(ctx.Stop());
    if (!next) throw std::logic_error("processlist throttler: " + next.error().Text());
    if (next->stopped) return;
    Status s = pass(ctx, sql, *plan, state, sinks, *next);
    if (ctx.Stop().Fired()) return;
    const bool full = !s && s.error().Is(processlist::errMetricDataChannelFull);
    if (s) {
      ctx.Report(checkin::kOK);
    } else {
      ctx.Report(checkin::kError);
      errLog.Update(s.error());
      if (full) state.Feed().ResetSummaryCount();
    }
    pacer.Done(next->time, full);
  }
}

}  // namespace

void getProcessList(Context& ctx, processlist::Processlist& state) {
  if (auto* f = feature(ctx, &AgentFeatures::processlist); f && ctx.Checkin()) f->MirrorCheckin(*ctx.Checkin());
  // The task is paced by its throttler, not by ticks: its subscription is a
  // dry one, held for the task's life under its name.
  std::shared_ptr<core::polytick::Subscriber> sub = ctx.OneSecondTicker().DrySubscribe(ctx.Name());
  struct Unsubscribe {
    core::polytick::Subscriber& s;
    ~Unsubscribe() { s.Unsubscribe(); }
  } unsubscribe{*sub};

  // The task ends with its own stop or with the ticker's, whichever comes
  // first: the ticker's finish waits for the subscription above, and the
  // ticker may stop without the collectors being stopped (the restart after
  // a significant change).
  chan::EitherStop stop(ctx.Stop(), ctx.OneSecondTicker().StopCh());
  Context stopping(ctx.Env(), ctx.Name(), ctx.Clock(), stop.Signal(), ctx.Checkin());
  run(stopping, state);
}

Row ProcesslistRow() {
  return Row{kProcesslistTask, "always", {}, [](AgentEnv& env) {
               processlist::Options o;
               o.hostID = env.hostID;
               o.clock = env.clock;
               o.longRunningThreshold = env.opts->longRunningEventThreshold;
               auto made = processlist::Processlist::New(o);
               if (!made) {
                 log::Warnln("getProcessList not started:", made.error());
                 return;
               }
               std::shared_ptr<processlist::Processlist> state = std::move(*made);
               GoTask(env, kProcesslistTask, CheckinKind::kHandle, [state](Context& ctx) { getProcessList(ctx, *state); });
             }};
}

}  // namespace bw::bw_mysql_metrics::collectors
