#include "eventreporter/eventreporter.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "chan/select.h"
#include "log/log.h"

namespace bw::eventreporter {
namespace {

std::mutex onceMu;
std::set<std::string>& onceTypes() {  // guarded by onceMu
  static auto* types = new std::set<std::string>();
  return *types;
}

std::set<std::string> snapshotOnceTypes() {
  std::lock_guard lock(onceMu);
  return onceTypes();
}

// One once-type: the event waiting for the next tick, and the tick at which
// the type last went out (none: never).
struct eventReport {
  std::optional<api_client::Event> parked;
  std::optional<clock::TimePoint> lastSent;
};

bool sendEvent(api_client::EventsService& api, api_client::Event& e) {
  if (auto st = api.Create(e); !st) {
    log::Warnln("error sending event to API:", st.error());
    return false;
  }
  log::Printf("created event %s/%d (%s)", e.UUID, e.Start, e.Type);
  return true;
}

}  // namespace

bool SendEvent(EventQueue* queue, api_client::Event event) {
  if (queue == nullptr) return false;
  if (!queue->TrySend(std::move(event))) {
    log::Debug("Unable to send event - events channel full.");
    return false;
  }
  return true;
}

void AddOnceType(const std::string& type) {
  std::lock_guard lock(onceMu);
  onceTypes().insert(type);
}

void ReportEvents(api_client::EventsService& api, EventQueue& events, TickQueue& ticks,
                  std::chrono::nanoseconds resendInterval, chan::Signal* finish) {
  const std::set<std::string> once = snapshotOnceTypes();
  std::map<std::string, eventReport> reports;
  EventQueue* in = &events;  // null once the event queue is closed

  // Sends or drops every parked event. tick is none when the ticks ended:
  // then everything parked goes out.
  auto onTick = [&](std::optional<clock::TimePoint> tick) {
    for (auto& [type, r] : reports) {
      if (!r.parked) continue;
      if (!tick || !r.lastSent || *tick - *r.lastSent > resendInterval) {
        sendEvent(api, *r.parked);
        r.lastSent = tick;
      }
      r.parked.reset();
    }
  };

  for (;;) {
    const std::size_t ready = chan::Select({&ticks, in});
    if (ready == 0) {
      std::optional<clock::TimePoint> t = ticks.TryReceive();
      if (!t) {  // the ticks have ended
        onTick(std::nullopt);
        break;
      }
      onTick(t);
      continue;
    }
    std::optional<api_client::Event> e = in->TryReceive();
    if (!e) {
      in = nullptr;
      continue;
    }
    if (once.contains(e->Type)) {
      reports[e->Type].parked = std::move(*e);
    } else {
      sendEvent(api, *e);
    }
  }
  if (finish != nullptr) finish->Fire();
}

}  // namespace bw::eventreporter
