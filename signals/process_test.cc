// The shutdown and the single-instance lock as a real process sees them:
// signals from outside, the exit line on standard error, the exit status.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

struct Exit {
  int status = -1;  // exit status; -1 when ended by a signal
  std::string err;  // all of standard error
};

// One run of the test program, with its standard output and error on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child starts with the signals as a fresh process has them.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argStore = {BW_SIGNALS_TESTPROG};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore(extraEnv);
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("__BW_SUPERVISOR=")) continue;  // the test decides
      envStore.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawn: " + std::string(std::strerror(rc)));
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output; empty when it ended first.
  std::optional<std::string> ReadLine() {
    std::string line;
    char c;
    for (;;) {
      const ssize_t n = ::read(out_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

  void Kill(int sig) { ASSERT_EQ(::kill(pid_, sig), 0); }

  // Reads standard error to its end (the process and everything it started
  // have ended) and collects the status.
  Exit Wait() {
    Exit e;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      e.err.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
    return e;
  }

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// A sanitizer report in the child would otherwise go unnoticed: the process
// ends through _exit, which skips the sanitizers' own exit status.
void expectNoSanitizerReport(const Exit& e) {
  EXPECT_THAT(e.err, Not(HasSubstr("Sanitizer")));
  EXPECT_THAT(e.err, Not(HasSubstr("runtime error:")));
}

TEST(ShutdownProcessTest, EndsWithinTheLimitAndSaysHow) {
  struct Case {
    std::vector<std::string> args;
    int signal;  // 0: none sent
    int status;
    std::string expect;  // in standard error
  } cases[] = {
      {{"--broken-pipe"}, SIGINT, 0,
       "signals_testprog version 9.9.9 exiting on interrupt [event:sent] [extra:clean]\n"},
      {{}, SIGTERM, 0, "signals_testprog version 9.9.9 exiting on terminated [event:sent] [extra:clean]\n"},
      {{"--sender", "fail"}, SIGINT, 0, "exiting on interrupt [event:failed] [extra:clean]\n"},
      // Too slow to answer: the limit ends the wait, the exit still comes.
      {{"--sender", "hang"}, SIGINT, 0, "exiting on interrupt [event:timeout] [extra:clean]\n"},
      {{"--hook", "hang"}, SIGINT, 0, "exiting on interrupt [event:sent] [extra:timeout:handleSamples]\n"},
      {{"--hook", "none"}, SIGINT, 0, "exiting on interrupt [event:sent] \n"},
      // A delayed fatal message interrupts the process itself.
      {{"--fatal"}, 0, 1,
       "] Slow log variables not properly configured;\n"
       "signals_testprog version 9.9.9 exiting on FATAL [event:sent] [extra:clean]\n"},
      // Nothing handles the interrupt: the watchdog ends the process.
      {{"--watchdog-ms", "100"}, 0, 1, "] stuck [signal timeout]\n"},
  };
  // All at once, so the waits for the limit overlap.
  std::vector<std::unique_ptr<Child>> children;
  for (const auto& c : cases) {
    children.push_back(std::make_unique<Child>(c.args));
    ASSERT_EQ(children.back()->ReadLine(), "ready");
  }
  for (size_t i = 0; i < children.size(); ++i) {
    if (cases[i].signal != 0) children[i]->Kill(cases[i].signal);
  }
  for (size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(cases[i].expect);
    const pid_t pid = children[i]->Pid();
    const Exit e = children[i]->Wait();
    EXPECT_EQ(e.status, cases[i].status) << e.err;
    EXPECT_THAT(e.err, EndsWith(cases[i].expect));
    if (cases[i].status == 0) {
      EXPECT_THAT(lastLine(e.err), HasSubstr("[INFO] pid[" + std::to_string(pid) + "] signals_testprog"));
    } else {
      EXPECT_THAT(e.err, HasSubstr("[FATAL] pid[" + std::to_string(pid) + "] "));
    }
    if (cases[i].signal != 0) {
      const std::string why = cases[i].signal == SIGINT ? "interrupt" : "terminated";
      EXPECT_THAT(e.err, HasSubstr("shutdown event: signals_testprog 9.9.9 stopped: signal received (" + why + ")\n"));
    }
    expectNoSanitizerReport(e);
  }
}

TEST(LockProcessTest, ASecondInstanceIsTurnedAway) {
  const fs::path dir = fs::temp_directory_path() / ("bw-signals-lock-" + std::to_string(::getpid())) / "locks";
  fs::remove_all(dir.parent_path());
  const std::vector<std::string> lockArgs = {"--lock-dir", dir.string(), "--lock-name", "signals_testprog_7"};

  Child first(lockArgs);
  ASSERT_EQ(first.ReadLine(), "ready");

  {
    Child second(lockArgs);
    const Exit e = second.Wait();
    EXPECT_EQ(e.status, 5);
    EXPECT_EQ(e.err, "another instance appears to be running\n");
  }
  {
    // Another host identifier is another agent.
    std::vector<std::string> args = lockArgs;
    args.back() = "signals_testprog_8";
    Child other(args);
    ASSERT_EQ(other.ReadLine(), "ready");
    other.Kill(SIGINT);
    EXPECT_EQ(other.Wait().status, 0);
  }
  {
    // A supervisor keeps its children single itself: no lock is taken.
    Child supervised(lockArgs, {"__BW_SUPERVISOR=1"});
    ASSERT_EQ(supervised.ReadLine(), "ready");
    supervised.Kill(SIGINT);
    EXPECT_EQ(supervised.Wait().status, 0);
  }

  first.Kill(SIGINT);
  const Exit e = first.Wait();
  EXPECT_EQ(e.status, 0);
  expectNoSanitizerReport(e);

  // The file stays behind; only a living holder blocks a start.
  ASSERT_TRUE(fs::exists(dir / "signals_testprog_7"));
  Child next(lockArgs);
  ASSERT_EQ(next.ReadLine(), "ready");
  next.Kill(SIGINT);
  EXPECT_EQ(next.Wait().status, 0);

  fs::remove_all(dir.parent_path());
}

}  // namespace
