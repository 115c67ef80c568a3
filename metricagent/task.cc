#include "metricagent/task.h"

#include <algorithm>
#include <span>
#include <utility>

#include "log/format.h"
#include "log/log.h"

namespace bw::metricagent {
namespace {

void warnStack(std::span<const log::Arg> values) { log::Write(log::LogLevel::kWarn, log::Sprintln(values)); }

// One run of the body with its check-in around it. first is the handle Go
// made for the first run; later runs make their own.
void runOnce(const std::string& name, const CheckinSpec& ci, const clock::Clock& clk, const chan::Signal& stop,
             const TaskBody& body, std::shared_ptr<checkin::State>& first, bool& first_run) {
  const bool was_first = first_run;
  first_run = false;
  switch (ci.kind) {
    case CheckinSpec::Kind::kNone:
      body(TaskContext(name, clk, stop, nullptr));
      return;
    case CheckinSpec::Kind::kStatus: {
      if (!was_first) checkin::Update(ci.name, checkin::kStarted, "");
      try {
        body(TaskContext(name, clk, stop, nullptr));
      } catch (...) {
        checkin::Update(ci.name, checkin::kExited, "");
        throw;
      }
      checkin::Update(ci.name, checkin::kExited, "");
      return;
    }
    case CheckinSpec::Kind::kHandle: {
      std::shared_ptr<checkin::State> state =
          first != nullptr ? std::move(first) : checkin::StartWithTimeout(ci.name, ci.timeout);
      first.reset();
      checkin::WithExit(*state, [&] { body(TaskContext(name, clk, stop, state.get())); });
      return;
    }
  }
}

}  // namespace

RestartPolicy NoRestart() { return RestartPolicy{}; }

RestartPolicy RobustPolicy(double rate, std::chrono::nanoseconds timeout) {
  RestartPolicy p;
  p.restart = true;
  p.options.RateLimit = rate;
  p.options.Timeout = timeout;
  p.options.RetryDelay = std::chrono::nanoseconds::zero();
  p.options.PrintStack = true;
  p.options.Logger = warnStack;
  return p;
}

CheckinSpec CheckinNone() { return CheckinSpec{}; }

CheckinSpec CheckinStatus(std::string name) {
  return CheckinSpec{CheckinSpec::Kind::kStatus, std::move(name), std::chrono::nanoseconds::zero()};
}

CheckinSpec CheckinHandle(std::string name, std::chrono::nanoseconds timeout) {
  return CheckinSpec{CheckinSpec::Kind::kHandle, std::move(name), timeout};
}

Tasks::Tasks(const clock::Clock& clk, RestartPolicy robust) : clock_(clk), robust_(std::move(robust)) {}

Tasks::~Tasks() { StopAll(); }

bool Tasks::Go(std::string name, TaskBody body, RestartPolicy policy, CheckinSpec checkin) {
  if (policy.restart) {
    // robustly::Run checks its options before it runs anything; an empty
    // body makes that check alone, here on the caller's thread, where a
    // wiring mistake can be refused instead of ending the process later.
    if (auto checked = robustly::Run([] {}, policy.options); !checked) {
      log::Warnln("task", name, "not started:", checked.error());
      return false;
    }
  }
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  if (std::any_of(tasks_.begin(), tasks_.end(), [&](const Entry& e) { return e.name == name; })) {
    log::Warnln("task", name, "not started: already running");
    return false;
  }
  if (checkin.name.empty()) checkin.name = name;
  std::shared_ptr<checkin::State> first;
  if (checkin.kind == CheckinSpec::Kind::kStatus) checkin::Update(checkin.name, checkin::kStarted, "");
  if (checkin.kind == CheckinSpec::Kind::kHandle) first = checkin::StartWithTimeout(checkin.name, checkin.timeout);

  // A task started while the shutdown is under way would otherwise wait for
  // a stop that was fired before it existed, and the shutdown with it: it
  // runs with a stop fired from its first line.
  const bool stopped = stopRequested_;
  auto task = std::make_unique<chan::Task>(chan::Go(
      name, [this, name, body = std::move(body), policy = std::move(policy), ci = std::move(checkin),
             first = std::move(first), &clk = clock_, stopped](const chan::Signal& own) mutable {
        // What the body held (a worker shared by tasks, say) goes with it,
        // before the task counts as ended; also when it failed.
        struct onEnd {
          Tasks* tasks;
          const std::string& name;
          TaskBody& body;
          ~onEnd() {
            body = nullptr;
            tasks->ended(name);
          }
        } end{this, name, body};
        chan::Signal fired;
        if (stopped) fired.Fire();
        const chan::Signal& stop = stopped ? fired : own;
        bool first_run = true;
        if (!policy.restart) {
          runOnce(name, ci, clk, stop, body, first, first_run);
          return;
        }
        robustly::RunOptions options = policy.options;
        options.Clock = &clk;
        options.Stop = &stop;
        // The options were checked in Go, so Run does not refuse them.
        (void)robustly::Run([&] { runOnce(name, ci, clk, stop, body, first, first_run); }, options);
      }));
  // Only once the task exists (a failed start leaves nothing to wait for);
  // its end, under mu_, comes after this.
  running_.push_back(name);
  tasks_.push_back(Entry{std::move(name), std::move(task)});
  return true;
}

bool Tasks::GoRobust(std::string name, TaskBody body, CheckinSpec checkin) {
  return Go(std::move(name), std::move(body), robust_, std::move(checkin));
}

void Tasks::Stop(std::string_view name) {
  std::unique_ptr<chan::Task> task;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const Entry& e) { return e.name == name; });
    if (it == tasks_.end()) return;
    task = std::move(it->task);
    tasks_.erase(it);
  }
  task->RequestStop();
  task->Join();
}

void Tasks::RequestStopAll() {
  stopSignal_.Fire();
  std::lock_guard lock(mu_);
  stopRequested_ = true;
  for (Entry& e : tasks_) e.task->RequestStop();
}

void Tasks::StopAll() {
  stopSignal_.Fire();
  std::vector<Entry> tasks;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    tasks.swap(tasks_);
  }
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
    it->task->RequestStop();
    it->task->Join();
  }
}

void Tasks::ended(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(running_.begin(), running_.end(), name);
    if (it != running_.end()) running_.erase(it);
  }
  ended_.notify_all();
}

std::vector<std::string> Tasks::AwaitEnd(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  ended_.wait_for(lock, limit, [this] { return running_.empty(); });
  return running_;
}

std::vector<std::string> Tasks::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(tasks_.size());
  for (const Entry& e : tasks_) names.push_back(e.name);
  return names;
}

}  // namespace bw::metricagent
