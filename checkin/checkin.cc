/*
 * Keeps the process-wide check-in table of task statuses and sends it to the API. Handles from
 * Start or StartWithTimeout write through report, which holds the handle's mutex and then, inside
 * Update, the package mutex; an optional watchdog task shares the handle's Core and marks a silent
 * task "Timeout". Setup fills the template and picks the clock every time is read from. Send
 * copies template and table under the package lock and calls the API outside it, and SendLoop
 * calls Send on ticks, once per minute at a second chosen by the host id.
 */
#include "checkin/checkin.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "api-client/event.h"
#include "chan/task.h"
#include "checkin/checkin_internal.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace bw::checkin {
namespace {

inline constexpr std::string_view kStartupEventType = "Agent Startup";
inline constexpr std::string_view kShutdownEventType = "Agent Shutdown";
inline constexpr std::string_view kEventLevel = "info";

// Null means the real clock; an atomic so that a test's swap is seen by the
// tasks it starts afterwards.
std::atomic<const clock::Clock*> g_clock{nullptr};

// Every time the package reads goes through here, so once Setup stores a fake clock the table's
// times, the template and new watchdogs all follow it.
const clock::Clock& pkgClock() {
  const clock::Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : clock::Real();
}

core::ts::Ts nowTs() { return core::ts::FromTime(pkgClock().Now()); }

// One mutex guards all four fields; agents is kept as given by Setup and not owned.
struct Package {
  std::mutex mu;
  std::map<std::string, api_client::AgentTaskStatus, std::less<>> table;  // guarded by mu
  api_client::AgentStatus tmpl;                                           // guarded by mu
  api_client::AgentsService* agents = nullptr;                            // guarded by mu
  std::string agent;                                                      // guarded by mu
};

// Never destroyed: tasks may still report while the process is ending.
Package& pkg() {
  static Package* p = new Package;
  return *p;
}

// current is the status stored before; e.g. "Warn" gives "ExitedWarn" and "Error" or "Timeout"
// give "Exited", while "ExitedOK" and "ExitedWarn" map to themselves so a second "Exited" keeps
// the first refinement.
std::string refineExited(std::string_view current) {
  if (current.empty() || current == kStarted || current == kOK || current == kExitedOK) {
    return std::string(kExitedOK);
  }
  if (current == kWarn || current == kExitedWarn) return std::string(kExitedWarn);
  return std::string(kExited);
}

// "hh:mm:ss" in UTC.
std::string timeOfDay(core::ts::Ts t) {
  // gmtime_r fills the caller's tm, so concurrent callers never share a buffer; e.g. 90 seconds
  // gives "00:01:30".
  const std::time_t secs = static_cast<std::time_t>(t.Seconds());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The event's start is the package clock's current second and its level is always "info".
api_client::Event agentEvent(uint64_t host_id, std::string_view type, std::string message) {
  return api_client::NewEvent(nowTs().Seconds(), host_id, std::string(type), std::string(kEventLevel),
                              std::move(message));
}

// The one implementation of State. The watchdog task shares the handle's
// fields (core) rather than the handle, so dropping the last handle stops
// and joins the watchdog instead of keeping it alive for ever.
class checkinState final : public State {
 public:
  explicit checkinState(std::string name) : core_(std::make_shared<Core>()) { core_->name = std::move(name); }
  ~checkinState() override = default;  // watchdog_ is stopped and joined first

  void CondOk(bool ok) override {
    if (ok) {
      Ok();
    } else {
      Error("");
    }
  }
  void Error(std::string_view event) override { report(kError, event); }
  void Exit() override {
    // current_exception is non-null only inside a catch handler, as in WithExit; storing "Error"
    // first makes the refinement of "Exited" give plain "Exited".
    if (std::exception_ptr failure = std::current_exception()) {
      report(kError, "");
      report(kExited, "");
      // Only a request: the watchdog also returns by itself once it sees exited, and is joined
      // when the handle is destroyed.
      watchdog_.RequestStop();
      std::rethrow_exception(failure);
    }
    report(kExited, "");
    watchdog_.RequestStop();
  }
  std::string Get() const override {
    Package& p = pkg();
    std::lock_guard lock(p.mu);
    // Looks the name up in the shared table, so a status written straight through Update under the
    // same name is seen too.
    auto it = p.table.find(core_->name);
    return it == p.table.end() ? std::string() : it->second.Status;
  }
  const std::string& Name() const override { return core_->name; }
  void Ok() override { report(kOK, ""); }
  void Subscribe(Callback cb) override {
    std::lock_guard lock(core_->mu);
    core_->cb = std::move(cb);
  }
  void Unfinished(std::string_view event) override { report(kUnfinished, event); }
  void Warn(std::string_view event) override { report(kWarn, event); }

  // Starts the watchdog; once, right after construction.
  void Watch(std::chrono::nanoseconds timeout) {
    {
      std::lock_guard lock(core_->mu);
      // last_report is set before the watchdog starts, so its first sleep counts from here rather
      // than from an unset time.
      core_->watched = true;
      core_->last_report = pkgClock().Now();
    }
    // The lambda holds its own shared_ptr to Core and binds the clock current at this call, which
    // must outlive the watchdog.
    watchdog_ = chan::Go("checkinWatchdog", [core = core_, timeout, &clk = pkgClock()](
                                                const chan::Signal& stop) { watch(*core, timeout, clk, stop); });
  }

 private:
  struct Core {
    std::string name;  // fixed after construction
    std::mutex mu;
    bool watched = false;         // guarded by mu
    clock::TimePoint last_report;  // guarded by mu; only kept when watched
    Callback cb;                  // guarded by mu
    bool exited = false;          // guarded by mu
  };

  // The handle's mutex is held across Update and the callback, so callbacks hear statuses in
  // stored order and the watchdog cannot look between storing and stamping last_report.
  void report(std::string_view status, std::string_view event) {
    std::lock_guard lock(core_->mu);
    // Throws before anything is stored, so a report after Exit leaves the table unchanged.
    if (core_->exited) {
      throw std::logic_error("checkin " + std::string(status) + " for exited " + core_->name);
    }
    const std::string stored = Update(core_->name, status, event);
    if (core_->watched) core_->last_report = pkgClock().Now();
    if (status == kExited) core_->exited = true;
    if (core_->cb) core_->cb(stored);
  }

  // Sleeps without the handle's mutex and holds it while it looks.
  static void watch(Core& core, std::chrono::nanoseconds timeout, const clock::Clock& clk,
                    const chan::Signal& stop) {
    std::chrono::nanoseconds sleep = timeout;
    bool timed_out = false;
    std::optional<clock::TimePoint> last_warning;
    // Example with timeout 2min: a report 90s into the first sleep gives since 30s on waking, so
    // the next sleep is 90s, ending exactly two minutes after that report.
    while (clk.SleepFor(sleep, &stop)) {
      std::lock_guard lock(core.mu);
      if (core.exited) return;
      const clock::TimePoint now = clk.Now();
      const auto since = now - core.last_report;
      if (since < timeout) {
        sleep = timeout - since;
        // A report arrived within the timeout, which ends the silence; the next silence stores
        // "Timeout" again.
        timed_out = false;
        continue;
      }
      // "Timeout" is stored and heard once per silence, however many times the watchdog wakes
      // during it.
      if (!timed_out) {
        const std::string stored = Update(core.name, kTimeout, "");
        if (core.cb) core.cb(stored);
      }
      // The first timeout warns at once; later wakes warn only when a minute has passed since the
      // last warning, e.g. timeout 10s warns at 0s, 60s, 120s of the silence.
      if (!last_warning || now - *last_warning >= kTimeoutWarnInterval) {
        log::Warnln("checkin timeout for", core.name);
        last_warning = now;
      }
      timed_out = true;
      sleep = timeout;
    }
  }

  std::shared_ptr<Core> core_;
  chan::Task watchdog_;  // after core_: destroyed (stopped and joined) first
};

}  // namespace

// The clock is stored first so the nowTs call below already reads it.
void Setup(std::string agent, std::string version, std::string_view build, api_client::AgentsService* agents,
           const clock::Clock& clk) {
  g_clock.store(&clk, std::memory_order_release);
  std::string sha;
  // Example "v1 x": the last blank is at 2, so sha is "x"; a blank at 0 is excluded and a trailing
  // blank leaves "".
  const std::size_t blank = build.rfind(' ');
  if (blank != std::string_view::npos && blank > 0) sha = std::string(build.substr(blank + 1));

  Package& p = pkg();
  std::lock_guard lock(p.mu);
  const core::ts::Ts now = nowTs();
  // The template is rebuilt wholesale, so a second Setup keeps nothing from the first; Tasks is an
  // empty list, never absent.
  p.tmpl = api_client::AgentStatus{};
  p.tmpl.Pid = static_cast<int64_t>(::getpid());
  p.tmpl.Version = std::move(version);
  p.tmpl.Started = now.Seconds();
  p.tmpl.Ts = now.Seconds();
  p.tmpl.Sha = std::move(sha);
  p.tmpl.Tasks = std::vector<api_client::AgentTaskStatus>{};
  p.agents = agents;
  p.agent = std::move(agent);
}

std::string Update(std::string_view name, std::string_view status, std::string_view event) {
  Package& p = pkg();
  std::lock_guard lock(p.mu);
  auto it = p.table.find(name);
  std::string stored(status);
  // The refinement reads the entry stored before this call, which is then replaced whole, event
  // and time included.
  if (status == kExited) stored = refineExited(it == p.table.end() ? std::string_view() : it->second.Status);
  api_client::AgentTaskStatus entry{std::string(name), stored, std::string(event), nowTs().Seconds()};
  if (it == p.table.end()) {
    p.table.emplace(std::string(name), std::move(entry));
  } else {
    it->second = std::move(entry);
  }
  return stored;
}

std::shared_ptr<State> StartWithTimeout(std::string name, std::chrono::nanoseconds timeout) {
  log::Debugln("checkin start for", name);
  auto state = std::make_shared<checkinState>(name);
  Update(name, kStarted, "");
  // Only a positive timeout starts a watchdog; zero or negative leaves the handle unwatched.
  if (timeout > std::chrono::nanoseconds::zero()) state->Watch(timeout);
  return state;
}

std::shared_ptr<State> Start(std::string name) {
  return StartWithTimeout(std::move(name), std::chrono::nanoseconds::zero());
}

void Send(uint64_t host_id) {
  api_client::AgentStatus status;
  api_client::AgentsService* agents = nullptr;
  std::string agent;
  {
    Package& p = pkg();
    std::lock_guard lock(p.mu);
    // The template's own Ts is refreshed so each check-in carries its send time.
    p.tmpl.Ts = nowTs().Seconds();
    status = p.tmpl;
    status.Tasks = std::vector<api_client::AgentTaskStatus>{};
    status.Tasks->reserve(p.table.size());
    // Entries come out in name order, since the table is a std::map.
    for (const auto& [name, task] : p.table) status.Tasks->push_back(task);
    agents = p.agents;
    agent = p.agent;
  }
  // Everything needed was copied under the lock, so the API call below runs holding no mutex.
  if (agents == nullptr) {
    // Setup was skipped: a wiring bug, but not one worth ending the agent for.
    log::Warnln("checkin failed:", "no API client set up");
    return;
  }
  const Result<api_client::ApiResponse> reply = agents->CheckIn(host_id, agent, status);
  if (!reply) {
    log::Warnln("checkin failed:", reply.error());
  } else if (reply->status_code != 200) {
    log::Println("checkin failed with http status", reply->status_code, reply->status);
  } else {
    log::Println("checkin OK");
  }
}

void SendLoop(uint64_t host_id, core::polytick::TickQueue& ticks) {
  // Only the low 32 bits of the host id choose the second within each minute.
  const uint32_t salt = static_cast<uint32_t>(host_id);
  core::ts::Ts next;
  while (std::optional<clock::TimePoint> t = ticks.Receive()) {
    const core::ts::Ts now = core::ts::FromTime(*t);
    // next is zero until the first send, so the first tick always sends; later ticks before next
    // are skipped.
    if (next.Seconds() != 0 && now < next) continue;
    Send(host_id);
    // The next time is taken from the package clock after the send, not from the tick, then moved
    // into the following minute by Ceil and RandomlyWithin.
    next = nowTs().Ceil(kSendPeriodSeconds).RandomlyWithin(kSendPeriodSeconds, salt);
    log::Debugln("\tCheckin done! Go again at", timeOfDay(next));
  }
}

void SendStartupEvent(api_client::EventsService& events, uint64_t host_id, std::string_view agent,
                      std::string_view version) {
  api_client::Event ev = agentEvent(host_id, kStartupEventType,
                                    std::string(agent) + " starting version " + std::string(version));
  if (!events.Create(ev)) {
    log::Println("could not send agent startup event to API");
  } else {
    log::Println("sent agent startup event to API");
  }
}

Result<api_client::ApiResponse> SendShutdownEvent(api_client::EventsService& events, uint64_t host_id,
                                                  std::string_view message) {
  log::Println("sending shutdown event");
  api_client::Event ev = agentEvent(host_id, kShutdownEventType, std::string(message));
  Result<api_client::ApiResponse> reply = events.Create(ev);
  if (!reply) log::Println("could not send shutdown event:", reply.error());
  return reply;
}

namespace internal {

// Copies into a map with the default comparator, the type the header promises.
std::map<std::string, api_client::AgentTaskStatus> Table() {
  Package& p = pkg();
  std::lock_guard lock(p.mu);
  return {p.table.begin(), p.table.end()};
}

api_client::AgentStatus Template() {
  Package& p = pkg();
  std::lock_guard lock(p.mu);
  return p.tmpl;
}

void ResetForTesting() {
  Package& p = pkg();
  {
    std::lock_guard lock(p.mu);
    p.table.clear();
    p.tmpl = api_client::AgentStatus{};
    p.agents = nullptr;
    p.agent.clear();
  }
  // The clock is reset after the table lock is released; only the clock pointer needs no lock.
  g_clock.store(nullptr, std::memory_order_release);
}

}  // namespace internal
}  // namespace bw::checkin
