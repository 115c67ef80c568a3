#include "chan/task.h"

#include <pthread.h>
#include <unistd.h>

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

}  // namespace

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
