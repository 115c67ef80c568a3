/*
 * Tests the levelled logger and its line writer through the process-wide StandardLineWriter, using
 * a fixed clock and a capturing sink. The fixture pins the time zone so that kStamp is the
 * expected header, and gives every test a clock that returns kNow. Its scope members put sink_ in
 * place as the sink (which the log-file test confirms) and let ExitStatusOf return the exit status
 * of a fatal call while the test goes on. Each test sets a level, logs, and compares the whole
 * lines taken from sink_. The death tests switch back to the real exit inside the child process.
 */
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/exit.h"
#include "log/logtest/logtest.h"

namespace bw::log {
namespace {

namespace fs = std::filesystem;

// 2026-12-12 15:03:05 UTC; 18:03:05 in the test's time zone (UTC+3).
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797087785));
constexpr char kStamp[] = "2026/12/12 18:03:05 ";

using logtest::ExitStatusOf;

class LogTest : public ::testing::Test {
 protected:
  // The header uses local time, so TZ is set once, before any line is formatted; tzset makes the
  // change take effect.
  static void SetUpTestSuite() {
    ::setenv("TZ", "XST-3", 1);
    ::tzset();
  }

  // Every line written during a test gets the same header, kStamp; TearDown clears this fixed
  // clock again.
  void SetUp() override { StandardLineWriter().SetClock([] { return kNow; }); }
  void TearDown() override { StandardLineWriter().SetClock(nullptr); }

  // The pid part that emit adds while the configured level is INFO or above.
  static std::string Pid() { return "pid[" + std::to_string(::getpid()) + "] "; }

  // Records each write it is handed, so a test sees whole lines and their
  // count.
  std::shared_ptr<logtest::CaptureSink> sink_ = std::make_shared<logtest::CaptureSink>();
  // Declared after sink_, so sink_ already exists when the scope is built; the tests start at
  // level INFO.
  logtest::SinkScope logs_{sink_, LogLevel::kInfo};
  logtest::ExitScope exits_;
};

TEST_F(LogTest, LineLayoutFollowsTheConfiguredLevel) {
  struct Case {
    LogLevel level;
    std::function<void()> log;
    std::string want;  // "<pid>" stands for the pid part
  };
  // Each case sets its own level, so the pid part shows up only at INFO and above: compare the
  // WARN line at level INFO with the one at level WARN, and the ERROR Write that has no pid.
  const std::vector<Case> cases = {
      {LogLevel::kInfo, [] { Warnf("disk %d%% full", 93); }, "[WARN] <pid>disk 93% full\n"},
      {LogLevel::kWarn, [] { Warn("a", "b"); }, "[WARN] ab\n"},
      {LogLevel::kDebug, [] { Debugln("x", 1); }, "[DEBUG] <pid>x 1\n"},
      {LogLevel::kInfo, [] { Print(1, 2, "x"); }, "[INFO] <pid>1 2x\n"},
      {LogLevel::kInfo, [] { Println("a", "b"); }, "[INFO] <pid>a b\n"},
      {LogLevel::kInfo, [] { Print("ends\n"); }, "[INFO] <pid>ends\n"},
      {LogLevel::kInfo, [] { Print("two\nlines"); }, "[INFO] <pid>two\nlines\n"},
      {LogLevel::kVerbose, [] { Write(LogLevel::kVerbose, "v", 5); }, "[VERBOSE] <pid>v5\n"},
      {LogLevel::kError, [] { Write(LogLevel::kError, 1, 2); }, "[ERROR] 1 2\n"},
      {LogLevel::kInfo, [] { Logger().Warnf("via %s", "value"); }, "[WARN] <pid>via value\n"},
  };
  for (const Case& c : cases) {
    SetLevel(c.level);
    c.log();
    std::string want = kStamp + c.want;
    // Replaces the five characters of "<pid>" with the real pid part.
    if (auto p = want.find("<pid>"); p != std::string::npos) want.replace(p, 5, Pid());
    // A single expected element also checks that the call made exactly one sink write.
    EXPECT_THAT(sink_->Take(), ::testing::ElementsAre(want)) << c.want;
  }
}

TEST_F(LogTest, EachLevelWritesItsOwnAndMoreImportantLines) {
  // Messages: d debug, v verbose, i info, w warn, e error, p panic, f fatal.
  const std::vector<std::string> want = {
      "",                      // DISABLED
      "f:FATAL",               // FATAL
      "e:ERROR p:FATAL f:FATAL",
      "w:WARN e:ERROR p:FATAL f:FATAL",
      "i:INFO w:WARN e:ERROR p:FATAL f:FATAL",
      "v:VERBOSE i:INFO w:WARN e:ERROR p:FATAL f:FATAL",
      "d:DEBUG v:VERBOSE i:INFO w:WARN e:ERROR p:FATAL f:FATAL",
      "d:DEBUG v:VERBOSE i:INFO w:WARN e:ERROR p:FATAL f:FATAL",  // SOURCE
  };
  // Level 7 is SOURCE, which is stored as DEBUG, so it writes the same set of lines as level 6,
  // only with locations added.
  for (int level = 0; level <= 7; ++level) {
    SetLevel(level);
    Debug("d");
    Write(LogLevel::kVerbose, "v");
    Print("i");
    Warn("w");
    Write(LogLevel::kError, "e");
    // Panic's FATAL line shows up from ERROR upward, while Fatal's shows up from FATAL upward; the
    // expected table reflects both.
    EXPECT_THROW(Panic("p"), PanicError);
    EXPECT_EQ(ExitStatusOf([] { Fatal("f"); }), 1);

    std::string got;
    for (const std::string& line : sink_->Take()) {
      // "... [NAME] [pid[..] ]msg\n" -> "msg:NAME"
      auto open = line.find('[');
      // The first '[' is the level's, because neither the stamp nor a source location contains
      // one.
      auto close = line.find(']', open);
      std::string name = line.substr(open + 1, close - open - 1);
      // The message is the single character just before the line break, e.g. 'w' in "... [WARN]
      // pid[..] w\n".
      std::string msg = line.substr(line.size() - 2, 1);
      got += (got.empty() ? "" : " ") + msg + ":" + name;
    }
    EXPECT_EQ(got, want[level]) << "level " << level;
  }
}

TEST_F(LogTest, LevelNames) {
  const char* names[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  for (int i = 0; i <= 7; ++i) EXPECT_EQ(ToString(static_cast<LogLevel>(i)), names[i]);
  // 9 lies outside the name table, so the numeric form is used.
  EXPECT_EQ(ToString(static_cast<LogLevel>(9)), "LEVEL(9)");
  // The expectation shows that %v of a LogLevel gives its name and %d gives its number.
  EXPECT_EQ(Sprintf("%v=%d", LogLevel::kWarn, LogLevel::kWarn), "WARN=3");
}

TEST_F(LogTest, SetLevelClampsAndSourceAddsTheCallersLocation) {
  SetLevel(-1);
  EXPECT_EQ(GetLevel(), LogLevel::kDisabled);
  // 9 clamps to SOURCE, which reads back as DEBUG with locations switched on.
  SetLevel(9);
  EXPECT_EQ(GetLevel(), LogLevel::kDebug);

  // The three calls below sit on consecutive lines and are expected at line, line+1 and line+2;
  // separating them breaks the test.
  const int line = __LINE__ + 1;
  Debugf("at %s", "source");
  Logger().Println("value");
  // The direct form still gets the location, because the switch is held by the line writer, but it
  // gets no level and no pid.
  StandardLineWriter().Print("direct");
  const std::string at = "log_test.cc:";
  EXPECT_THAT(sink_->Take(),
              ::testing::ElementsAre(kStamp + at + std::to_string(line) + ": [DEBUG] " + Pid() + "at source\n",
                                     kStamp + at + std::to_string(line + 1) + ": [INFO] " + Pid() + "value\n",
                                     kStamp + at + std::to_string(line + 2) + ": direct\n"));

  // Plain DEBUG switches the location off again.
  SetLevel(LogLevel::kDebug);
  Debug("plain");
  EXPECT_THAT(sink_->Take(), ::testing::ElementsAre(kStamp + std::string("[DEBUG] ") + Pid() + "plain\n"));
}

TEST_F(LogTest, FatalEndsTheProcessWithStatusOneEvenWhenDisabled) {
  // The fixture starts at INFO, so this FATAL line carries the pid.
  EXPECT_EQ(ExitStatusOf([] { Fatalf("bad %s", "x"); }), 1);
  EXPECT_THAT(sink_->Take(), ::testing::ElementsAre(kStamp + std::string("[FATAL] ") + Pid() + "bad x\n"));

  SetLevel(LogLevel::kWarn);
  EXPECT_EQ(ExitStatusOf([] { Logger().Fatalln("no", "pid"); }), 1);
  EXPECT_THAT(sink_->Take(), ::testing::ElementsAre(kStamp + std::string("[FATAL] no pid\n")));

  SetLevel(LogLevel::kDisabled);
  EXPECT_EQ(ExitStatusOf([] { Fatal("silent"); }), 1);
  // enabled(kDisabled) is 0 >= 0 and so true even at DISABLED; only the second check in Write
  // keeps this line out.
  Write(LogLevel::kDisabled, "nothing at all");
  EXPECT_THAT(sink_->Take(), ::testing::IsEmpty());
}

TEST_F(LogTest, PanicRaisesTheTextAndWritesItFromErrorUp) {
  SetLevel(LogLevel::kWarn);
  try {
    Panicf("boom %d", 1);
    // Reached only if Panicf returned; it makes the test fail instead of passing silently.
    FAIL() << "did not raise";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "boom 1");
  }
  EXPECT_THAT(sink_->Take(), ::testing::ElementsAre(kStamp + std::string("[FATAL] boom 1\n")));

  // Below ERROR nothing is written, but the throw still happens.
  for (LogLevel quiet : {LogLevel::kFatal, LogLevel::kDisabled}) {
    SetLevel(quiet);
    EXPECT_THROW(Panicln("x"), PanicError);
    EXPECT_THAT(sink_->Take(), ::testing::IsEmpty());
  }
}

TEST_F(LogTest, LineWriterWritesWithoutLevelOrPidWhateverTheLevel) {
  SetLevel(LogLevel::kDisabled);
  // The direct forms ignore DISABLED: Fatalln still ends with status 1, and Panic's line is
  // written before the throw.
  StandardLineWriter().Println("a", 1);
  StandardLineWriter().Printf("%s-%d", "b", 2);
  EXPECT_EQ(ExitStatusOf([] { StandardLineWriter().Fatalln("gone"); }), 1);
  EXPECT_THROW(StandardLineWriter().Panic("p"), PanicError);
  EXPECT_THAT(sink_->Take(), ::testing::ElementsAre(kStamp + std::string("a 1\n"), kStamp + std::string("b-2\n"),
                                                    kStamp + std::string("gone\n"), kStamp + std::string("p\n")));
}

// The exit line stays the last line: while the last words are spoken, a
// line of any other thread is dropped; afterwards (a test's exit returned)
// every thread writes again.
TEST_F(LogTest, LastWordsDropOtherThreadsLines) {
  // A separate writer, so the LastWords scope does not touch the fixture's standard writer or
  // sink_.
  auto sink = std::make_shared<logtest::CaptureSink>();
  LineWriter w(sink, [] { return kNow; });
  // The join finishes each line before the next step, so a dropped line is never a race.
  auto fromAnotherThread = [&w](const char* text) { std::thread([&w, text] { w.Println(text); }).join(); };
  {
    // While last lives, only this thread's lines reach sink; the two other-thread lines are
    // dropped.
    LineWriter::LastWords last(w);
    fromAnotherThread("start-up goes on");
    w.Println("exiting");
    fromAnotherThread("still going");
  }
  // Once the scope has ended, other threads write again.
  fromAnotherThread("after");
  EXPECT_THAT(sink->Take(),
              ::testing::ElementsAre(kStamp + std::string("exiting\n"), kStamp + std::string("after\n")));
}

TEST_F(LogTest, SyslogIsUnsupported) {
  auto st = UseSyslog("agent_7");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "syslog unsupported");
}

TEST_F(LogTest, UseLogfileSendsLinesToANewFileReadableByOwnerAndGroupOnly) {
  std::string tmpl = (fs::temp_directory_path() / "log_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  // Under umask 022 a 0644 file would keep mode 0644, so seeing 0640 shows that the mode comes
  // from the open call and not from the umask.
  const mode_t old_umask = ::umask(022);

  // The directory "no" does not exist, so the open fails and the sink must stay unchanged.
  auto missing = UseLogfile((dir / "no" / "agent.log").string(), logfile::Options{.MaxSize = 1000000});
  EXPECT_FALSE(missing);
  EXPECT_EQ(StandardLineWriter().GetSink(), sink_);  // unchanged after a failure

  const fs::path path = dir / "agent_7.log";
  // With MaxSize 1000000, one short line does not rotate the file.
  ASSERT_TRUE(UseLogfile(path.string(), logfile::Options{.MaxSize = 1000000, .MaxBackups = 5}));
  Warn("to the file");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str(), kStamp + std::string("[WARN] ") + Pid() + "to the file\n");
  // The line went to the file instead of the capture sink.
  EXPECT_THAT(sink_->Take(), ::testing::IsEmpty());

  ::umask(old_umask);
  fs::remove_all(dir);
}

TEST_F(LogTest, RealExitWritesTheLineAndEndsWithStatusOne) {
  // The threadsafe style re-runs the test binary for the child, so the child starts in a fresh
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Inside the child the real exit and standard error are put back, so the pattern checks exactly
  // what reaches standard error.
  EXPECT_EXIT(
      {
        SetExitFunction(nullptr);
        StandardLineWriter().SetSink(StderrSink());
        Fatalln("boom");
      },
      ::testing::ExitedWithCode(1), "^2026/12/12 18:03:05 \\[FATAL\\] pid\\[[0-9]+\\] boom\n$");
}

// Standard output is a pipe that nobody reads and that is already full: the
// flush of what is still buffered cannot finish, the exit happens anyway.
TEST_F(LogTest, RealExitDoesNotWaitForAStuckStandardOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pipe is filled in non-blocking mode until a write fails, then made blocking again, so
  // flushing the buffered text would wait forever; exit status 3 shows that Exit does not wait for
  // it.
  EXPECT_EXIT(
      {
        SetExitFunction(nullptr);
        int p[2];
        if (::pipe(p) != 0 || ::dup2(p[1], 1) < 0) ::_exit(90);
        const int flags = ::fcntl(1, F_GETFL);
        ::fcntl(1, F_SETFL, flags | O_NONBLOCK);
        const std::string chunk(4096, 'x');
        while (::write(1, chunk.data(), chunk.size()) > 0) {
        }
        ::fcntl(1, F_SETFL, flags);
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        std::fputs("still buffered", stdout);
        Exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

// What is still buffered for standard output (here: standard error) goes
// out with Exit, not with ExitNow.
TEST_F(LogTest, RealExitFlushesBufferedOutputExitNowDoesNot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto bufferThen = [](void (*exitWith)(int)) {
    SetExitFunction(nullptr);
    // Standard output is pointed at standard error, which the death test captures, so any flushed
    // text can be seen.
    if (::dup2(2, 1) < 0) ::_exit(90);
    // Full buffering with a 64 KiB buffer keeps the short text in memory until something flushes
    // it.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::fputs("still buffered", stdout);
    exitWith(4);
  };
  // Exit flushes the buffer, so the text is seen; ExitNow ends the process with the text still
  // unwritten.
  EXPECT_EXIT(bufferThen(Exit), ::testing::ExitedWithCode(4), ::testing::HasSubstr("still buffered"));
  EXPECT_EXIT(bufferThen(ExitNow), ::testing::ExitedWithCode(4),
              ::testing::Not(::testing::HasSubstr("still buffered")));
}

}  // namespace
}  // namespace bw::log
