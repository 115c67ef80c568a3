#pragma once
// Action timers: a collector wraps one run of an action (a query pass, a size
// scan) in a timer. When the run is still going after its stale time, or
// ends after its expected duration, the timer logs and sends an event.
//
//   action::Timer t = action::Start("getSizeMetrics", 10s, 0s);
//   scan();
//   t.Done();   // reports when the run took more than 10 s
//
// A run that went stale is reported twice: the stale report while it runs
// and the end report at Done. A timer with a moving average judges (and
// words) its end report by the smoothed duration of all runs that share the
// average, not by the single run.
//
// Threads: a Timer belongs to the task that runs the action; Done,
// Exceeded and FinishTs are called from that task only. One process-wide
// task watches every running timer's stale time; a timer leaves its watch
// with the stale report, at Done, or when it is destroyed (which waits for
// a stale report being sent).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api-client/records.h"
#include "api-client/services.h"
#include "clock/clock.h"
#include "ewma/ewma.h"
#include "errors/errors.h"

namespace bw::action {

// The text of a report for a duration.
using MessageFunc = std::function<std::string(std::chrono::nanoseconds)>;

// Options of one timer; an empty or zero field takes the default named.
struct TimerOptions {
  // Runs longer than this are reported at Done; 0: no limit.
  std::chrono::nanoseconds MaxExpected{0};
  // Level of the end report; "warn".
  std::string LevelDone;
  // Message of the end report; "Action "<name>" completed after <duration>".
  MessageFunc MsgDone;
  // Event type of both reports; "Stale Action".
  std::string EvtTypeDone;
  // A run still going after this is reported at once; 0: no stale watch.
  std::chrono::nanoseconds Stale{0};
  // Level of the stale report; "warn".
  std::string LevelStale;
  // Message of the stale report; "Action "<name>" stale after <elapsed>".
  MessageFunc MsgStale;
  // Log every normal end at debug level.
  bool LogCompletion = false;
  // The events service used when none is given to the timer; none: reports
  // are logged but not sent. It must outlive the timers.
  api_client::EventsService* client = nullptr;
};

// One run of an action. Movable, not copyable.
class Timer {
 public:
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  // Ends the stale watch quietly if it is still waiting; waits for a stale
  // report being sent.
  ~Timer();

  // Ends the run and returns its real duration. Reports the end when the run
  // (or, with a moving average, the average including it) took longer than
  // the maximum expected duration, or when the run went stale. Later calls
  // return the same duration and do nothing else.
  std::chrono::nanoseconds Done();
  // Whether Done reported the end.
  bool Exceeded() const;
  // When Done was called; the zero time before.
  clock::TimePoint FinishTs() const;

  struct State;  // shared with the stale watch

 private:
  friend Timer NewEWMATimer(api_client::EventsService*, uint64_t, const std::string&, const TimerOptions*,
                            std::shared_ptr<ewma::MovingAverage>);
  explicit Timer(std::shared_ptr<State> s);
  // Leaves the stale watch; true when the stale report came first.
  bool endWatch();

  std::shared_ptr<State> s_;
};

// NewEWMATimer without a moving average.
Timer NewTimer(api_client::EventsService* apiClient, uint64_t hostID, const std::string& name,
               const TimerOptions* opts);

// Starts a timer for the action name. Reports go through apiClient when
// given, else the options' client, else nowhere. opts may be null (all
// defaults); avg may be null. The average, when given, is updated by Done
// and must be used by one task at a time. The run is measured on the clock
// given to Setup (the real clock before).
Timer NewEWMATimer(api_client::EventsService* apiClient, uint64_t hostID, const std::string& name,
                   const TimerOptions* opts, std::shared_ptr<ewma::MovingAverage> avg);

// Sets the process-wide values the timers use: the API's events service
// (null: reports are only logged), the host id and the clock every run is
// measured on, and resets the default options to "stale after 60 s", every
// other field empty. Start-up calls it before any task runs; any thread. The
// service and the clock must outlive every timer.
void Setup(api_client::EventsService* apiClient, uint64_t hostID, const clock::Clock& clock);

// A timer with the default options, the maximum expected duration and the
// stale time replaced by the arguments that are above 0, the process-wide
// client and host id.
Timer Start(const std::string& name, std::chrono::nanoseconds maxExpected,
            std::chrono::nanoseconds stale);

// Options shared by the timers of one collector, with a moving average of
// their durations.
struct ewmaContext {
  std::shared_ptr<TimerOptions> Opts;
  std::shared_ptr<ewma::MovingAverage> avg;

  // NewEWMATimer with the process-wide client and host id, the context's
  // options and its moving average.
  Timer Start(const std::string& name) const;
};

// A context with fresh, all-empty options and a new
// moving average without an age; the caller fills Opts.
ewmaContext NewDefaultEWMAContext();

}  // namespace bw::action
