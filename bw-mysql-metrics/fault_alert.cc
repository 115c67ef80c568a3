#include "bw-mysql-metrics/fault_alert.h"

#include "chan/select.h"
#include "log/log.h"

namespace bw::bw_mysql_metrics {

void SendFaults(FaultQueue& faultsReceived, core::polytick::TickQueue& ticks, text::Duration faultDuration,
                common::AtomicBool& faultHighAlert, const std::function<void()>& ok) {
  const clock::TimePoint zero{};
  clock::TimePoint lastTick = zero;
  clock::TimePoint lastFault = zero;
  bool faultsOpen = true;
  for (;;) {
    // Ticks first: a closed tick queue ends the task even while notices keep coming.
    if (faultsOpen) {
      chan::Select({&ticks, &faultsReceived});
    } else {
      chan::Select({&ticks});
    }
    if (ticks.Ready()) {
      auto t = ticks.TryReceive();
      if (!t) {
        if (ticks.Closed()) return;
        continue;
      }
      lastTick = *t;
      const bool alert = lastFault != zero && *t - lastFault <= faultDuration;
      const bool was = faultHighAlert.Set(alert);
      if (was && !alert) log::Println(kFaultAlertEnded);
      ok();
      continue;
    }
    if (auto fault = faultsReceived.TryReceive()) {
      lastFault = lastTick;
    } else if (faultsReceived.Closed()) {
      faultsOpen = false;
    }
  }
}

}  // namespace bw::bw_mysql_metrics
