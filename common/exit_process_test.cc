// Coded exits and the failure catcher in real child processes: the status
// the parent sees and the line on the child's standard error.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "chan/task.h"
#include "common/catch_panic.h"
#include "common/fatal.h"
#include "log/log.h"

namespace bw::common {
namespace {

// Guards against a child that never ends (a broken watchdog); not a time
// the test asserts on.
constexpr int kHangGuardMs = 60'000;

struct ChildResult {
  pid_t pid = 0;
  bool exited = false;  // false: killed by a signal or by the hang guard
  int status = -1;
  std::string err;  // the child's standard error (when the parent reads it)
};

// Waits for the child; kills it after the hang guard.
void reap(ChildResult& r) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, r.pid, 0));
  ASSERT_GE(pidfd, 0) << std::strerror(errno);
  pollfd p{pidfd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, kHangGuardMs);
  } while (n < 0 && errno == EINTR);
  ::close(pidfd);
  if (n == 0) ::kill(r.pid, SIGKILL);
  int ws = 0;
  while (::waitpid(r.pid, &ws, 0) < 0 && errno == EINTR) {
  }
  r.exited = n > 0 && WIFEXITED(ws);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

// The test framework catches what escapes a test; in the child, a failure
// must escape the way it escapes main, so no handler may be above it.
void runBody(const std::function<void()>& body) noexcept { body(); }

// Runs body in a child whose standard error goes to errFd, or to a pipe the
// parent reads when errFd is -1. body must end the process; if it returns,
// the child exits with 99.
ChildResult runChild(const std::function<void()>& body, int errFd = -1) {
  int fds[2] = {-1, -1};
  if (errFd < 0) {
    EXPECT_EQ(::pipe(fds), 0);
    errFd = fds[1];
  }
  ChildResult r;
  r.pid = ::fork();
  if (r.pid == 0) {
    ::dup2(errFd, STDERR_FILENO);
    if (fds[0] >= 0) ::close(fds[0]);
    runBody(body);
    ::_exit(99);
  }
  if (fds[0] >= 0) {
    ::close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) r.err.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
  }
  reap(r);
  return r;
}

// The text after the line's "YYYY/MM/DD hh:mm:ss " head; "<no head>" when
// the head is missing.
std::string afterStamp(const std::string& line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return "<no head>";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kShape[i];
    if (!ok) return "<no head>";
  }
  return line.substr(kShape.size());
}

std::string fatal(pid_t pid, const std::string& message) {
  return "[FATAL] pid[" + std::to_string(pid) + "] " + message;
}

TEST(ExitProcessTest, CodedExitWritesItsLineAndExitsWithItsStatus) {
  ChildResult r = runChild([] { Fatalln(3, "api-token", "missing"); });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(afterStamp(r.err), fatal(r.pid, "api-token missing\n"));
}

TEST(ExitProcessTest, DisabledLevelExitsSilently) {
  ChildResult r = runChild([] {
    log::SetLevel(log::LogLevel::kDisabled);
    Fatalf(3, "%s", "api-token flag required.");
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "");
}

TEST(ExitProcessTest, ExitFromAnotherTaskWhileMainWaits) {
  ChildResult r = runChild([] {
    chan::Task t = chan::Go("failing", [] { Fatalf(7, "failed to get config from the API: %s", "timeout"); });
    t.Join();
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(afterStamp(r.err), fatal(r.pid, "failed to get config from the API: timeout\n"));
}

TEST(ExitProcessTest, WatchdogEndsTheProcessWhenStandardErrorIsBlocked) {
  // A pipe nobody reads, filled to the brim: the fatal line's write blocks.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  while (::write(fds[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);

  ChildResult r = runChild([] { Fatalln(3, "api-token", "missing"); }, fds[1]);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(r.exited) << "still blocked: the hang guard killed it";
  EXPECT_EQ(r.status, 3);
}

TEST(ExitProcessTest, FailureEscapingTheMainTaskEndsWith125) {
  ChildResult r = runChild([] {
    InstallCatchPanic();
    throw std::runtime_error("boom");
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, kPanicExitStatus);
  const std::string text = afterStamp(r.err);
  EXPECT_EQ(text.rfind(fatal(r.pid, "PANIC: boom stack of thread " + std::to_string(r.pid) + ":\n#0 "), 0), 0u)
      << r.err;
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace bw::common
