/*
 * Checks the features package against a fake clock, a log capture sink and fake API services. The
 * fixture resets both the feature registry and the check-in package before and after every test
 * and points both at the same fake clock, so feature times can be compared with kStartTs. Plain
 * tests read results through internal::Registry and internal::TakeChanged. SendLoopTest runs
 * SendLoop on its own task, steps it second by second over an unbuffered tick queue, and records
 * the fake-clock second of every publication attempt through the fake API's hook.
 */
#include "features/features.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chan/task.h"
#include "checkin/checkin_internal.h"
#include "core/ts/ts.h"
#include "features/features_internal.h"
#include "log/log.h"
#include "log/logtest/logtest.h"
#include "testing/fakeservices/fakeservices.h"

namespace bw::features {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using S = ServiceState;
using Sev = ServiceStateSeverity;

using Api = ::bw::testing::FakeServices;

const clock::TimePoint kStart = clock::FakeClock::kDefaultStart;
// The whole-second timestamp of the fake clock's start; a feature set or registered before the
// clock moves carries it as both starting and last time.
const uint32_t kStartTs = core::ts::FromTime(kStart).Seconds();

class FeaturesTest : public ::testing::Test {
 protected:
  // Resetting first means a test never sees features or check-in handles left by another; Setup
  // must come before any Register so feature times come from fake_ and not the real clock.
  void SetUp() override {
    internal::ResetForTesting();
    checkin::internal::ResetForTesting();
    features::Setup(fake_);
    checkin::Setup("", "", "", nullptr, fake_);
  }
  // Resetting again drops the package's reference to fake_, which is destroyed with the fixture,
  // since the clock must outlive every use.
  void TearDown() override {
    internal::ResetForTesting();
    checkin::internal::ResetForTesting();
  }

  // Registry returns a copy of the map, so a View is a snapshot; at throws std::out_of_range for
  // an unregistered name, which fails the test.
  static internal::View view(const std::string& name) { return internal::Registry().at(name); }
  // Expected log lines are built with this prefix because captured lines carry the process id.
  static std::string pid() { return "pid[" + std::to_string(::getpid()) + "] "; }

  // Declared before the sink members, so it is built first.
  clock::FakeClock fake_{kStart};
  // Lines kept without their date and time.
  std::shared_ptr<log::logtest::CaptureSink> sink_ =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::WithoutTime);
  log::logtest::SinkScope logs_{sink_};
};

// Values at and past both ends of each table are included: states 0, 10 and 255 and severities 0
// and 4 must all read "?".
TEST(ServiceStateText, EveryValueHasItsText) {
  const std::vector<std::pair<int, std::string>> states = {
      {0, "?"}, {1, "Uninitialized"}, {2, "Unsupported"}, {3, "Disabled"}, {4, "Initializing"},
      {5, "Cancelled"}, {6, "Ok"}, {7, "SetupRequired"}, {8, "TemporaryFailure"}, {9, "Failed"}, {10, "?"},
      {255, "?"}};
  for (const auto& [v, text] : states) EXPECT_EQ(ToString(static_cast<S>(v)), text) << v;
  const std::vector<std::pair<int, std::string>> severities = {
      {0, "?"}, {1, "info"}, {2, "warn"}, {3, "error"}, {4, "?"}};
  for (const auto& [v, text] : severities) EXPECT_EQ(ToString(static_cast<Sev>(v)), text) << v;
}

// Reset leaves the flag clear, so only Register raises it here. Severity reads "?" because a new
// feature holds kDefault, and both times are kStartTs since the clock has not moved.
TEST_F(FeaturesTest, ARegisteredFeatureIsUninitializedWithoutSeverity) {
  EXPECT_FALSE(internal::TakeChanged());
  Register("DB Connection", "connection to the server");
  EXPECT_TRUE(internal::TakeChanged());
  const internal::View v = view("DB Connection");
  EXPECT_EQ(v.published, (api_client::AgentFeature{"DB Connection", "connection to the server",
                                                   "Uninitialized", "?", "", {}, kStartTs}));
  EXPECT_EQ(v.starting_ts, kStartTs);
  EXPECT_EQ(v.total_reports, 0u);
  EXPECT_FALSE(v.has_attributes);
}

// Each loop turn registers "f" again, replacing the previous record, so every case starts from
// Uninitialized. The last check shows an explicit severity overriding the state's own: Ok
// published as "error".
TEST_F(FeaturesTest, SettingAStateTakesItsDefaultSeverity) {
  const std::vector<std::tuple<S, Sev, std::string>> cases = {
      {S::kUnsupported, Sev::kInfo, "info"},        {S::kDisabled, Sev::kInfo, "info"},
      {S::kInitializing, Sev::kInfo, "info"},       {S::kCancelled, Sev::kInfo, "info"},
      {S::kOk, Sev::kInfo, "info"},                 {S::kSetupRequired, Sev::kWarn, "warn"},
      {S::kTemporaryFailure, Sev::kWarn, "warn"},   {S::kFailed, Sev::kError, "error"},
  };
  for (const auto& [state, severity, text] : cases) {
    auto f = Register("f", "");
    f->SetState(state);
    const internal::View v = view("f");
    EXPECT_EQ(v.state, state);
    EXPECT_EQ(v.severity, severity);
    EXPECT_EQ(v.published.Severity, text);
  }
  auto f = Register("explicit", "");
  f->SetStateExtra(S::kOk, Sev::kError, "");
  EXPECT_EQ(view("explicit").published.Severity, "error");
}

// Trace: the first setting at kStartTs is publishable; ten seconds later the same state and
// severity keeps "grant missing" and starting_ts, moves last_ts to kStartTs + 10 and still counts
// as a report, giving 2.
TEST_F(FeaturesTest, OnlyAChangeOfStateOrSeverityIsPublishableAndStoresTheText) {
  auto f = Register("f", "");
  internal::TakeChanged();
  f->SetStateExtra(S::kSetupRequired, Sev::kDefault, "grant missing");
  EXPECT_TRUE(internal::TakeChanged());
  fake_.Advance(10s);
  f->SetStateExtra(S::kSetupRequired, Sev::kDefault, "another text");
  EXPECT_FALSE(internal::TakeChanged());
  internal::View v = view("f");
  EXPECT_EQ(v.extra, "grant missing");
  EXPECT_EQ(v.starting_ts, kStartTs);
  EXPECT_EQ(v.last_ts, kStartTs + 10);
  EXPECT_EQ(v.total_reports, 2u);

  f->SetStateExtra(S::kSetupRequired, Sev::kError, "worse");  // the severity alone counts
  EXPECT_TRUE(internal::TakeChanged());
  EXPECT_EQ(view("f").extra, "worse");
  EXPECT_EQ(view("f").starting_ts, kStartTs + 10);

  f->SetStateExtra(S::kOk, Sev::kDefault, "all fine");  // Ok keeps no text
  EXPECT_EQ(view("f").extra, "");
}

// The override alone publishes nothing and leaves Disabled in place; the next Ok becomes
// SetupRequired with warn, SetupRequired's own severity, and text "x". Passing kUninitialized
// removes it, so Ok with info and no text returns.
TEST_F(FeaturesTest, OverrideOkStateReplacesOk) {
  auto f = Register("samples", "");
  f->SetState(S::kDisabled);
  internal::TakeChanged();
  f->OverrideOkState(S::kSetupRequired, Sev::kDefault, "x");
  EXPECT_FALSE(internal::TakeChanged());
  EXPECT_EQ(view("samples").state, S::kDisabled);

  f->SetState(S::kOk);
  internal::View v = view("samples");
  EXPECT_EQ(v.state, S::kSetupRequired);
  EXPECT_EQ(v.severity, Sev::kWarn);
  EXPECT_EQ(v.extra, "x");

  f->OverrideOkState(S::kUninitialized, Sev::kDefault, "");
  f->SetState(S::kOk);
  v = view("samples");
  EXPECT_EQ(v.state, S::kOk);
  EXPECT_EQ(v.severity, Sev::kInfo);
  EXPECT_EQ(v.extra, "");
}

// total_reports staying at 1 shows no rejected call counted as a setting, and the final Ok landing
// as Ok shows no rejected OverrideOkState left a substitution behind.
TEST_F(FeaturesTest, InvalidValuesAreCallerBugsAndLeaveTheFeatureAlone) {
  auto f = Register("f", "");
  f->SetState(S::kDisabled);
  const std::vector<std::function<void()>> bad = {
      [&] { f->SetState(S::kUninitialized); },
      [&] { f->SetState(static_cast<S>(10)); },
      [&] { f->SetState(static_cast<S>(0)); },
      [&] { f->SetStateExtra(S::kOk, static_cast<Sev>(4), ""); },
      [&] { f->SetStateIf(S::kFailed, static_cast<S>(10), Sev::kDefault, ""); },  // even when it would not apply
      [&] { f->SetStateIfNot(S::kDisabled, S::kOk, static_cast<Sev>(4), ""); },
      [&] { f->OverrideOkState(static_cast<S>(0), Sev::kDefault, ""); },
      [&] { f->OverrideOkState(static_cast<S>(10), Sev::kDefault, ""); },
      [&] { f->OverrideOkState(S::kFailed, static_cast<Sev>(4), ""); },
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    try {
      // ADD_FAILURE is reached only when nothing was thrown; an exception of another type escapes
      // the try and fails the test as well.
      bad[i]();
      ADD_FAILURE() << "case " << i << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid state") << i;
    }
  }
  const internal::View v = view("f");
  EXPECT_EQ(v.state, S::kDisabled);
  EXPECT_EQ(v.total_reports, 1u);
  f->SetState(S::kOk);  // no substitution slipped in
  EXPECT_EQ(view("f").state, S::kOk);
}

// Only applied settings count: Initializing, the matching SetStateIf to Ok and the matching
// SetStateIfNot to Failed make 3, while the two calls whose guard did not match add none.
TEST_F(FeaturesTest, GuardedSettings) {
  auto f = Register("f", "");
  f->SetState(S::kInitializing);
  f->SetStateIf(S::kFailed, S::kOk, Sev::kDefault, "");
  EXPECT_EQ(view("f").state, S::kInitializing);
  f->SetStateIf(S::kInitializing, S::kOk, Sev::kDefault, "");
  EXPECT_EQ(view("f").state, S::kOk);
  f->SetStateIfNot(S::kOk, S::kFailed, Sev::kDefault, "");
  EXPECT_EQ(view("f").state, S::kOk);
  f->SetStateIfNot(S::kDisabled, S::kFailed, Sev::kDefault, "down");
  EXPECT_EQ(view("f").state, S::kFailed);
  EXPECT_EQ(view("f").extra, "down");
  EXPECT_EQ(view("f").total_reports, 3u);
}

// The clock moves one second before every step, so a publishable step in turn i stamps kStartTs +
// i + 1; the last publishable step, "version" to 10.11, is turn 4, giving kStartTs + 5. Attributes
// never count as reports, so total_reports stays 0.
TEST_F(FeaturesTest, Attributes) {
  auto f = Register("f", "");
  internal::TakeChanged();
  EXPECT_THROW(f->SetAttribute("", "v"), std::invalid_argument);

  struct Step {
    std::string key, value;
    bool publishable;
  };
  const std::vector<Step> steps = {
      {"empty", "", true},        // the first attribute, even empty, makes the map
      {"missing", "", false},     // a missing key already reads ""
      {"version", "10.6", true},
      {"version", "10.6", false},
      {"version", "10.11", true},
      {"empty", "", false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    fake_.Advance(1s);
    f->SetAttribute(steps[i].key, steps[i].value);
    EXPECT_EQ(internal::TakeChanged(), steps[i].publishable) << i;
    if (steps[i].publishable) {
      EXPECT_EQ(view("f").last_ts, core::ts::FromTime(fake_.Now()).Seconds()) << i;
    }
  }
  const internal::View v = view("f");
  EXPECT_EQ(v.published.Attributes, (std::map<std::string, std::string>{{"empty", ""}, {"version", "10.11"}}));
  EXPECT_EQ(v.last_ts, kStartTs + 5);
  EXPECT_EQ(v.total_reports, 0u);
}

// The old handle's Failed lands on its detached record: the registry keeps one entry with the new
// description, still Uninitialized.
TEST_F(FeaturesTest, RegisteringANameAgainDetachesTheOldHandle) {
  auto old_handle = Register("f", "old");
  auto new_handle = Register("f", "new");
  old_handle->SetState(S::kFailed);  // still works, on its own record
  EXPECT_EQ(view("f").published.Description, "new");
  EXPECT_EQ(view("f").state, S::kUninitialized);
  EXPECT_THAT(internal::Registry(), SizeIs(1));
}

// A check-in handle stand-in that lets the test report any status.
class ScriptedCheckin : public checkin::State {
 public:
  void Report(const std::string& s) { cb_(s); }
  void CondOk(bool) override {}
  void Error(std::string_view) override {}
  void Exit() override {}
  std::string Get() const override { return ""; }
  const std::string& Name() const override { return name_; }
  void Ok() override {}
  void Subscribe(Callback cb) override { cb_ = std::move(cb); }
  void Unfinished(std::string_view) override {}
  void Warn(std::string_view) override {}

 private:
  std::string name_ = "scripted";
  Callback cb_;
};

// Started is repeated between the failures so each one is reached from Initializing. The last case
// expects Failed because "Bogus" leaves the state from ExitedWarn unchanged, and the warning for
// it is the only log line.
TEST_F(FeaturesTest, MirroredCheckinStatusesSetTheState) {
  struct Case {
    std::string status;
    S state;
    std::string extra;
  };
  const std::vector<Case> cases = {
      {"Started", S::kInitializing, ""},
      {"OK", S::kOk, ""},
      {"Warn", S::kTemporaryFailure, ""},
      {"Started", S::kInitializing, ""},
      {"Error", S::kTemporaryFailure, ""},
      {"Started", S::kInitializing, ""},
      {"Timeout", S::kTemporaryFailure, "timeout"},
      {"Started", S::kInitializing, ""},
      {"Unfinished", S::kTemporaryFailure, "incorrect or missing db credentials"},
      {"ExitedOK", S::kCancelled, ""},
      {"Exited", S::kFailed, ""},
      {"ExitedOK", S::kCancelled, ""},
      {"ExitedWarn", S::kFailed, ""},
      {"Bogus", S::kFailed, ""},  // warned about and ignored
  };
  ScriptedCheckin st;
  auto f = Register("mirrored", "");
  f->MirrorCheckin(st);
  for (const Case& c : cases) {
    st.Report(c.status);
    EXPECT_EQ(view("mirrored").state, c.state) << c.status;
    EXPECT_EQ(view("mirrored").extra, c.extra) << c.status;
  }
  EXPECT_THAT(sink_->Lines(), ElementsAre("[WARN] " + pid() + "MirrorCheckin: unknown checkin state Bogus\n"));
}

// Runs the real check-in package on the fake clock: Ok on the handle sets the feature to Ok, and
// Exit after it ends in Cancelled.
TEST_F(FeaturesTest, MirroringARealCheckinHandle) {
  auto st = checkin::Start("connectToDB");
  auto f = Register("DB Connection", "");
  f->MirrorCheckin(*st);
  f.reset();  // the check-in handle keeps the feature's handle
  st->Ok();
  EXPECT_EQ(view("DB Connection").state, S::kOk);
  st->Exit();
  EXPECT_EQ(view("DB Connection").state, S::kCancelled);
}

// Drives SendLoop second by second over an unbuffered queue; a tick from
// long ago, which the loop passes over without looking, tells the test that
// the tick before it has been handled.
class SendLoopTest : public FeaturesTest {
 protected:
  // agents may be null to exercise the path where the list is only logged.
  void Start(api_client::AgentsService* agents) {
    loop_ = chan::Go("FeatureSendLoop", [this, agents] { SendLoop("bw-mysql-metrics", 99, agents, ticks_); });
    ASSERT_TRUE(ticks_.Send(kLongAgo));  // the loop has read its start time
  }
  // Closing the queue makes SendLoop return so Join cannot block; it must come before the base
  // TearDown because the loop reads the registry until it returns.
  void TearDown() override {
    ticks_.Close();
    loop_.Join();
    FeaturesTest::TearDown();
  }
  // Ticks every second after the last one up to start + to.
  void TickUntil(uint32_t to) {
    // second_ carries over from the previous call, so TickUntil(14) followed by TickUntil(15)
    // sends second 15 exactly once. The clock is set before the tick so the hook stamps the tick's
    // own second, and the following kLongAgo send returns only once the loop has finished that
    // tick.
    for (; second_ <= to; ++second_) {
      const clock::TimePoint t = kStart + std::chrono::seconds(second_);
      fake_.Set(t);
      ASSERT_TRUE(ticks_.Send(t));
      ASSERT_TRUE(ticks_.Send(kLongAgo));
    }
  }

  static constexpr clock::TimePoint kLongAgo = clock::TimePoint(std::chrono::seconds(1));
  // Publications fail while this is set.
  void FailPublications(bool fail) {
    // Sets the fake's reply for feature publication: an error result while failing, otherwise a
    // 200 response.
    api_.SetReply(Api::kPublishFeatures,
                  fail ? Result<api_client::ApiResponse>(bw::Fail("API status 500")) : Api::Response(200, "200 OK"));
  }
  // Seconds after start of each publication.
  std::vector<uint32_t> Times() const {
    std::lock_guard lock(mu_);
    return times_;
  }

  Api api_;
  mutable std::mutex mu_;
  // The hook appends on the loop's task while Times reads on the test's, hence the mutex.
  std::vector<uint32_t> times_;  // guarded by mu_
  core::polytick::TickQueue ticks_{0};
  chan::Task loop_;
  // Starts at 1 because the start itself is second 0.
  uint32_t second_ = 1;

 public:
  // The hook runs on every publication attempt, failed ones included, and stores its second
  // counted from the start.
  SendLoopTest() {
    api_.SetHook([this](std::string_view) {
      std::lock_guard lock(mu_);
      times_.push_back(core::ts::FromTime(fake_.Now()).Seconds() - kStartTs);
    });
  }
};

// Settings made right after the start still wait for the first check: nothing at 14, one call at
// 15. The never-set feature goes out as Uninitialized with severity "?".
TEST_F(SendLoopTest, FirstPublicationAbout15SecondsAfterStartWithEveryFeature) {
  auto db = Register("DB Connection", "connection to the server");
  auto samples = Register("Query Samples", "query samples");
  Start(&api_.Agents);
  db->SetState(S::kOk);
  db->SetAttribute("version", "10.11.6");
  TickUntil(14);
  EXPECT_THAT(api_.SentFeatures(), IsEmpty());
  TickUntil(15);
  const auto calls = api_.SentFeatures();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_THAT(Times(), ElementsAre(15u));
  EXPECT_EQ(calls[0].host, 99u);
  EXPECT_EQ(calls[0].agent, "bw-mysql-metrics");
  EXPECT_THAT(calls[0].features,
              ::testing::UnorderedElementsAre(
                  api_client::AgentFeature{"DB Connection", "connection to the server", "Ok", "info", "",
                                           {{"version", "10.11.6"}}, kStartTs},
                  api_client::AgentFeature{"Query Samples", "query samples", "Uninitialized", "?", "", {},
                                           kStartTs}));
  EXPECT_THAT(sink_->Lines(),
              ElementsAre("[INFO] " + pid() +
                          "features.SendLoop: []api_client.AgentFeature{api_client.AgentFeature{Name: \"DB "
                          "Connection\", Description: \"connection to the server\", State: \"Ok\", Severity: "
                          "\"info\", StateExtra: \"\", Attributes: map[string]string{\"version\": \"10.11.6\"}, "
                          "Ts: 0x5fee6600}, api_client.AgentFeature{Name: \"Query Samples\", Description: "
                          "\"query samples\", State: \"Uninitialized\", Severity: \"?\", StateExtra: \"\", "
                          "Attributes: map[string]string(nil), Ts: 0x5fee6600}}\n"));
}

// The attempt at 15 fails, so the next is due 37 s later at 52 and nothing goes out from 16 to 51.
// At 52 the list is sent although nothing changed, since the failure recorded nothing as
// published; the checks at 67 and later find no difference.
TEST_F(SendLoopTest, AFailedPublicationIsSentAgain37SecondsLater) {
  auto f = Register("f", "");
  Start(&api_.Agents);
  FailPublications(true);
  TickUntil(51);
  EXPECT_THAT(Times(), ElementsAre(15u));
  EXPECT_EQ(sink_->Lines().back(), "[WARN] " + pid() + "SendLoop error: API status 500\n");
  FailPublications(false);
  TickUntil(80);  // nothing changed since: the retry still sends everything
  EXPECT_THAT(Times(), ElementsAre(15u, 52u));
  EXPECT_THAT(api_.SentFeatures()[1].features, SizeIs(1));
}

// Trace: published at 15, the check at 30 is quiet, so every tick after it checks; the changes
// made after 35 are found at 36 and published 3 s later at 39. Setting a back to Ok leaves only b
// different, so the "changed" log names b alone while the API receives both.
TEST_F(SendLoopTest, AChangeAfterAQuietCheckWaitsThreeSeconds) {
  auto a = Register("a", "");
  auto b = Register("b", "");
  a->SetState(S::kOk);
  Start(&api_.Agents);
  TickUntil(35);  // published at 15; quiet at 30 and every tick after it
  EXPECT_THAT(Times(), ElementsAre(15u));
  a->SetState(S::kFailed);
  a->SetState(S::kOk);
  b->SetState(S::kFailed);
  TickUntil(38);  // found at 36, published at 39
  EXPECT_THAT(Times(), ElementsAre(15u));
  TickUntil(39);
  EXPECT_THAT(Times(), ElementsAre(15u, 39u));
  // Only b differs from what was published; the full list goes out anyway.
  EXPECT_THAT(api_.SentFeatures()[1].features, SizeIs(2));
  EXPECT_THAT(sink_->Lines().back(),
              ::testing::StartsWith("[INFO] " + pid() +
                                    "features.SendLoop changed: []api_client.AgentFeature{api_client.AgentFeature{"
                                    "Name: \"b\""));
  EXPECT_THAT(sink_->Lines().back(), ::testing::Not(::testing::HasSubstr("Name: \"a\"")));
}

// The check at 30 finds the flag up but no difference, so nothing is sent; since that check was
// not quiet, the next is due at 45 and publishes Disabled with no settling delay.
TEST_F(SendLoopTest, AChangeUndoneBeforeTheCheckPublishesNothing) {
  auto a = Register("a", "");
  a->SetState(S::kOk);
  Start(&api_.Agents);
  TickUntil(15);
  // Set and set back before the check at 30: the flag is up, nothing differs.
  a->SetState(S::kFailed);
  a->SetState(S::kOk);
  a->SetStateExtra(S::kOk, Sev::kDefault, "same state");  // only moves the time
  TickUntil(30);
  EXPECT_THAT(Times(), ElementsAre(15u));
  a->SetState(S::kDisabled);
  TickUntil(45);  // that check was not quiet: the next one is 15 s later, no settling
  EXPECT_THAT(Times(), ElementsAre(15u, 45u));
}

// Exactly two lines also shows that a missing client produces no warning at either check.
TEST_F(SendLoopTest, WithoutAClientTheListIsOnlyLogged) {
  Register("f", "");
  Start(nullptr);
  TickUntil(15);
  EXPECT_THAT(sink_->Lines(), ElementsAre(::testing::StartsWith("[INFO] " + pid() + "features.SendLoop: ")));
  Register("g", "");
  TickUntil(30);
  EXPECT_THAT(sink_->Lines(), SizeIs(2));  // nothing was recorded as published: all of them again
  EXPECT_THAT(sink_->Lines().back(), ::testing::StartsWith("[INFO] " + pid() + "features.SendLoop: "));
}

// Checks at 15, 30, 45 and 60 all run with an empty registry, yet no call is made and nothing is
// logged.
TEST_F(SendLoopTest, NothingRegisteredNothingSent) {
  Start(&api_.Agents);
  TickUntil(60);
  EXPECT_THAT(api_.SentFeatures(), IsEmpty());
  EXPECT_THAT(sink_->Lines(), IsEmpty());
}

}  // namespace
}  // namespace bw::features
