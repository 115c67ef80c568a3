#include "prof/threads.h"

#include <dirent.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "chan/task.h"
#include "prof/pprof.h"

namespace bw::prof {
namespace {

// A real-time signal nothing else in the process uses.
int stackSignal() { return SIGRTMIN + 4; }

constexpr int kMaxFrames = 64;
// The handler's own frame and the kernel's return trampoline.
constexpr int kHandlerFrames = 2;
constexpr auto kAnswerWait = std::chrono::seconds(1);

// One request at a time (under request_mu): the asking thread names the
// thread in wanted and moves state from idle to asked; the handler on that
// thread moves it from asked to writing, records the stack and moves it to
// written, then posts answered. An asker that gives up moves asked back to
// idle; when that fails the handler is writing and its post is waited for.
enum : int { kIdle, kAsked, kWriting, kWritten };
std::mutex request_mu;
std::atomic<pid_t> wanted{0};
std::atomic<int> state{kIdle};
void* frames[kMaxFrames];
int depth = 0;
sem_t answered;

void recordStack(int, siginfo_t*, void*) {
  const int saved = errno;
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == wanted.load(std::memory_order_acquire)) {
    int asked = kAsked;
    if (state.compare_exchange_strong(asked, kWriting)) {
      depth = ::backtrace(frames, kMaxFrames);
      state.store(kWritten, std::memory_order_release);
      ::sem_post(&answered);
    }
  }
  errno = saved;
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace loads the unwinder, which allocates: not in a handler.
    void* warm[4];
    ::backtrace(warm, 4);
    ::sem_init(&answered, 0, 0);
    struct sigaction sa {};
    sa.sa_sigaction = recordStack;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(stackSignal(), &sa, nullptr);
  });
}

bool waitAnswer(const timespec& until) {
  while (::sem_timedwait(&answered, &until) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The stack the thread is in now; empty when it did not answer.
std::vector<uintptr_t> stackOf(pid_t tid) {
  std::lock_guard lock(request_mu);
  wanted.store(tid, std::memory_order_release);
  state.store(kAsked, std::memory_order_release);
  std::vector<uintptr_t> out;
  if (::syscall(SYS_tgkill, ::getpid(), tid, stackSignal()) != 0) {
    state.store(kIdle);
    wanted.store(0);
    return out;
  }
  timespec until{};
  ::clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += std::chrono::duration_cast<std::chrono::seconds>(kAnswerWait).count();
  if (!waitAnswer(until)) {
    int asked = kAsked;
    if (state.compare_exchange_strong(asked, kIdle)) {
      wanted.store(0);
      return out;
    }
    while (::sem_wait(&answered) != 0) {
    }
  }
  for (int i = kHandlerFrames; i < depth; ++i) out.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  state.store(kIdle);
  wanted.store(0);
  return out;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string threadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<pid_t> liveThreads() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    out.push_back(static_cast<pid_t>(std::stol(e->d_name)));
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::string TasksProfile() {
  installHandler();
  ProfileBuilder b({{"tasks", "count"}}, {"tasks", "count"}, 1);
  for (const chan::RunningTask& t : chan::RunningTasks()) {
    const std::vector<uintptr_t> stack =
        t.tid == static_cast<pid_t>(::syscall(SYS_gettid)) ? chan::detail::CallerStack() : stackOf(t.tid);
    b.Add(stack, {1}, {{"task", t.name}}, "(stack not taken)");
  }
  return b.Encode(nowNanos());
}

std::string ThreadCreateProfile() {
  ProfileBuilder b({{"threadcreate", "count"}}, {"threadcreate", "count"}, 1);
  std::set<pid_t> tasks;
  for (const chan::RunningTask& t : chan::RunningTasks()) {
    tasks.insert(t.tid);
    b.Add(t.startedAt, {1}, {{"task", t.name}});
  }
  for (pid_t tid : liveThreads()) {
    if (tasks.count(tid) == 0) b.Add({}, {1}, {{"thread", threadName(tid)}}, "(not started by a task)");
  }
  return b.Encode(nowNanos());
}

}  // namespace bw::prof
