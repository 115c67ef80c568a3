/*
 * Drives the profile loop against a fake profiler, a fake API and a fake clock, checking the order
 * in which bad options are refused, the one-second floor for every kind, one upload per interval
 * with failures only logged, and that the recorder is destroyed on every exit. The fake clock lets
 * a test let exactly one interval pass, and the fake API's hook puts each upload on a queue the
 * test waits on, so the loop running in its own task and the test stay in step.
 */
#include "prof/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "chan/queue.h"
#include "chan/task.h"
#include "log/log.h"
#include "log/logtest/logtest.h"
#include "testing/fakeservices/fakeservices.h"

namespace bw::prof {
namespace {

using namespace std::chrono_literals;

// Knows the kinds of the agent's profiler; counts what its recorders are
// asked to do.
constexpr std::string_view kKinds[] = {"cpu", "heap", "block", "mutex", "tasks", "threadcreate"};

// Open records every kind asked for, so tests can tell whether the kind was looked up at all, and
// refuses any kind outside kKinds as the real profiler would.
struct FakeProfiler : Profiler {
  struct Rec : Recorder {
    explicit Rec(FakeProfiler& p) : p(p) {}
    // Destruction marks the set-up as undone, which is how tests see the loop release its
    // recorder.
    ~Rec() override { p.undone = true; }
    Status Start() override {
      ++p.starts;
      if (p.failStart) return Fail("already running");
      return Ok();
    }
    Result<std::string> Finish() override { return "profile " + std::to_string(++p.finishes); }
    FakeProfiler& p;
  };
  std::unique_ptr<Recorder> Open(std::string_view kind) override {
    opened.push_back(std::string(kind));
    if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) return nullptr;
    return std::make_unique<Rec>(*this);
  }
  std::vector<std::string> opened;
  // Atomic because in the upload test the loop runs in another task while the test reads these
  // counts.
  std::atomic<int> starts{0};
  std::atomic<int> finishes{0};
  std::atomic<bool> undone{false};
  bool failStart = false;
};

using Api = ::bw::testing::FakeServices;

// The fake API's agents service; each upload is announced on uploads.
struct FakeSender {
  FakeSender() {
    // The hook runs inside each call the fake API receives; only profile uploads are made here, so
    // the last recorded profile call is the one just made.
    api.SetHook([this](std::string_view) {
      const Api::ProfileCall c = api.SentProfiles().back();
      uploads.Send(std::to_string(c.host) + " " + c.agent + " " + c.kind + " " + c.profile);
    });
  }
  // Uploads decided after this fail (an upload already announced keeps its reply).
  void Fail(bool fail) {
    api.SetReply(Api::kSendProfile,
                 fail ? Result<api_client::ApiResponse>(
                            bw::Fail("HTTP Status Code: 500 Internal Server Error [sending 10 bytes]"))
                      : Api::Response(200, "200 OK"));
  }
  Api api;
  chan::Queue<std::string> uploads{100};
};

class ProfileTest : public ::testing::Test {
 protected:
  std::shared_ptr<log::logtest::CaptureSink> sink_ =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs_{sink_};
  FakeProfiler profiler_;
  FakeSender sender_;
  chan::Signal never_;  // a stop that does not fire
  // Sleeps on this clock end only when a test advances it, so no test waits in real time.
  clock::FakeClock clk_;
};

TEST_F(ProfileTest, BadOptionsEndAtOnceInTheirOrder) {
  struct Case {
    const char* option;
    const char* error;
    bool kindLookedAt;
  };
  // kindLookedAt is true only once the duration is valid, proving the duration is checked before
  // the kind even for an unknown kind such as "disk".
  const Case cases[] = {
      {"heap", "prof: option 'heap' isn't type/duration", false},
      {"a/b/c", "prof: option 'a/b/c' isn't type/duration", false},
      {"heap/x", "prof: bad duration in option 'heap/x': time: invalid duration \"x\"", false},
      {"disk/x", "prof: bad duration in option 'disk/x': time: invalid duration \"x\"", false},
      {"cpu/", "prof: bad duration in option 'cpu/': time: invalid duration \"\"", false},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': interval must be at least 1s", false},
      {"disk/-5s", "prof: bad duration in option 'disk/-5s': interval must be at least 1s", false},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'", true},
      {"threads/30s", "prof: bad profile type in option 'threads/30s'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    profiler_.opened.clear();
    Status st = Profile(sender_.api.Agents, 7, "bw-mysql-metrics", c.option, profiler_, clk_, never_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(profiler_.opened.size(), c.kindLookedAt ? 1u : 0u);
  }
  // Every failure comes before the "will send" line, so nothing is logged.
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{});
}

// Every interval ends in an upload: below a second the option is refused for
// every kind, as any other bad duration, before the kind is looked at. The
// command line's value and the API's configuration both reach the loop as
// this one option text.
TEST_F(ProfileTest, IntervalsBelowOneSecondAreRefusedForEveryKind) {
  struct Case {
    const char* interval;
    bool accepted;
  };
  // "1000ms" passes and "0.5s" fails because the interval is compared against exactly one second,
  // not by its unit.
  const Case cases[] = {{"1ms", false}, {"999ms", false}, {"1ns", false}, {"0s", false},
                        {"-1s", false}, {"1s", true},     {"30s", true},  {"0.5s", false},
                        {"1000ms", true}};
  chan::Signal stopped;
  // With stop already fired, the first sleep ends the loop at once, so an accepted option yields
  // one Start, no Finish and no upload.
  stopped.Fire();  // an accepted option returns after its set-up
  for (std::string_view kind : kKinds) {
    for (const Case& c : cases) {
      const std::string option = std::string(kind) + "/" + c.interval;
      SCOPED_TRACE(option);
      profiler_.opened.clear();
      Status st = Profile(sender_.api.Agents, 7, "bw-mysql-metrics", option, profiler_, clk_, stopped);
      if (c.accepted) {
        EXPECT_TRUE(st) << st.error().Text();
        EXPECT_EQ(profiler_.opened, std::vector<std::string>{std::string(kind)});
        const std::vector<std::string> logged = sink_->Take();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].rfind("will send " + std::string(kind) + " profile every ", 0), 0u) << logged[0];
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(),
                  "prof: bad duration in option '" + option + "': interval must be at least 1s");
        EXPECT_EQ(profiler_.opened, std::vector<std::string>{});
        EXPECT_EQ(sink_->Take(), std::vector<std::string>{});
      }
    }
  }
  EXPECT_EQ(sender_.api.SentProfiles().size(), 0u);
}

// One profile per interval, each covering the whole interval; a failed
// upload is logged and the next one follows an interval later.
TEST_F(ProfileTest, UploadsOneProfilePerInterval) {
  chan::Task t = chan::Go("profile", [&](const chan::Signal& stop) {
    EXPECT_TRUE(Profile(sender_.api.Agents, 7, "bw-mysql-metrics", "cpu/30s", profiler_, clk_, stop));
  });
  // Waiting for the loop to be asleep before advancing ensures the 30 seconds fall inside its
  // sleep; the upload then arrives on the queue.
  auto interval = [&] {
    clk_.WaitForSleepers(1);
    clk_.Advance(30s);
    return *sender_.uploads.Receive();
  };
  EXPECT_EQ(interval(), "7 bw-mysql-metrics cpu profile 1");
  // The hook still announces the failed upload, so the test can wait for it; the failure shows
  // only in the log.
  sender_.Fail(true);
  EXPECT_EQ(interval(), "7 bw-mysql-metrics cpu profile 2");
  sender_.Fail(false);
  EXPECT_EQ(interval(), "7 bw-mysql-metrics cpu profile 3");
  // The loop has started a fourth interval and is asleep, so the stop request ends that sleep and
  // the loop returns without a fourth Finish.
  clk_.WaitForSleepers(1);
  t.RequestStop();
  t.Join();
  EXPECT_EQ(profiler_.starts, 4);  // the fourth interval was cut short
  EXPECT_EQ(profiler_.finishes, 3);
  EXPECT_TRUE(profiler_.undone);
  EXPECT_EQ(sink_->Take(), (std::vector<std::string>{
                               "will send cpu profile every 30s",
                               "sent cpu profile",
                               "error sending cpu profile: HTTP Status Code: 500 Internal Server Error [sending 10 bytes]",
                               "sent cpu profile"}));
}

TEST_F(ProfileTest, CpuRecordingThatCannotStartEndsTheLoop) {
  profiler_.failStart = true;
  Status st = Profile(sender_.api.Agents, 7, "bw-mysql-metrics", "cpu/1m", profiler_, clk_, never_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "prof: error starting CPU profile: already running");
  EXPECT_TRUE(profiler_.undone);
  // Only the start line is logged; the error is returned, not logged, and the recorder is still
  // destroyed.
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{"will send cpu profile every 1m0s"});
}

}  // namespace
}  // namespace bw::prof
