/*
 * Implements the reporter as a stepper. Step waits and Poll checks without waiting for a ready
 * source, the variables queue (index 0) or the ticker subscription; handle then calls onVars,
 * which merges maps into pending_ and arms the subscription, or onTick, which sends pending_. The
 * subscription's period is the send timer: SetPeriod(0, 0) pauses it, a nonzero period arms it.
 * SendVarsToAPI steps until done_ is set.
 */
#include "common/sendstuff/sendstuff.h"

#include <utility>

#include "chan/select.h"
#include "common/sendstuff/sendstuff_internal.h"
#include "log/log.h"

namespace bw::common::sendstuff {
namespace internal {
namespace {

// "map[a:1 b:2]", keys in order.
std::string mapText(const Variables& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

}  // namespace

varsReporter::varsReporter(VarsQueue& vars, api_client::HostsService& api, uint64_t hostID,
                           core::polytick::Ticker& ticker, bool changesOnly, Options options)
    : in_(&vars),
      api_(api),
      hostID_(hostID),
      changesOnly_(changesOnly),
      draw_(std::move(options.draw)),
      rng_(std::random_device{}()) {
  if (options.startCheckin) checkin_ = options.startCheckin(kTaskName);
  sub_ = ticker.Subscribe(kTaskName);
  // Paused: no ticks come until a map arms a send.
  sub_->SetPeriod(0, 0);
  ticks_ = &sub_->C();
}

varsReporter::~varsReporter() {
  sub_->Unsubscribe();
  if (checkin_) checkin_->Exit();
}

bool varsReporter::Step() {
  if (done_) return false;
  return handle(chan::Select({in_, ticks_}));
}

bool varsReporter::Poll() {
  while (!done_) {
    // A zero wait gives none when neither source is ready, ending the loop.
    std::optional<std::size_t> ready = chan::SelectFor({in_, ticks_}, std::chrono::nanoseconds::zero());
    if (!ready) break;
    handle(*ready);
  }
  return !done_;
}

bool varsReporter::handle(std::size_t ready) {
  if (ready == 0) {
    // A ready queue that gives no map has closed.
    std::optional<Variables> m = in_->TryReceive();
    if (m) {
      onVars(*m);
    } else {
      // No more maps: end now, or after the pending batch is out.
      in_ = nullptr;
      if (pending_.empty()) done_ = true;
    }
    return !done_;
  }
  // A ready tick queue that gives no tick means the ticks have ended.
  if (!ticks_->TryReceive()) {
    if (!pending_.empty()) log::Warnln("exiting SendVarsToAPI with", pending_.size(), "unsent variables");
    done_ = true;
    return false;
  }
  // Once the queue has closed, the first successful send ends the task.
  if (onTick() && in_ == nullptr) done_ = true;
  return !done_;
}

void varsReporter::onVars(const Variables& m) {
  int copied = 0;
  for (const auto& [k, v] : m) {
    if (changesOnly_) {
      auto it = known_.find(k);
      // Changes-only: a value equal to the last one seen is dropped; known_ is updated on arrival,
      // whether or not the send later succeeds.
      if (it != known_.end() && it->second == v) continue;
      known_[k] = v;
    }
    pending_[k] = v;
    ++copied;
  }
  // A map with nothing new leaves the timer alone; after ten postponements the armed send is no
  // longer moved.
  if (copied == 0 || count_ >= kMaxPostpones) return;
  // Logged on the tenth postponement, at most once per reporter, since hammered_ is never reset.
  if (count_ == kMaxPostpones - 1 && !hammered_) {
    hammered_ = true;
    if (pending_.size() >= kHammeredListMax) {
      log::Printf("SendVarsToAPI hammered by %d vars", pending_.size());
    } else {
      log::Printf("SendVarsToAPI hammered by %s", mapText(pending_));
    }
  }
  const int64_t r = draw_ ? draw_() : std::uniform_int_distribution<int64_t>(0, 599)(rng_);
  // With r = 17 the period is 317 ticks: the tests see the send five ticks later, then a retry
  // every 317 ticks.
  sub_->SetPeriod(kRetryTicks + r, kRetryTicks - kArmTicks + r);
  ++count_;
}

bool varsReporter::onTick() {
  if (!pending_.empty()) {
    log::Printf("sending %d variables to API", pending_.size());
    const Result<api_client::ApiResponse> reply = api_.ReportVariables(hostID_, pending_);
    // Any status other than 200, even another 2xx, counts as a failure.
    if (!reply || reply->status_code != 200) {
      if (checkin_) checkin_->Error("");
      if (!reply) {
        log::Warnln("error sending variables:", reply.error());
      } else {
        log::Warnln("error sending variables:", reply->status_code, reply->status);
      }
      // Keep the batch and the period: the retry comes a period later
      // unless new variables move it.
      count_ = 0;
      return false;
    }
  }
  // Also reached on a tick with nothing pending, which pauses the timer again.
  sub_->SetPeriod(0, 0);
  if (checkin_) checkin_->Ok();
  pending_ = Variables{};
  count_ = 0;
  return true;
}

}  // namespace internal

void SendVarsToAPI(VarsQueue& vars, api_client::HostsService& api, uint64_t hostID, core::polytick::Ticker& ticker,
                   bool changesOnly, Options options) {
  internal::varsReporter r(vars, api, hostID, ticker, changesOnly, std::move(options));
  while (r.Step()) {
  }
}

}  // namespace bw::common::sendstuff
