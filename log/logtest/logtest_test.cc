/*
 * Tests the logging helpers against the real standard line writer. Nested SinkScopes must restore
 * the sink, the level and the source-location switch in reverse order. CaptureSink must keep
 * reshaped lines and answer queries on them. ExitScope must turn exits into ExitCalled and restore
 * the exit function it found, without ever reaching the aborting one.
 */
#include "log/logtest/logtest.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace bw::log::logtest {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(SinkScope, NestsAndPutsBackTheSinkLevelAndSourceSwitch) {
  const auto before = StandardLineWriter().GetSink();
  const LogLevel level = GetLevel();
  auto outer = std::make_shared<CaptureSink>(WithoutTime);
  {
    // Once the inner scope has ended, this setting reads back as GetLevel() == kDebug with the
    // source switch on.
    SinkScope o(outer, LogLevel::kSource);
    {
      auto inner = std::make_shared<CaptureSink>(WithoutTime);
      SinkScope i(inner, LogLevel::kWarn);
      // Below the inner scope's WARN level, so only the warning reaches inner.
      Print("hidden");
      Warn("seen");
      EXPECT_EQ(inner->Take(), std::vector<std::string>{"[WARN] seen\n"});
    }
    EXPECT_EQ(GetLevel(), LogLevel::kDebug);
    EXPECT_TRUE(StandardLineWriter().SourceLocation());
    Debug("back");
    // The line starts with a source location, which shows the source switch was restored along
    // with the level.
    EXPECT_THAT(outer->Take(), ElementsAre(StartsWith("logtest_test.cc:")));
  }
  EXPECT_EQ(StandardLineWriter().GetSink(), before);
  EXPECT_EQ(GetLevel(), level);
  // Outside both scopes the test expects the switch off and the original sink and level back.
  EXPECT_FALSE(StandardLineWriter().SourceLocation());
}

TEST(CaptureSink, KeepsShapedLinesInOrder) {
  auto sink = std::make_shared<CaptureSink>(TextOnly);
  SinkScope logs(sink, LogLevel::kInfo);
  Println("first", 1);
  Warnf("second %s", "two");
  Print("third\n");
  // TextOnly strips the prefix and one final break, so Print with its own "\n" yields plain
  // "third".
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{"first 1", "second two", "third"}));
  EXPECT_EQ(sink->LinesWith("ir"), (std::vector<std::string>{"first 1", "third"}));
  EXPECT_TRUE(sink->Contains("two"));
  EXPECT_FALSE(sink->Contains("fourth"));
  // Text concatenates the kept lines with no separator, because the shape removed each break.
  EXPECT_EQ(sink->Text(), "first 1second twothird");
  EXPECT_EQ(sink->Take().size(), 3u);
  EXPECT_TRUE(sink->Lines().empty());
}

// An exit function that must never run.
[[noreturn]] void abortingExit(int) { std::abort(); }

TEST(ExitScope, ThrowsTheStatusAndPutsBackTheExitFunction) {
  auto sink = std::make_shared<CaptureSink>(TextOnly);
  SinkScope logs(sink, LogLevel::kInfo);
  // The outer exit function aborts, so an exit escaping the inner scopes would end the test
  // binary.
  ExitScope outer(abortingExit);
  // Fatal logs its text and then exits with status 1.
  EXPECT_EQ(ExitStatusOf([] { Fatal("f"); }), 1);
  EXPECT_EQ(sink->Take(), std::vector<std::string>{"f"});
  int status = -1;
  {
    ExitScope exits;
    try {
      Exit(7);
    } catch (const ExitCalled& e) {
      status = e.status;
    }
  }
  EXPECT_EQ(status, 7);
  // EXPECT_NONFATAL_FAILURE checks that ExitStatusOf records its "did not exit" failure, which
  // would otherwise fail this test.
  EXPECT_NONFATAL_FAILURE(status = ExitStatusOf([] {}), "did not exit");
  EXPECT_EQ(status, -1);
  // Installing abortingExit again returns abortingExit itself, which shows both inner scopes put
  // it back.
  EXPECT_EQ(SetExitFunction(abortingExit), &abortingExit);
}

}  // namespace
}  // namespace bw::log::logtest
