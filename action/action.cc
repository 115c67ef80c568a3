#include "action/action.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>
#include <utility>

#include "api-client/event.h"
#include "chan/signal.h"
#include "chan/task.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "text/duration.h"

namespace bw::action {
namespace {

using std::chrono::nanoseconds;

constexpr const char* kDefaultLevel = "warn";
constexpr const char* kDefaultEventType = "Stale Action";
constexpr nanoseconds kDefaultStale = std::chrono::seconds(60);

// Answers every Create with success and sends nothing.
class nullClient final : public api_client::EventsService {
 public:
  Result<api_client::ApiResponse> Create(api_client::Event&) override { return api_client::ApiResponse{}; }
};

nullClient& nowhere() {
  static nullClient* c = new nullClient;
  return *c;
}

struct globals {
  std::mutex mu;
  api_client::EventsService* apiClient = nullptr;  // guarded by mu
  uint64_t hostID = 0;                     // guarded by mu
  const clock::Clock* clk = nullptr;       // guarded by mu; null: the real clock
  TimerOptions defaultTimerOptions;        // guarded by mu
};

globals& g() {
  static auto* v = [] {
    auto* p = new globals();
    p->defaultTimerOptions.Stale = kDefaultStale;
    return p;
  }();
  return *v;
}

const clock::Clock& processClock() {
  std::lock_guard lock(g().mu);
  return g().clk != nullptr ? *g().clk : clock::Real();
}

log::LogLevel levelOf(const std::string& level) {
  if (level == "crit") return log::LogLevel::kError;
  if (level == "warn") return log::LogLevel::kWarn;
  if (level == "info") return log::LogLevel::kInfo;
  return log::LogLevel::kDebug;
}

MessageFunc defaultMessage(std::string name, const char* verb) {
  return [name = std::move(name), verb](nanoseconds d) {
    return "Action \"" + name + "\" " + verb + " after " + text::FormatDuration(d);
  };
}

}  // namespace

struct Timer::State {
  // Written before the stale watch starts, read by both tasks.
  std::string name;
  uint64_t host = 0;
  std::string eventType;
  api_client::EventsService* client = nullptr;
  const clock::Clock* clk = nullptr;
  clock::TimePoint start;
  nanoseconds stale{0};
  std::string levelStale;
  MessageFunc msgStale;

  // The action's task only.
  nanoseconds maxExpected{0};
  std::string levelDone;
  MessageFunc msgDone;
  std::shared_ptr<ewma::MovingAverage> ewmaRuntime;
  bool logCompletion = false;
  bool finished = false;
  clock::TimePoint done;
  nanoseconds elapsed{0};
  bool exceeded = false;

  // Which of the stale report and Done came first, and whether the report
  // is still being sent.
  std::mutex mu;
  std::condition_variable reported;
  bool staleFired = false;    // guarded by mu
  bool staleStopped = false;  // guarded by mu
  bool reporting = false;     // guarded by mu

  // The watcher's bookkeeping, guarded by its mutex.
  std::multimap<clock::TimePoint, std::shared_ptr<State>>::iterator watchEntry;
  bool watched = false;

  void report(const std::string& level, const std::string& msg) {
    api_client::Event e = api_client::NewEvent(core::ts::FromTime(clk->Now()).Seconds(), host, eventType, level, msg);
    if (auto st = client->Create(e); !st) {
      log::Warnf("failed to send '%s' event (%s): %s", eventType, msg, st.error());
    }
  }

  // The stale report, on the watcher's task, unless Done came first.
  void fireStale() {
    {
      std::lock_guard lock(mu);
      if (staleStopped) return;
      staleFired = true;
      reporting = true;
    }
    const nanoseconds since = clk->Now() - start;
    const std::string level = levelStale.empty() ? kDefaultLevel : levelStale;
    const std::string msg = msgStale ? msgStale(since) : defaultMessage(name, "stale")(since);
    log::Write(levelOf(level), name, ": ", msg);
    report(level, msg);
    std::lock_guard lock(mu);
    reporting = false;
    reported.notify_all();
  }

  // Ends the watch: no stale report from now on; waits for one being sent.
  // True when the stale report came first.
  bool stopWatch() {
    std::unique_lock lock(mu);
    staleStopped = true;
    reported.wait(lock, [this] { return !reporting; });
    return staleFired;
  }
};

namespace {

// The one task that watches every timer with a stale time: the timers wait
// in deadline order and the task sleeps until the earliest, on that timer's
// clock, so a run costs no thread of its own. A run that ends early does not
// wake it: it wakes at the deadline it slept for, finds nothing due and
// sleeps on, about once per stale time. Only a clock other than the real one
// (which lasts for the process) is not slept on once its timer is gone.
// Lives for the process, as the process's other own tasks do (it ends
// through an exit).
class Watcher {
 public:
  static Watcher& Get() {
    static Watcher* w = new Watcher();
    return *w;
  }

  void Add(const std::shared_ptr<Timer::State>& s) {
    std::lock_guard lock(mu_);
    const clock::TimePoint at = s->start + s->stale;
    s->watchEntry = due_.emplace(at, s);
    s->watched = true;
    if (!sleeping_ || at < sleepUntil_ || s->clk != sleepClock_) wake_->Fire();
  }

  void Remove(Timer::State& s) {
    std::unique_lock lock(mu_);
    if (!s.watched) return;
    due_.erase(s.watchEntry);
    s.watched = false;
    if (!sleeping_ || sleepClock_ != s.clk || s.clk == &clock::Real()) return;
    const uint64_t sleep = sleeps_;
    wake_->Fire();
    awake_.wait(lock, [&] { return sleeps_ != sleep; });
  }

 private:
  Watcher() : wake_(std::make_shared<chan::Signal>()) {
    task_ = chan::Go("staleActions", [this](const chan::Signal&) { run(); });
  }

  void run() {
    for (;;) {
      std::shared_ptr<chan::Signal> wake;
      const clock::Clock* clk = nullptr;
      clock::TimePoint at;
      {
        std::lock_guard lock(mu_);
        wake_ = std::make_shared<chan::Signal>();
        wake = wake_;
        if (!due_.empty()) {
          at = due_.begin()->first;
          clk = due_.begin()->second->clk;
          sleeping_ = true;
          sleepUntil_ = at;
          sleepClock_ = clk;
        }
      }
      if (clk == nullptr) {
        wake->Wait();
        continue;
      }
      const bool reached = clk->SleepUntil(at, wake.get());  // false: woken
      std::vector<std::shared_ptr<Timer::State>> stale;
      {
        std::lock_guard lock(mu_);
        sleeping_ = false;
        ++sleeps_;
        awake_.notify_all();
        if (!reached) continue;
        for (auto it = due_.begin(); it != due_.end() && it->first <= at;) {
          if (it->second->clk != clk) {
            ++it;
            continue;
          }
          it->second->watched = false;
          stale.push_back(std::move(it->second));
          it = due_.erase(it);
        }
      }
      for (auto& s : stale) s->fireStale();
    }
  }

  std::mutex mu_;
  std::multimap<clock::TimePoint, std::shared_ptr<Timer::State>> due_;  // guarded by mu_
  std::shared_ptr<chan::Signal> wake_;                                  // guarded by mu_
  // The sleep in progress, and how many have ended; guarded by mu_.
  bool sleeping_ = false;
  clock::TimePoint sleepUntil_;
  const clock::Clock* sleepClock_ = nullptr;
  uint64_t sleeps_ = 0;
  std::condition_variable awake_;  // a sleep ended
  chan::Task task_;
};

}  // namespace

Timer::Timer(std::shared_ptr<State> s) : s_(std::move(s)) {}
Timer::Timer(Timer&&) noexcept = default;

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    endWatch();
    s_ = std::move(other.s_);
  }
  return *this;
}

Timer::~Timer() { endWatch(); }

bool Timer::endWatch() {
  if (!s_ || s_->stale == nanoseconds::zero()) return false;
  Watcher::Get().Remove(*s_);
  return s_->stopWatch();
}

nanoseconds Timer::Done() {
  State& s = *s_;
  if (s.finished) return s.elapsed;
  s.finished = true;
  s.done = s.clk->Now();
  s.elapsed = s.done - s.start;
  const bool wentStale = endWatch();

  nanoseconds judged = s.elapsed;
  if (s.ewmaRuntime) {
    s.ewmaRuntime->Add(static_cast<double>(s.elapsed.count()));
    judged = nanoseconds(static_cast<int64_t>(s.ewmaRuntime->Value()));
  }
  s.exceeded = (judged > s.maxExpected && s.maxExpected > nanoseconds::zero()) || wentStale;
  if (!s.exceeded && !s.logCompletion) return s.elapsed;

  // Worded only when it is written: most runs end quietly.
  const std::string msg = s.msgDone ? s.msgDone(judged) : defaultMessage(s.name, "completed")(judged);
  if (s.exceeded) {
    log::Write(levelOf(s.levelDone), s.eventType, ": ", msg);
    s.report(s.levelDone, msg);
  } else {
    log::Debug(s.eventType, ": ", msg);
  }
  return s.elapsed;
}

bool Timer::Exceeded() const { return s_->exceeded; }

clock::TimePoint Timer::FinishTs() const { return s_->done; }

Timer NewTimer(api_client::EventsService* apiClient, uint64_t hostID, const std::string& name,
               const TimerOptions* opts) {
  return NewEWMATimer(apiClient, hostID, name, opts, nullptr);
}

Timer NewEWMATimer(api_client::EventsService* apiClient, uint64_t hostID, const std::string& name,
                   const TimerOptions* opts, std::shared_ptr<ewma::MovingAverage> avg) {
  const TimerOptions empty;
  const TimerOptions& o = opts != nullptr ? *opts : empty;

  auto s = std::make_shared<Timer::State>();
  s->name = name;
  s->host = hostID;
  s->eventType = o.EvtTypeDone.empty() ? kDefaultEventType : o.EvtTypeDone;
  if (apiClient != nullptr) {
    s->client = apiClient;
  } else if (o.client != nullptr) {
    s->client = o.client;
  } else {
    s->client = &nowhere();
  }
  s->clk = &processClock();
  s->stale = o.Stale;
  s->levelStale = o.LevelStale;
  s->msgStale = o.MsgStale;
  s->maxExpected = o.MaxExpected;
  s->levelDone = o.LevelDone.empty() ? kDefaultLevel : o.LevelDone;
  s->msgDone = o.MsgDone;
  s->ewmaRuntime = std::move(avg);
  s->logCompletion = o.LogCompletion;
  s->start = s->clk->Now();

  if (s->stale != nanoseconds::zero()) Watcher::Get().Add(s);
  return Timer(std::move(s));
}

void Setup(api_client::EventsService* apiClient, uint64_t hostID, const clock::Clock& clock) {
  std::lock_guard lock(g().mu);
  g().apiClient = apiClient;
  g().hostID = hostID;
  g().clk = &clock;
  g().defaultTimerOptions = TimerOptions{};
  g().defaultTimerOptions.Stale = kDefaultStale;
}

Timer Start(const std::string& name, nanoseconds maxExpected, nanoseconds stale) {
  api_client::EventsService* client = nullptr;
  uint64_t host = 0;
  TimerOptions o;
  {
    std::lock_guard lock(g().mu);
    client = g().apiClient;
    host = g().hostID;
    o = g().defaultTimerOptions;
  }
  if (maxExpected > nanoseconds::zero()) o.MaxExpected = maxExpected;
  if (stale > nanoseconds::zero()) o.Stale = stale;
  return NewTimer(client, host, name, &o);
}

Timer ewmaContext::Start(const std::string& name) const {
  api_client::EventsService* client = nullptr;
  uint64_t host = 0;
  {
    std::lock_guard lock(g().mu);
    client = g().apiClient;
    host = g().hostID;
  }
  return NewEWMATimer(client, host, name, Opts.get(), avg);
}

ewmaContext NewDefaultEWMAContext() {
  return ewmaContext{std::make_shared<TimerOptions>(), std::shared_ptr<ewma::MovingAverage>(ewma::NewMovingAverage())};
}

}  // namespace bw::action
