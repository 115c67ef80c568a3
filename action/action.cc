#include "action/action.h"

#include <mutex>
#include <utility>

#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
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

  // Which of the stale report and Done came first.
  std::mutex mu;
  bool staleFired = false;    // guarded by mu
  bool staleStopped = false;  // guarded by mu

  void report(const std::string& level, const std::string& msg) {
    api_client::Event e;
    e.Start = core::ts::FromTime(clk->Now()).Seconds();
    e.UUID = core::uuid::Rand();
    e.Host = host;
    e.Type = eventType;
    e.Level = level;
    e.Message = msg;
    if (auto st = client->Create(e); !st) {
      log::Warnf("failed to send '%s' event (%s): %s", eventType, msg, st.error());
    }
  }

  void watchStale(const chan::Signal& cancel) {
    if (!clk->SleepUntil(start + stale, &cancel)) return;
    {
      std::lock_guard lock(mu);
      if (staleStopped) return;
      staleFired = true;
    }
    const nanoseconds since = clk->Now() - start;
    const std::string level = levelStale.empty() ? kDefaultLevel : levelStale;
    const std::string msg = msgStale ? msgStale(since) : defaultMessage(name, "stale")(since);
    log::Write(levelOf(level), name, ": ", msg);
    report(level, msg);
  }
};

Timer::Timer(std::shared_ptr<State> s, chan::Task watch) : s_(std::move(s)), watch_(std::move(watch)) {}
Timer::Timer(Timer&&) noexcept = default;
Timer& Timer::operator=(Timer&&) noexcept = default;
Timer::~Timer() = default;  // the watch task's handle stops and joins it

nanoseconds Timer::Done() {
  State& s = *s_;
  if (s.finished) return s.elapsed;
  s.finished = true;
  s.done = s.clk->Now();
  s.elapsed = s.done - s.start;
  bool notStale = true;
  if (s.stale != nanoseconds::zero()) {
    std::lock_guard lock(s.mu);
    s.staleStopped = true;
    notStale = !s.staleFired;
  }
  std::string msg = s.msgDone(s.elapsed);
  watch_.RequestStop();

  nanoseconds judged = s.elapsed;
  if (s.ewmaRuntime) {
    s.ewmaRuntime->Add(static_cast<double>(s.elapsed.count()));
    judged = nanoseconds(static_cast<int64_t>(s.ewmaRuntime->Value()));
    msg = s.msgDone(judged);
  }
  s.exceeded = (judged > s.maxExpected && s.maxExpected > nanoseconds::zero()) || !notStale;

  if (s.exceeded) {
    log::Write(levelOf(s.levelDone), s.eventType, ": ", msg);
    s.report(s.levelDone, msg);
  } else if (s.logCompletion) {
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
  s->msgDone = o.MsgDone ? o.MsgDone : defaultMessage(name, "completed");
  s->ewmaRuntime = std::move(avg);
  s->logCompletion = o.LogCompletion;
  s->start = s->clk->Now();

  chan::Task watch;
  if (s->stale != nanoseconds::zero()) {
    watch = chan::Go("staleAction", [s](const chan::Signal& cancel) { s->watchStale(cancel); });
  }
  return Timer(std::move(s), std::move(watch));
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
