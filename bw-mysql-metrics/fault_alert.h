#pragma once
// The fault high-alert flag: while another agent of the host has reported a
// fault recently, collectors may do their once-per-period work on any tick.

#include <functional>

#include "api-client/records.h"
#include "chan/queue.h"
#include "common/atomic_bool.h"
#include "core/polytick/polytick.h"
#include "text/duration.h"

namespace bw::bw_mysql_metrics {

using FaultQueue = chan::Queue<api_client::Event>;

inline constexpr char kFaultAlertEnded[] = "fault high-alert period ended";

// The "sendFaults" task body. A fault notice (its content ignored) marks the
// time of the last tick seen; at each tick the flag is true while that mark
// is at most faultDuration old (never before the first notice), and ok runs
// (the task's check-in). Logs kFaultAlertEnded when the flag falls. Returns
// when the tick queue is closed. One task; the flag may be read anywhere.
void SendFaults(FaultQueue& faultsReceived, core::polytick::TickQueue& ticks, text::Duration faultDuration,
                common::AtomicBool& faultHighAlert, const std::function<void()>& ok);

}  // namespace bw::bw_mysql_metrics
