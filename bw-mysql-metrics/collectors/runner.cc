#include "bw-mysql-metrics/collectors/runner.h"

#include "common/err_logger.h"

namespace bw::bw_mysql_metrics::collectors {

Pass::Pass(const Context& ctx, clock::TimePoint tick)
    : tick_(tick), ts_(core::ts::FromTime(tick)), highAlert_(ctx.HighAlert()) {
  sample_.Host = ctx.HostID();
  sample_.Timestamp = ts_;
}

bool Pass::Due(uint32_t periodSeconds, std::optional<uint32_t> salt) const {
  if (highAlert_) return true;
  if (periodSeconds == 0) return false;
  const core::ts::Ts chosen = salt ? ts_.RandomlyWithin(periodSeconds, *salt) : ts_.RandomlyWithin(periodSeconds);
  return chosen == ts_;
}

namespace {

// The next tick, or none once the ticks close or the task must stop.
std::optional<clock::TimePoint> nextTick(core::polytick::TickQueue& ticks, const chan::Signal& stop) {
  if (chan::Select({&stop, &ticks}) == 0) return std::nullopt;
  return ticks.TryReceive();
}

}  // namespace

void RunPeriodic(PeriodicCollector& c, Context& ctx, core::polytick::TickQueue& ticks) {
  if (!c.Start()) return;
  const RunnerOptions& o = c.Options();
  common::currentError errLog = common::ErrLogger(o.errorPrefix.empty() ? ctx.Name() + ":" : o.errorPrefix,
                                                  o.errorRepeat, o.errorSticky, ctx.Clock());
  uint32_t paused = 0;
  std::optional<core::telemetry::Sample> last;

  while (auto tick = nextTick(ticks, ctx.Stop())) {
    if (paused > 0) {
      --paused;
      if (o.repeatWhilePaused && last) {
        core::telemetry::Sample again = *last;
        again.Timestamp = core::ts::FromTime(*tick);
        ctx.Send(std::move(again));
      }
      continue;
    }
    Pass pass(ctx, *tick);
    Next next = c.Collect(pass);

    if (!next.Health().empty()) ctx.Report(next.Health(), next.Text());
    if (next.Err()) {
      errLog.Update(*next.Err());
    } else if (next.Health() == checkin::kOK) {
      errLog.Update(std::nullopt);
    }
    for (auto& e : pass.events_) ctx.SendEvent(std::move(e));
    if (!next.Dropped() && !pass.sample_.Empty()) {
      if (o.repeatWhilePaused) last = pass.sample_;
      ctx.Send(std::move(pass.sample_));
    }
    if (next.Ends()) return;
    paused = next.Paused();
  }
}

}  // namespace bw::bw_mysql_metrics::collectors
