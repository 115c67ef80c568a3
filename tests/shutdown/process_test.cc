// The shutdown and the single-instance lock as a real process sees them:
// signals from outside, the exit line on standard error, the exit status.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/process/child.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::bw::testing::process::Child;
using ::bw::testing::process::Exit;
using ::bw::testing::process::ExpectNoSanitizerReport;
using ::bw::testing::process::LastLine;

namespace fs = std::filesystem;

constexpr char kProgram[] = BW_SIGNALS_TESTPROG;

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
      // Refused by the API: the event task ended, which is no time-out.
      {{"--sender", "fail"}, SIGINT, 0, "exiting on interrupt [event:sent] [extra:clean]\n"},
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
    children.push_back(std::make_unique<Child>(kProgram, c.args));
    ASSERT_EQ(children.back()->ReadLine(), "ready");
  }
  for (size_t i = 0; i < children.size(); ++i) {
    if (cases[i].signal != 0) children[i]->Signal(cases[i].signal);
  }
  for (size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(cases[i].expect);
    const pid_t pid = children[i]->Pid();
    const Exit e = children[i]->Wait();
    EXPECT_EQ(e.status, cases[i].status) << e.err;
    EXPECT_THAT(e.err, EndsWith(cases[i].expect));
    if (cases[i].status == 0) {
      EXPECT_THAT(LastLine(e.err), HasSubstr("[INFO] pid[" + std::to_string(pid) + "] signals_testprog"));
    } else {
      EXPECT_THAT(e.err, HasSubstr("[FATAL] pid[" + std::to_string(pid) + "] "));
    }
    if (cases[i].signal != 0) {
      const std::string why = cases[i].signal == SIGINT ? "interrupt" : "terminated";
      EXPECT_THAT(e.err, HasSubstr("shutdown event: signals_testprog 9.9.9 stopped: signal received (" + why + ")\n"));
    }
    ExpectNoSanitizerReport(e);
  }
}

TEST(LockProcessTest, ASecondInstanceIsTurnedAway) {
  const fs::path dir = fs::temp_directory_path() / ("bw-signals-lock-" + std::to_string(::getpid())) / "locks";
  fs::remove_all(dir.parent_path());
  const std::vector<std::string> lockArgs = {"--lock-dir", dir.string(), "--lock-name", "signals_testprog_7"};

  Child first(kProgram, lockArgs);
  ASSERT_EQ(first.ReadLine(), "ready");

  {
    Child second(kProgram, lockArgs);
    const Exit e = second.Wait();
    EXPECT_EQ(e.status, 5);
    EXPECT_EQ(e.err, "another instance appears to be running\n");
  }
  {
    // Another host identifier is another agent.
    std::vector<std::string> args = lockArgs;
    args.back() = "signals_testprog_8";
    Child other(kProgram, args);
    ASSERT_EQ(other.ReadLine(), "ready");
    other.Signal(SIGINT);
    EXPECT_EQ(other.Wait().status, 0);
  }
  {
    // A supervisor keeps its children single itself: no lock is taken.
    Child supervised(kProgram, lockArgs, {"__BW_SUPERVISOR=1"});
    ASSERT_EQ(supervised.ReadLine(), "ready");
    supervised.Signal(SIGINT);
    EXPECT_EQ(supervised.Wait().status, 0);
  }

  first.Signal(SIGINT);
  const Exit e = first.Wait();
  EXPECT_EQ(e.status, 0);
  ExpectNoSanitizerReport(e);

  // The file stays behind; only a living holder blocks a start.
  ASSERT_TRUE(fs::exists(dir / "signals_testprog_7"));
  Child next(kProgram, lockArgs);
  ASSERT_EQ(next.ReadLine(), "ready");
  next.Signal(SIGINT);
  EXPECT_EQ(next.Wait().status, 0);

  fs::remove_all(dir.parent_path());
}

}  // namespace
