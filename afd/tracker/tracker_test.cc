/*
 * Exercises the tracker in a fresh temporary directory per test: file names and modes, reading by
 * another agent, deletion timing, hostile directory entries, both write paths, a full output
 * queue, the interlude cut-off, a missing directory, and two agents' tasks running through Start.
 * Log lines are captured and compared as text, so message wording is part of what these tests pin
 * down.
 */
#include "afd/tracker/tracker.h"
#include "afd/tracker/tracker_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api-client/records_json.h"
#include "core/ts/ts.h"
#include "log/logtest/logtest.h"

namespace bw::afd::tracker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kAgent[] = "bw-mysql-metrics";

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so tmpl holds the new directory's name once it
    // returns.
    char tmpl[] = "/tmp/afd_tracker_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    health_ = checkin::Start("tracker test");
  }
  // The lines logged since the last call, without the check-in table's own.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (auto& l : sink_->Take()) {
      if (l.rfind("checkin ", 0) != 0) out.push_back(std::move(l));
    }
    return out;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Tracker make(std::string agent) {
    Tracker t;
    t.NotifyDir = dir_;
    // Two minutes: the cut-off test hinges on 120 versus 121 seconds, and the old-file case on 3
    // min.
    t.Interlude = 2min;
    // Names like "bw-mysql-metrics-<uuid>.fault" contain the agent name, so a tracker made with
    // the same agent never reads them.
    t.FaultFileName = agent + "-%s.fault";
    t.AgentName = agent;
    return t;
  }
  static api_client::Event event(uint32_t start, std::string uuid = "0123456789abcdef0123456789abcdef") {
    api_client::Event e;
    e.Start = start;
    e.UUID = std::move(uuid);
    e.Host = 42;
    e.Type = "MySQL Server Stall";
    e.Category = "stall";
    e.Duration = 1;
    e.Score = 7.5;
    e.Level = "warn";
    return e;
  }
  // The tick of Unix second s.
  static clock::TimePoint at(uint32_t s) { return core::ts::Ts(s).Time(); }
  void put(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name) << content;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  void setModified(const std::string& name, clock::TimePoint t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), times, 0), 0);
  }

  std::string dir_;
  std::shared_ptr<checkin::State> health_;
  std::shared_ptr<log::logtest::CaptureSink> sink_ = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs_{sink_, log::LogLevel::kDebug};
};

TEST_F(TrackerTest, WritesOneFileNamedAfterTheAgentAndTheEvent) {
  Tracker w = make(kAgent);
  const auto e = event(1000);
  w.WriteFault(e, at(1000));
  const std::string name = "bw-mysql-metrics-0123456789abcdef0123456789abcdef.fault";
  EXPECT_EQ(files(), std::vector<std::string>{name});  // no temporary file left
  EXPECT_EQ(w.FaultFilePath(e.UUID), dir_ + "/" + name);
  EXPECT_EQ(slurp(dir_ + "/" + name), api_client::ToJSON(e) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0137, 0u) << std::oct << st.st_mode;  // at most 0640
}

TEST_F(TrackerTest, AnotherAgentReadsTheNoticeOnceAndDeletesItLater) {
  Tracker w = make(kAgent);
  Tracker self = make(kAgent);
  Tracker other = make("bw-other-agent");
  const auto e = event(1000);
  w.WriteFault(e, at(1000));
  EventQueue out(5);

  self.ReadFaultFiles(at(1001), out, *health_);  // never its own agent's files
  EXPECT_EQ(out.Size(), 0u);
  // Skipped names are not even recorded.
  EXPECT_TRUE(self.FaultsSeen.empty());

  other.ReadFaultFiles(at(1001), out, *health_);
  EXPECT_EQ(health_->Get(), "OK");
  ASSERT_EQ(out.Size(), 1u);
  EXPECT_EQ(*out.TryReceive(), e);
  EXPECT_THAT(logged(), ::testing::ElementsAre(
                                 "acknowledged fault bw-mysql-metrics-0123456789abcdef0123456789abcdef.fault"));
  // Passes at 1002 through 1006 find the name in FaultsSeen and skip it; deletion needs strictly
  // more than 5 s, so only the pass at 1007 removes it.
  for (uint32_t s = 1002; s <= 1006; ++s) other.ReadFaultFiles(at(s), out, *health_);
  EXPECT_EQ(out.Size(), 0u);  // read once
  EXPECT_EQ(files().size(), 1u);  // 5 s after first sight: kept
  other.ReadFaultFiles(at(1007), out, *health_);
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(other.FaultsSeen.empty());
}

TEST_F(TrackerTest, FilesTheReaderSkipsAreStillDeleted) {
  struct Case {
    const char* name;
    std::string content;
    bool old;
    std::string log;  // expected WARN text part, "" for none
  };
  // Each case is skipped by the reader for a different reason, yet every file ends up deleted,
  // because the reader marks it before any check.
  const Case cases[] = {
      {"old notice", api_client::ToJSON(event(1)) + "\n", true, ""},
      {"malformed JSON", "{\"start\": tru", false, "Couldn't unmarshall JSON for fault file x.fault: "},
      {"not an event", "[1,2]", false, "Couldn't unmarshall JSON for fault file x.fault: "},
      {"too large", std::string(kMaxFaultFileBytes + 1, ' '), false, "larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tracker per case keeps FaultsSeen from carrying over; the name "x.fault" is reused
    // because each case's file is deleted by its end.
    Tracker r = make(kAgent);
    put("x.fault", c.content);
    // Real time is used because the file's modification time, set by the filesystem, is compared
    // with now.
    const clock::TimePoint now = clock::Real().Now();
    // Three minutes back exceeds the two-minute interlude, so the notice is skipped with no log
    // line.
    if (c.old) setModified("x.fault", now - 3min);
    EventQueue out(5);
    r.ReadFaultFiles(now, out, *health_);
    EXPECT_EQ(out.Size(), 0u);
    auto lines = logged();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << lines[0];
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], HasSubstr(c.log));
    }
    // now+5s is not more than kDeleteAfter after first sight, so the file survives; now+6s removes
    // it.
    r.ReadFaultFiles(now + 5s, out, *health_);
    EXPECT_EQ(files().size(), 1u);
    r.ReadFaultFiles(now + 6s, out, *health_);
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(TrackerTest, HostileEntriesFailWithAClearError) {
  const std::string target = dir_ + "/secret";
  put("secret", "{}");
  // A link, a FIFO and a directory, each under a .fault name, must each fail with a WARN line and
  // give no event.
  ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/link.fault").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/pipe.fault").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir_ + "/dir.fault").c_str(), 0700), 0);
  Tracker r = make(kAgent);
  EventQueue out(5);
  r.ReadFaultFiles(clock::Real().Now(), out, *health_);  // returns: no read blocks on the pipe
  EXPECT_EQ(out.Size(), 0u);
  const auto lines = logged();
  // Three lines in name order (dir, link, pipe), since the listing is sorted; the link fails at
  // open, the other two at the regular-file check.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("dir.fault: not a regular file"));
  EXPECT_THAT(lines[1], HasSubstr("open " + dir_ + "/link.fault: "));
  EXPECT_THAT(lines[2], HasSubstr("pipe.fault: not a regular file"));
}

// A link planted where the writer puts a name is never followed: the write
// fails, the link's target keeps its content, nothing else is made.
TEST_F(TrackerTest, WriterNeverFollowsALinkAtTheNamesItMakes) {
  Tracker w = make(kAgent);
  const auto e = event(1000);
  const std::string path = w.FaultFilePath(e.UUID);
  const std::string content = api_client::ToJSON(e) + "\n";
  struct Case {
    const char* what;
    std::string link;  // where the link is planted
    std::function<written()> write;
    std::string error;
  };
  const Case cases[] = {
      {"unnamed, link at the name", path, [&] { return writeUnnamed(dir_, path, content); },
       "link " + path + ": File exists"},
      {"named, link at the temporary name", path + kTempSuffix, [&] { return writeNamed(path, content); },
       "open " + path + kTempSuffix + ": File exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("target", "untouched");
    // The link points at an existing file, so a writer that followed it would overwrite
    // "untouched".
    ASSERT_EQ(::symlink((dir_ + "/target").c_str(), c.link.c_str()), 0);
    EXPECT_EQ(c.write(), written::kFailed);
    EXPECT_EQ(slurp(dir_ + "/target"), "untouched");
    EXPECT_EQ(files().size(), 2u);  // the target and the link
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(c.error));
    fs::remove(c.link);
  }
}

// A write that fails after the file was made leaves nothing behind (here its
// name is taken by a directory); one that succeeds leaves the one file.
TEST_F(TrackerTest, WriterLeavesNoTemporaryFileBehind) {
  Tracker w = make(kAgent);
  const auto e = event(1000);
  const std::string path = w.FaultFilePath(e.UUID);
  const std::string name = fs::path(path).filename();
  const std::string content = api_client::ToJSON(e) + "\n";
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"the writer", [&] { w.WriteFault(e, at(1000)); }},
      {"named", [&] { writeNamed(path, content); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A directory at the final name makes the link or rename fail after the content was written,
    // which tests the cleanup.
    ASSERT_TRUE(fs::create_directory(path));
    c.write();
    EXPECT_EQ(files(), std::vector<std::string>{name});
    // Exactly one WARN line per failed write, and the only name left is the directory itself.
    EXPECT_EQ(logged().size(), 1u);
    fs::remove(path);
    // With the directory gone the same call succeeds and leaves the one file with the full
    // content.
    c.write();
    EXPECT_EQ(files(), std::vector<std::string>{name});
    EXPECT_EQ(slurp(path), content);
    EXPECT_EQ(logged(), std::vector<std::string>{});
    fs::remove(path);
  }
  // The writer's case above went the unnamed way: this filesystem has
  // unnamed files.
  EXPECT_EQ(writeUnnamed(dir_, path, content), written::kDone);
  EXPECT_EQ(slurp(path), content);
}

TEST_F(TrackerTest, FullOutputQueueDefersTheFileToTheNextPass) {
  Tracker w = make(kAgent);
  Tracker r = make("bw-other-agent");
  w.WriteFault(event(1000), at(1000));
  EventQueue out(5);
  // Filling all five slots makes the reader's TrySend fail.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(out.TrySend(api_client::Event{}));
  const clock::TimePoint now = clock::Real().Now();
  r.ReadFaultFiles(now, out, *health_);
  EXPECT_EQ(logged(), std::vector<std::string>{"couldn't send fault notification to channel"});
  // The refused file's mark is erased, so the reader keeps nothing for it.
  EXPECT_TRUE(r.FaultsSeen.empty());
  while (out.TryReceive()) {
  }
  // One second later the same file counts as new and, with room in the queue, is delivered.
  r.ReadFaultFiles(now + 1s, out, *health_);
  ASSERT_EQ(out.Size(), 1u);
  EXPECT_EQ(out.TryReceive()->UUID, event(1000).UUID);
}

TEST_F(TrackerTest, NoticeOlderThanTheInterludeIsNotWritten) {
  Tracker w = make(kAgent);
  // 1121 is more than Interlude (120 s) after Start 1000, so the event is dropped with a DEBUG
  // line naming its fields.
  w.WriteFault(event(1000), at(1000 + 121));
  EXPECT_TRUE(files().empty());
  auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("fault is too old, ignoring: api_client::Event{Start:1000, UUID:\"0123"));
  w.WriteFault(event(1000), at(1000 + 120));  // not before the last tick: written
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(TrackerTest, MissingDirectory) {
  Tracker t = make(kAgent);
  t.NotifyDir = dir_ + "/missing";
  EventQueue out(5);
  // Each pass fails anew and logs again; nothing is kept between passes.
  for (int i = 0; i < 2; ++i) {
    t.ReadFaultFiles(at(1000 + i), out, *health_);
    EXPECT_EQ(health_->Get(), "Error");
  }
  // The open of an unnamed file fails for lack of the directory, not for lack of unnamed files, so
  // there is no fallback and the file's path is logged.
  t.WriteFault(event(1000), at(1000));
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "open " + dir_ + "/missing: No such file or directory");
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_THAT(lines[2], HasSubstr("open " + dir_ + "/missing/bw-mysql-metrics-"));
}

// The two tasks through Start: events written by one agent's writer reach
// another agent's output, and stopping the reader ends both.
TEST_F(TrackerTest, StartedTasksShareNoticesAndEndTogether) {
  // A fake clock drives the ticker, so ticks come only when the test advances it.
  clock::FakeClock fake(clock::FakeClock::kDefaultStart);
  auto ticker = core::polytick::New(1s, 1s, fake);
  std::vector<std::thread> threads;
  // Each task gets its own thread, joined at the end once the Stop calls have ended both loops.
  GoFunc go = [&](const std::string&, std::function<void()> body) {
    threads.emplace_back(std::move(body));
    return true;
  };
  Tracker a = make(kAgent);
  Tracker b = make("bw-other-agent");
  EventQueue aIn(5), aOut(5), bIn(5), bOut(5);
  a.Start(go, ticker->Subscribe("a1"), ticker->Subscribe("a2"), aIn, aOut);
  b.Start(go, ticker->Subscribe("b1"), ticker->Subscribe("b2"), bIn, bOut);

  // Start is taken from the fake clock, so the event is not older than the interlude at the
  // writer's ticks.
  const uint32_t start = core::ts::FromTime(fake.Now()).Seconds();
  ASSERT_TRUE(aIn.Send(event(start)));
  // Each tick wakes both readers; b's reader eventually finds a's file.
  std::optional<api_client::Event> got;
  // Each second advanced wakes every task; b's output is polled briefly each time, for at most
  // 1000 ticks.
  for (int i = 0; i < 1000 && !got; ++i) {
    fake.Advance(1s);
    auto r = bOut.ReceiveFor(10ms);
    if (r) got = std::move(r.value);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UUID, event(start).UUID);
  // a's reader never delivers the file, since its name contains a's agent name.
  EXPECT_EQ(aOut.Size(), 0u);

  // Each Stop closes its tracker's reader subscription; that reader then closes its writer's, so
  // all four threads finish and can be joined.
  a.Stop();
  b.Stop();
  for (auto& t : threads) t.join();
  // Each task unsubscribes its own subscription on exit, so a1 (a's writer) and b2 (b's reader)
  // are gone.
  EXPECT_FALSE(ticker->IsSubscribed("a1"));
  EXPECT_FALSE(ticker->IsSubscribed("b2"));
  ticker->Stop();
}

}  // namespace
}  // namespace bw::afd::tracker
