#pragma once
// Task health: every long-running task reports its status under its name
// into one process-wide check-in table, and once a minute the whole table
// goes to the API as the agent's check-in.
//
//   auto health = checkin::StartWithTimeout("sendEvents", 2min);
//   checkin::WithExit(*health, [&] {
//     while (auto t = ticks.Receive()) health->CondOk(sendOnce(*t).has_value());
//   });
//
// A task either holds a handle (State, from Start or StartWithTimeout) or
// writes its status straight into the table with Update. A handle made with a
// time-out has a watchdog that marks the task "Timeout" when it stays silent
// that long. Entries are never removed: a finished task stays in the table
// with its final status ("ExitedOK", "ExitedWarn" or "Exited", see Update).
//
// Threads: every function may be called from any task. The table and the
// check-in template share one process-wide mutex, held only while they are
// read or written, never during an API call. A handle has its own mutex;
// reporting takes the handle's mutex and then the table's, never the other
// way round.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api-client/records.h"
#include "api-client/services.h"
#include "clock/clock.h"
#include "core/polytick/polytick.h"
#include "errors/errors.h"

namespace bw::checkin {

// The statuses a task can have in the table.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kTimeout = "Timeout";
// Requested by a task that ends; stored refined into one of the three below.
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// The check-ins are sent once per this many seconds, at a second inside the
// period that depends on the host.
inline constexpr uint32_t kSendPeriodSeconds = 60;
// The watchdog repeats its warning for a silent task at most this often.
inline constexpr std::chrono::seconds kTimeoutWarnInterval{60};

// One task's health handle. Made by Start or StartWithTimeout; shared by the
// task and whoever follows it (a feature mirroring it). Every operation may be
// called from any thread.
class State {
 public:
  // Hears every status stored through this handle or by its watchdog. Runs
  // under the handle's mutex, on the reporting task or the watchdog's task;
  // it must not report through the same handle.
  using Callback = std::function<void(const std::string& stored_status)>;

  virtual ~State() = default;

  // true: Ok(); false: Error with an empty event text.
  virtual void CondOk(bool ok) = 0;
  // Stores "Error" with the event text.
  virtual void Error(std::string_view event) = 0;
  // The task's on-exit step: stores "Exited" (refined, see Update) and ends
  // the handle: any later report through it, and a second Exit, is a caller
  // bug (std::logic_error "checkin <status> for exited <name>").
  // Called inside a catch handler, Exit counts the task as ending through
  // that failure: it stores "Error" (empty event text), then "Exited", and
  // throws the same failure again so that the restart wrapper still sees it.
  virtual void Exit() = 0;
  // The task's status as stored in the table ("" when the name has none).
  virtual std::string Get() const = 0;
  virtual const std::string& Name() const = 0;
  // Stores "OK" with an empty event text.
  virtual void Ok() = 0;
  // Installs the one callback of this handle, replacing any earlier one.
  virtual void Subscribe(Callback cb) = 0;
  // Stores "Unfinished" with the event text.
  virtual void Unfinished(std::string_view event) = 0;
  // Stores "Warn" with the event text.
  virtual void Warn(std::string_view event) = 0;
};

// Runs body with state.Exit() as its on-exit step: a body that returns ends
// with "Exited"; a body that throws ends with "Error" and "Exited", and the
// failure goes on to the caller.
template <typename F>
void WithExit(State& state, F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    state.Exit();  // rethrows the failure
    throw;         // not reached
  }
  state.Exit();
}

// Fills the check-in template (process id, version, start time, and the build
// identifier: the text after the last blank of build when that blank is not
// its first character, else "") and keeps the agent name and the API's
// agents service (null: Send sends nothing) for Send. From then on every time
// the package reads or waits for (the table's times, the template's, the
// schedule of SendLoop, the watchdogs) comes from clk; before, from the real
// clock. Start-up, before the first Send and before tasks use the package;
// agents and clk must outlive every use.
void Setup(std::string agent, std::string version, std::string_view build, api_client::AgentsService* agents,
           const clock::Clock& clk);

// Stores {name, status, event, now} in the table and returns the status
// actually stored. A requested "Exited" is refined by the status stored
// before: none, "Started", "OK" or "ExitedOK" give "ExitedOK"; "Warn" or
// "ExitedWarn" give "ExitedWarn"; anything else keeps "Exited". Any other
// text is stored as it is.
std::string Update(std::string_view name, std::string_view status, std::string_view event);

// A handle for the task name, after storing "Started" for it. With a time-out
// above zero a watchdog task follows the handle: when no report came for
// that long it stores "Timeout" (once per silence, telling the callback) and
// warns "checkin timeout for <name>" at once and then at most once a minute
// while the silence lasts. The watchdog ends when the handle exits or is
// destroyed.
std::shared_ptr<State> StartWithTimeout(std::string name, std::chrono::nanoseconds timeout);
// StartWithTimeout(name, 0): no watchdog.
std::shared_ptr<State> Start(std::string name);

// Posts one check-in (the template with every table entry) through the
// agents service kept by Setup and logs the outcome. Never retries.
void Send(uint64_t host_id);

// The check-in task: sends at the first tick, then once a minute at the
// second that RandomlyWithin picks for the minute and the host's low 32 bits.
// Returns when the tick queue is closed.
void SendLoop(uint64_t host_id, core::polytick::TickQueue& ticks);

// Sends the event "Agent Startup" ("<agent> starting version <version>").
void SendStartupEvent(api_client::EventsService& events, uint64_t host_id, std::string_view agent,
                      std::string_view version);
// Sends the event "Agent Shutdown" with the message and returns the events
// call's result, so the shutdown can tell a sent event from a failed or timed
// out one (the failure is also logged here).
Result<api_client::ApiResponse> SendShutdownEvent(api_client::EventsService& events, uint64_t host_id,
                                                  std::string_view message);

}  // namespace bw::checkin
