#include "testing/process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace bw::testing::process {

namespace {

// Waits until fd has something to read (or its end); false at the deadline.
bool readable(int fd, SteadyClock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

void reap(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& extraEnv, const std::vector<std::string>& dropEnv) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // A spawned child inherits blocked signals and ignored ones, and whatever
  // runs the tests may have set either; the programs under test must meet
  // signals as a fresh process does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStore = {program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An inherited entry of an extra one's name goes too: with both, getenv
  // would take the first and a shell the last.
  std::vector<std::string> drop(dropEnv);
  for (const std::string& e : extraEnv) {
    if (const auto eq = e.find('='); eq != std::string::npos) drop.push_back(e.substr(0, eq + 1));
  }
  std::vector<std::string> envStore(extraEnv);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool dropped = false;
    for (const std::string& prefix : drop) dropped = dropped || entry.starts_with(prefix);
    if (!dropped) envStore.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our copies of the write ends go, so the reads see the end once the child
  // (and whatever it started) has gone.
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    pid_ = -1;
    ::close(out_);
    ::close(err_);
    throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
  }
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(pid_, nullptr);
  }
  ::close(out_);
  ::close(err_);
}

std::optional<std::string> Child::ReadLine(SteadyClock::duration wait) {
  const auto deadline = SteadyClock::now() + wait;
  std::string line;
  char c;
  for (;;) {
    if (!readable(out_, deadline)) return std::nullopt;
    const ssize_t n = ::read(out_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

void Child::Signal(int sig) {
  ASSERT_GT(pid_, 0) << "signal " << sig << " to a child already waited for";
  ASSERT_EQ(::kill(pid_, sig), 0) << std::strerror(errno);
}

Exit Child::Wait(SteadyClock::time_point since, SteadyClock::duration wait) {
  Exit e;
  // waitpid(-1) would reap some other child of the test.
  if (pid_ <= 0) {
    ADD_FAILURE() << "Wait on a child already waited for";
    return e;
  }
  const auto deadline = SteadyClock::now() + wait;
  bool killed = false;
  char buf[4096];
  for (;;) {
    if (!readable(err_, deadline)) {
      ::kill(pid_, SIGKILL);
      killed = true;
      e.err += "\n<killed: still running after the wait>\n";
      break;
    }
    const ssize_t n = ::read(err_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    e.err.append(buf, static_cast<size_t>(n));
  }
  e.took = SteadyClock::now() - since;
  int status = 0;
  reap(pid_, &status);
  pid_ = -1;
  if (WIFEXITED(status) && !killed) e.status = WEXITSTATUS(status);
  return e;
}

std::string LastLine(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const auto nl = text.rfind('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

void ExpectNoSanitizerReport(const Exit& e) {
  EXPECT_THAT(e.err, ::testing::Not(::testing::HasSubstr("Sanitizer")));
  EXPECT_THAT(e.err, ::testing::Not(::testing::HasSubstr("runtime error:")));
}

}  // namespace bw::testing::process
