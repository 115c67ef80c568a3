#pragma once
// The event reporter: one task that drains the agent's event queue and
// creates each event through the API, except that event types registered as
// once-per-interval reach the API at most once per resend interval.
//
//   eventreporter::AddOnceType("Database Connection Error");   // start-up
//   chan::Task t = chan::Go("sendEvents", [&] {
//     eventreporter::ReportEvents(apiClient->Events, eventQueue, sub->C(), 1h, nullptr);
//   });
//   ...
//   eventreporter::SendEvent(&eventQueue, ev);  // any task, never waits
//
// A once-type event is parked until the next tick; a newer one of the same
// type replaces it. At the tick it is sent when its type was last sent more
// than the interval before, else dropped. When the ticks end, every parked
// event is sent whatever the interval, and the task returns.

#include <chrono>
#include <string>

#include "api-client/records.h"
#include "api-client/services.h"
#include "chan/queue.h"
#include "chan/signal.h"
#include "clock/clock.h"
#include "errors/errors.h"

namespace bw::eventreporter {

// The agent's event queue. Events travel by value; the reporter owns what it
// takes.
using EventQueue = chan::Queue<api_client::Event>;
// Tick instants (a ticker subscription's queue).
using TickQueue = chan::Queue<clock::TimePoint>;

// Puts the event on the queue without waiting. False when there is no queue,
// or when the queue is full (debug line "Unable to send event - events
// channel full.") or closed. Any task.
bool SendEvent(EventQueue* queue, api_client::Event event);

// Registers an event type as once-per-interval. Must happen before
// ReportEvents starts: the reporter reads the set once, when it starts. Any
// thread.
void AddOnceType(const std::string& type);

// The reporter task. Waits for events and ticks until the tick queue is
// closed: then sends every parked event, fires finish (when given) and
// returns. A closed event queue is no longer read; ticks are still served.
// Ticks take precedence over waiting events, so at shutdown events still
// queued are not read. Each event is created once; a failure is logged
// ("error sending event to API:") and the event is lost.
void ReportEvents(api_client::EventsService& api, EventQueue& events, TickQueue& ticks,
                  std::chrono::nanoseconds resendInterval, chan::Signal* finish);

}  // namespace bw::eventreporter
