#include "chan/task.h"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "log/exit.h"
#include "log/log.h"
#include "text/quote.h"

namespace bw::chan {
namespace {

// The kernel keeps 16 bytes of a thread's name, including the terminator.
constexpr std::size_t kMaxThreadNameBytes = 15;

std::mutex handler_mu;
UnhandledFailureHandler handler;  // guarded by handler_mu; empty = default

[[noreturn]] void DefaultHandler(const std::string& task, const std::string& what) {
  // One FATAL line through the log (one write, so it cannot interleave with
  // other output), then the log's one exit path: other threads may hold
  // locks that an orderly exit (static destructors, atexit hooks) would need.
  log::Write(log::LogLevel::kFatal, "unhandled failure in task " + text::Quote(task) + ": " + text::Quote(what));
  log::Exit(2);
}

// Deep enough for the starter's caller and a few frames of its callers.
constexpr int kMaxStartFrames = 32;

std::mutex running_mu;
std::uint64_t running_seq = 0;                       // guarded by running_mu
std::map<std::uint64_t, RunningTask>* running_tasks;  // guarded by running_mu; made once, never freed

}  // namespace

std::vector<RunningTask> RunningTasks() {
  std::lock_guard lock(running_mu);
  std::vector<RunningTask> out;
  if (running_tasks == nullptr) return out;
  out.reserve(running_tasks->size());
  for (const auto& [seq, t] : *running_tasks) out.push_back(t);
  return out;
}

UnhandledFailureHandler SetUnhandledFailureHandler(UnhandledFailureHandler h) {
  std::lock_guard lock(handler_mu);
  std::swap(handler, h);
  return h;
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    StopAndJoin();
    name_ = std::move(other.name_);
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Task::Join() {
  if (thread_.joinable()) thread_.join();
}

void Task::StopAndJoin() noexcept {
  if (!thread_.joinable()) return;
  stop_->Fire();
  thread_.join();
}

namespace detail {

std::vector<uintptr_t> CallerStack() {
  void* frames[kMaxStartFrames + 1];
  const int n = ::backtrace(frames, kMaxStartFrames + 1);
  std::vector<uintptr_t> out;
  for (int i = 1; i < n; ++i) out.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  return out;
}

Running::Running(const std::string& name, std::vector<uintptr_t> startedAt) {
  RunningTask t{name, ::gettid(), std::move(startedAt)};
  std::lock_guard lock(running_mu);
  // Never freed: a task still running at exit may end after static destructors.
  if (running_tasks == nullptr) running_tasks = new std::map<std::uint64_t, RunningTask>();
  seq_ = ++running_seq;
  running_tasks->emplace(seq_, std::move(t));
}

Running::~Running() {
  std::lock_guard lock(running_mu);
  running_tasks->erase(seq_);
}

void NameCurrentThread(const std::string& name) {
  std::string cut = name.substr(0, kMaxThreadNameBytes);
  if (cut.size() < name.size()) {
    // Do not leave half a character: drop trailing continuation bytes and
    // the lead byte they belong to.
    std::size_t end = cut.size();
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    cut.resize(end);
  }
  pthread_setname_np(pthread_self(), cut.c_str());
}

void ReportUnhandledFailure(const std::string& task, const std::string& what) {
  UnhandledFailureHandler h;
  {
    std::lock_guard lock(handler_mu);
    h = handler;
  }
  if (h) {
    h(task, what);
  } else {
    DefaultHandler(task, what);
  }
}

}  // namespace detail
}  // namespace bw::chan
