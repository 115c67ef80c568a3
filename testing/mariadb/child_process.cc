#include "testing/mariadb/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace bw::testing::mariadb {

struct ChildProcess::State {
  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;       // set once before Spawn returns
  bool exited = false;  // guarded by mu
  int status = 0;       // guarded by mu

  // Signals the child's process group (it leads one, so helpers it starts,
  // such as the shell script's own children, are reached too), falling back
  // to the child alone. Callers hold mu and have checked !exited: the child is
  // reaped only under mu, so until then its pid cannot name another process.
  void SignalLocked(int sig) {
    if (kill(-pid, sig) != 0) kill(pid, sig);
  }
};

namespace {

constexpr auto kReapAfterKill = std::chrono::seconds(10);
constexpr auto kDefaultGrace = std::chrono::seconds(20);

std::string ErrnoText(int err) { return std::strerror(err); }

// The environment for the child: ours, minus variables that would make the
// server talk to our own supervisor.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.rfind("NOTIFY_SOCKET=", 0) == 0) continue;
    env.emplace_back(entry);
  }
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reports errno to the parent through the pipe and ends the forked child.
[[noreturn]] void FailChild(int err_pipe, int err) {
  ssize_t n = write(err_pipe, &err, sizeof err);
  (void)n;
  _exit(127);
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void ExecChild(pid_t parent, char* const* argv, char* const* envp, int out_fd,
                            int err_pipe) {
  auto fail = [err_pipe](int err) { FailChild(err_pipe, err); };
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The parent may have died before the line above took effect.
  if (getppid() != parent) _exit(127);
  setpgid(0, 0);
  int in_fd = open("/dev/null", O_RDONLY);
  if (in_fd < 0) fail(errno);
  if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0) fail(errno);
  // Handlers, ignored signals and the blocked mask are inherited from the
  // test process; the server expects a clean slate.
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // No descriptor of the test process (sockets, listeners) may leak into it.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  execve(argv[0], argv, envp);
  FailChild(err_pipe, errno);
}

}  // namespace

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const Spec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty() || spec.argv[0][0] != '/') {
    return Fail("child process: program must be an absolute path");
  }
  const std::string& program = spec.argv[0];
  int out_fd = open(spec.output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out_fd < 0) {
    return Fail("child process: open " + spec.output_path + ": " + ErrnoText(errno));
  }

  auto state = std::make_shared<State>();
  std::promise<Status> started;
  std::future<Status> started_result = started.get_future();
  std::vector<std::string> argv = spec.argv;

  std::thread reaper([state, argv = std::move(argv), out_fd, started = std::move(started)]() mutable {
    // Everything the child needs is prepared before fork: after it, the child
    // may not allocate.
    std::vector<std::string> env = ChildEnvironment();
    std::vector<char*> argv_ptrs = Pointers(argv);
    std::vector<char*> env_ptrs = Pointers(env);
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
      int err = errno;
      close(out_fd);
      started.set_value(Fail("child process: pipe: " + ErrnoText(err)));
      return;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) ExecChild(parent, argv_ptrs.data(), env_ptrs.data(), out_fd, err_pipe[1]);
    int fork_errno = errno;
    close(out_fd);
    close(err_pipe[1]);
    if (pid < 0) {
      close(err_pipe[0]);
      started.set_value(Fail("child process: fork: " + ErrnoText(fork_errno)));
      return;
    }
    setpgid(pid, pid);  // also done by the child; whichever runs first wins

    // The pipe closes on a successful exec; an errno arrives if it failed.
    int exec_errno = 0;
    ssize_t n;
    do {
      n = read(err_pipe[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    close(err_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      started.set_value(Fail("child process: exec " + argv[0] + ": " + ErrnoText(exec_errno)));
      return;
    }
    state->pid = pid;
    started.set_value(Ok());

    // Wait without reaping, then reap under the lock, so that a signal sent
    // under the lock never reaches a recycled pid.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(state->mu);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    state->status = status;
    state->exited = true;
    state->cv.notify_all();
  });

  Status st = started_result.get();
  if (!st) {
    reaper.join();
    return Fail(st.error().Wrap(program));
  }
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess(state));
  child->reaper_ = std::move(reaper);
  return child;
}

ChildProcess::~ChildProcess() {
  if (!reaper_.joinable()) return;
  if (Stop(kDefaultGrace)) {
    reaper_.join();
  } else {
    // Unkillable (stuck in the kernel): let the reaper finish whenever it can
    // rather than hang the test process. It owns a reference to the state.
    reaper_.detach();
  }
}

pid_t ChildProcess::Pid() const { return state_->pid; }

std::optional<int> ChildProcess::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (!state_->cv.wait_for(lock, timeout, [this] { return state_->exited; })) return std::nullopt;
  return state_->status;
}

Result<int> ChildProcess::Stop(std::chrono::nanoseconds grace) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->exited) state_->SignalLocked(SIGTERM);
  }
  if (auto status = WaitFor(grace)) return *status;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->exited) state_->SignalLocked(SIGKILL);
  }
  if (auto status = WaitFor(kReapAfterKill)) return *status;
  return Fail("child process " + std::to_string(state_->pid) + " did not end after SIGKILL");
}

std::string ChildProcess::DescribeStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const char* name = sigabbrev_np(WTERMSIG(wait_status));
    return "killed by signal " + std::to_string(WTERMSIG(wait_status)) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "ended with wait status " + std::to_string(wait_status);
}

}  // namespace bw::testing::mariadb
