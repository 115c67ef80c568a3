/*
 * Implements the pass and the loop behind each periodic collector. RunPeriodic owns what lasts
 * from tick to tick (the pause count, the kept sample, the error logger) and lends it to each Pass
 * through private pointers; a paused tick only repeats the kept sample, any other calls Collect,
 * then the runner stores health, updates the logger, sends, and applies End or Pause.
 */
#include "bw-mysql-metrics/collectors/runner.h"

#include "common/err_logger.h"

namespace bw::bw_mysql_metrics::collectors {

Pass::Pass(const Context& ctx, clock::TimePoint tick)
    : ctx_(&ctx), tick_(tick), ts_(core::ts::FromTime(tick)), highAlert_(ctx.HighAlert()) {
  sample_.Host = ctx.HostID();
  sample_.Timestamp = ts_;
}

bool Pass::Repeat() {
  if (kept_ == nullptr || !*kept_) return false;
  sample_ = **kept_;  // the names are shared, not copied
  sample_.Host = ctx_->HostID();
  sample_.Timestamp = ts_;
  // Marks the copy so send does not write it back into the kept sample.
  repeated_ = true;
  return true;
}

void Pass::Keep() {
  if (kept_ == nullptr) return;
  if (sample_.Empty()) {
    kept_->reset();
  } else {
    *kept_ = sample_;
  }
}

void Pass::SendNow() { send(false); }

bool Pass::LogError(const bw::Error& err) {
  // Set even without a logger, so the runner does not clear the error after this pass.
  logged_ = true;
  return errLog_ != nullptr && errLog_->Update(err);
}

void Pass::send(bool dropSample) {
  for (auto& e : events_) ctx_->SendEvent(std::move(e));
  events_.clear();
  if (!dropSample && !sample_.Empty()) {
    if (kept_ != nullptr && !repeated_) *kept_ = sample_;
    ctx_->Send(std::move(sample_));
  }
  // Rebuilt with host and second, so a pass that used SendNow can add points and be sent again at
  // its end.
  sample_ = core::telemetry::Sample{};
  sample_.Host = ctx_->HostID();
  sample_.Timestamp = ts_;
  repeated_ = false;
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
  std::optional<core::telemetry::Sample> kept;

  while (auto tick = nextTick(ticks, ctx.Stop())) {
    Pass pass(ctx, *tick);
    if (o.repeatLast) pass.kept_ = &kept;
    pass.errLog_ = &errLog;
    // After Pause(59) at a read, ticks 1 to 59 only repeat the kept sample and the 60th collects.
    if (paused > 0) {
      --paused;
      if (pass.Repeat()) pass.send(false);
      continue;
    }
    Next next = c.Collect(pass);

    if (!next.Health().empty()) ctx.Report(next.Health(), next.Text());
    if (next.Err()) {
      errLog.Update(*next.Err());
    } else if (next.Health() == checkin::kOK && !pass.logged_) {
      errLog.Update(std::nullopt);
    }
    // Sent before End is checked, so the final pass's events and sample still go out.
    pass.send(next.Dropped());
    if (next.Ends()) return;
    paused = next.Paused();
  }
}

}  // namespace bw::bw_mysql_metrics::collectors
