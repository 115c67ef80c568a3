/*
 * Tests for Child that run /bin/sh -c with small scripts. They check the child's environment, exit
 * status, signal death, captured standard error, the kill after a timed-out Wait, and a start that
 * fails. Each case reads through ReadLine and Wait, and each Child is waited for or destroyed
 * before the next one starts.
 */
#include "testing/process/child.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/env/env.h"

namespace {

using ::bw::testing::env::SavedVariables;
using ::bw::testing::process::Child;
using ::bw::testing::process::Exit;
using ::bw::testing::process::LastLine;
using ::bw::testing::process::SteadyClock;
using namespace std::chrono_literals;

constexpr char kShell[] = "/bin/sh";

TEST(ChildTest, EnvironmentIsInheritedLessTheDroppedPlusTheExtra) {
  constexpr const char* kNames[] = {"__BW_SUPERVISOR", "BW_CHILD_TEST_A", "BW_CHILD_TEST_B"};
  const SavedVariables saved(kNames, SavedVariables::Start::kKeep);
  ASSERT_EQ(::setenv("__BW_SUPERVISOR", "inherited", 1), 0);
  ASSERT_EQ(::setenv("BW_CHILD_TEST_A", "inherited", 1), 0);
  ASSERT_EQ(::setenv("BW_CHILD_TEST_B", "inherited", 1), 0);
  // The shell prints the three variables joined by "|", so a variable that was dropped shows as an
  // empty field.
  const std::vector<std::string> echo = {"-c", "echo \"$__BW_SUPERVISOR|$BW_CHILD_TEST_A|$BW_CHILD_TEST_B\""};
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::string> drop;
    // This is the line the child should print. In the third case the prefix drops both test
    // variables, and because the given drop list replaces the default one, __BW_SUPERVISOR stays
    // inherited.
    std::string line;
  } cases[] = {
      {{}, {"__BW_SUPERVISOR="}, "|inherited|inherited"},
      // An extra entry replaces the inherited one: a shell would take the last.
      {{"BW_CHILD_TEST_A=extra", "__BW_SUPERVISOR=1"}, {"__BW_SUPERVISOR="}, "1|extra|inherited"},
      {{}, {"BW_CHILD_TEST_"}, "inherited||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Child child(kShell, echo, c.extra, c.drop);
    EXPECT_EQ(child.ReadLine(), c.line);
    EXPECT_EQ(child.Wait().status, 0);
  }
}

TEST(ChildTest, ExitStatusSignalAndStandardError) {
  {
    Child child(kShell, {"-c", "echo one >&2; echo two >&2; exit 3"});
    EXPECT_EQ(child.ReadLine(), std::nullopt);  // standard output ended
    const Exit e = child.Wait();
    EXPECT_EQ(e.status, 3);
    EXPECT_EQ(e.err, "one\ntwo\n");
    EXPECT_EQ(LastLine(e.err), "two");
  }
  {
    // The child meets SIGINT at its default, though the test process
    // ignores and blocks it: the signal ends it, not Wait's kill.
    sigset_t interrupt, before;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ASSERT_NE(::signal(SIGINT, SIG_IGN), SIG_ERR);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &interrupt, &before), 0);
    Child child(kShell, {"-c", "echo ready; exec sleep 100"});
    // The mask and disposition are restored right after the spawn, because only the spawn itself
    // needs to inherit the changed state.
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    ASSERT_NE(::signal(SIGINT, SIG_DFL), SIG_ERR);
    ASSERT_EQ(child.ReadLine(), "ready");
    child.Signal(SIGINT);
    const Exit e = child.Wait();
    // The status is -1 because WIFEXITED is false for a process ended by a signal, even though
    // Wait did not kill it.
    EXPECT_EQ(e.status, -1);
    EXPECT_EQ(e.err, "");
    EXPECT_EQ(child.Pid(), -1);
  }
}

TEST(ChildTest, AChildStuckPastTheWaitIsKilled) {
  Child child(kShell, {"-c", "exec sleep 100"});
  // sleep writes nothing, so a 1ms read times out. The 1ms Wait then finds standard error still
  // open and kills the child.
  EXPECT_EQ(child.ReadLine(1ms), std::nullopt);
  const Exit e = child.Wait(SteadyClock::now(), 1ms);
  EXPECT_EQ(e.status, -1);
  EXPECT_EQ(LastLine(e.err), "<killed: still running after the wait>");
}

TEST(ChildTest, AProgramThatCannotStartThrows) {
  // posix_spawn fails for the missing path, so the constructor closes both pipes and throws.
  EXPECT_THROW(Child("/nonexistent/program", {}), std::runtime_error);
}

}  // namespace
