#include "chan/task.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>

#include "text/quote.h"

namespace bw::chan {
namespace {

// The kernel keeps 16 bytes of a thread's name, including the terminator.
constexpr std::size_t kMaxThreadNameBytes = 15;

std::mutex handler_mu;
UnhandledFailureHandler handler;  // guarded by handler_mu; empty = default

[[noreturn]] void DefaultHandler(const std::string& task, const std::string& what) {
  // One write of one line, so that it cannot interleave with other output;
  // then end at once: other threads may hold locks that an orderly exit
  // (static destructors, atexit hooks) would need.
  std::string line = "unhandled failure in task " + text::Quote(task) + ": " + text::Quote(what) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::_exit(2);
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
