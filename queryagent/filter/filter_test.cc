/*
 * Checks each sample filter alone, then whole chains, against fixed times and scripted random
 * draws. Events come from an in-memory event and start from a default that passes every filter
 * unchanged. Stateful filters are driven second by second from kT0 so that their per-second and
 * per-minute budgets can be traced exactly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "queryagent/filter/drop_unsampled.h"
#include "queryagent/filter/eligible.h"
#include "queryagent/filter/filter.h"
#include "queryagent/filter/limit.h"
#include "queryagent/filter/long_running.h"
#include "queryagent/filter/pattern.h"
#include "queryagent/filter/probability.h"
#include "queryagent/filter/query_error.h"
#include "testing/queryevent/mem_event.h"

namespace bw::queryagent::filter {
namespace {

using namespace std::chrono_literals;
using testing::queryevent::MemEvent;
using R = Result;

// Tests add seconds to it, so kT0 + 60s is the first second of the next minute for the limit
// filter.
const TimePoint kT0 = TimePoint(std::chrono::seconds(1609459200));  // a whole minute

// Action "query", some text and a 2 ms duration: eligible, not above the 1 s threshold, and not
// one of the unimportant durations, so filters leave the bits as they were.
MemEvent event(uint64_t id = 1) {
  MemEvent e;
  e.action = "query";
  e.queryID = id;
  e.text = "select 1";
  e.duration = 2ms;
  return e;
}

// The expected strings show that no bits at all print as PASSTHROUGH, that IMPORTANT hides
// UNIMPORTANT, and that the value printing as "[]" also answers false to Audit().
TEST(ResultString, Table) {
  struct {
    uint8_t bits;
    const char* want;
  } cases[] = {
      {0x00, "[PASSTHROUGH]"}, {0x06, "[SAMPLE|IMPORTANT]"}, {0x21, "[DROP|UNIMPORTANT]"},
      {0x24, "[IMPORTANT]"},   {0x08, "[]"},                 {0x0C, "[IMPORTANT|AUDIT]"},
      {0x12, "[SAMPLE|RATELIMITED]"}, {0x3F, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(R(c.bits).String(), c.want) << int(c.bits);
  EXPECT_TRUE(R(0x20).Unimportant());
  EXPECT_FALSE(R(0x24).Unimportant());
  EXPECT_FALSE(R(0x08).Audit());
}

// Action matching is exact and case-sensitive. The agent tag needs both name and value to match.
// Empty text gives UNIMPORTANT without DROP even when the agent tag is present.
TEST(EligibleFilter, Table) {
  eligible::EligibleFilter f;
  struct Case {
    const char* name;
    void (*edit)(MemEvent&);
    uint8_t want;
  } cases[] = {
      {"execute passes", [](MemEvent& e) { e.action = "execute"; }, 0},
      {"Query capital dropped", [](MemEvent& e) { e.action = "Query"; }, R::kDrop},
      {"no action dropped", [](MemEvent& e) { e.action = ""; }, R::kDrop},
      {"cursor op dropped", [](MemEvent& e) { e.cursorOp = true; }, R::kDrop},
      {"agent statement dropped",
       [](MemEvent& e) { e.tags = {{"app", "x"}, {"bwopts", "sampleexplain"}}; }, R::kDrop},
      {"empty text unimportant even with agent tag",
       [](MemEvent& e) {
         e.text.clear();
         e.tags = {{"bwopts", "sampleexplain"}};
       },
       R::kUnimportant},
      {"other tags pass", [](MemEvent& e) { e.tags = {{"bwopts", "other"}}; }, 0},
  };
  for (const auto& c : cases) {
    MemEvent e = event();
    c.edit(e);
    EXPECT_EQ(f.Check(kT0, e, R()).Bits(), c.want) << c.name;
  }
}

// The threshold is strict: exactly 1 s leaves the bits alone, and 1 s + 1 ns is sampled. Only 0
// and exactly 1 µs are unimportant, while 2 µs and negative durations pass unchanged. A threshold
// of 0 or below gives the Dummy.
TEST(LongRunningFilter, ThresholdAndUnimportantDurations) {
  auto f = long_running::New(1.0);
  struct {
    std::chrono::nanoseconds d;
    uint8_t want;
  } cases[] = {
      {1s, 0},
      {1s + 1ns, R::kSample | R::kImportant},
      {1us, R::kUnimportant},
      {0ns, R::kUnimportant},
      {2us, 0},
      {-5ns, 0},
  };
  for (const auto& c : cases) {
    MemEvent e = event();
    e.duration = c.d;
    EXPECT_EQ(f->Check(kT0, e, R()).Bits(), c.want) << c.d.count();
  }
  EXPECT_NE(dynamic_cast<DummyFilter*>(long_running::New(0).get()), nullptr);
  EXPECT_NE(dynamic_cast<DummyFilter*>(long_running::New(-1).get()), nullptr);
}

// Warnings alone are enough to sample. For a failed zero-duration run, long_running sets
// UNIMPORTANT and ErrorFilter adds SAMPLE|IMPORTANT without clearing it. Unimportant() and
// String() then both ignore the leftover bit.
TEST(ErrorFilter, FailedZeroDurationKeepsUnimportantBit) {
  query_error::ErrorFilter f;
  MemEvent e = event();
  EXPECT_EQ(f.Check(kT0, e, R()).Bits(), 0);
  e.warnings = 1;
  EXPECT_EQ(f.Check(kT0, e, R()).Bits(), R::kSample | R::kImportant);
  e.warnings = 0;
  e.error = "Duplicate entry";
  e.duration = 0ns;
  R r = long_running::New(1.0)->Check(kT0, e, R());
  r = f.Check(kT0, e, r);
  EXPECT_EQ(r.Bits(), R::kUnimportant | R::kSample | R::kImportant);
  EXPECT_FALSE(r.Unimportant());
  EXPECT_EQ(r.String(), "[SAMPLE|IMPORTANT]");
}

TEST(DropUnsampledFilter, DropsWhatNoFilterChose) {
  drop_unsampled::DropUnsampledFilter f;
  MemEvent e = event();
  EXPECT_EQ(f.Check(kT0, e, R()).Bits(), R::kDrop);
  EXPECT_EQ(f.Check(kT0, e, R(R::kSample)).Bits(), R::kSample);
}

// Each draw returns the current u. The source captures this, so the struct must outlive the
// filter, and changing u affects later draws.
struct FixedRandom {
  double u = 0;
  probability::RandomSource Source() {
    return [this] { return u; };
  }
};

// Interval 360 s. At +10s the identifier was last considered 10 s ago, and 10/360 is below 1 - 0,
// so it is not chosen.
TEST(ProbabilityFilter, FirstAlwaysChosenOncePerSecondFivePerSecond) {
  FixedRandom rnd;
  rnd.u = 0;  // chosen only when elapsed >= interval
  auto f = *probability::New(360, 100, rnd.Source());
  MemEvent a = event(1);
  EXPECT_EQ(f->Check(kT0, a, R()).Bits(), R::kSample);  // never seen: chosen
  EXPECT_EQ(f->Check(kT0, a, R()).Bits(), 0);           // same second: unchanged
  EXPECT_EQ(f->Check(kT0 + 10s, a, R()).Bits(), 0);      // 10/360 with u = 0: not chosen

  // Five chosen events per second; the sixth is stored but gets no SAMPLE.
  for (uint64_t id = 100; id < 104; ++id) {
    MemEvent e = event(id);
    EXPECT_EQ(f->Check(kT0 + 20s, e, R()).Bits(), R::kSample) << id;
  }
  MemEvent fifth = event(104), sixth = event(105);
  EXPECT_EQ(f->Check(kT0 + 20s, fifth, R()).Bits(), R::kSample);
  EXPECT_EQ(f->Check(kT0 + 20s, sixth, R()).Bits(), 0);
  // Stored: the next second's check of the sixth is 1 s after, not chosen.
  EXPECT_EQ(f->Check(kT0 + 21s, sixth, R()).Bits(), 0);

  // With u close to 1 an identifier seen k seconds ago is chosen (k/I >= 1-u).
  rnd.u = 0.99;
  // Identifier 1 was stored at +10s even though it was not chosen, so 20 s have passed: 20/360 ≈
  // 0.056 ≥ 1 - 0.99. This second's budget is fresh.
  EXPECT_EQ(f->Check(kT0 + 30s, a, R()).Bits(), R::kSample);
}

// An unimportant event inside the interval returns before the sketch update, so the identifier's
// last-considered second stays kT0.
TEST(ProbabilityFilter, UnimportantSeenRecentlyIsNotRefreshed) {
  FixedRandom rnd;
  rnd.u = 0.999999;
  auto f = *probability::New(360, 100, rnd.Source());
  MemEvent e = event(7);
  EXPECT_EQ(f->Check(kT0, e, R()).Bits(), R::kSample);
  const R unimportant(R::kUnimportant);
  EXPECT_EQ(f->Check(kT0 + 10s, e, unimportant), unimportant);
  // Not refreshed: 361 s after the first check, an unimportant event is due.
  rnd.u = 0;
  // 361/360 ≥ 1 - 0, so the event is chosen. Had the +10s check refreshed the sketch, it would be
  // 351/360 and not chosen.
  EXPECT_EQ(f->Check(kT0 + 361s, e, unimportant).Bits(), R::kUnimportant | R::kSample);
}

// A unit goes back only when the wrapped filter drops the very event the
// latest check took it for, and only once.
TEST(ProbabilityFilter, GiveBackOnDropReturnsTheLatestUnitOnly) {
  // The lambda mimics a chain in which the blacklist follows the probability filter. Each new
  // identifier is chosen and takes a unit of the kT0 budget.
  auto p = std::static_pointer_cast<probability::ProbabilityFilter>(*probability::New(360, 100));
  auto blacklist = *pattern::New("", "secret");
  probability::GiveBackOnDrop late(blacklist, p);
  auto chosen = [&](uint64_t id, const char* text) {
    MemEvent e = event(id);
    e.text = text;
    const R r = late.Check(kT0, e, p->Check(kT0, e, R()));
    return r.Sample() && !r.Drop();
  };
  // Each of these twenty takes a unit and is then dropped by the blacklist, which gives the unit
  // back, so the budget is still five afterwards.
  for (uint64_t id = 1; id <= 20; ++id) EXPECT_FALSE(chosen(id, "select secret")) << "dropped, unit given back";
  // These four leave one unit.
  for (uint64_t id = 21; id <= 24; ++id) EXPECT_TRUE(chosen(id, "select 1")) << id;
  // Identifier 1 was already considered at kT0. The probability filter returns early, and its
  // Check clears the taken flag.
  MemEvent seen = event(1);  // considered this second already: takes no unit, gives none back
  seen.text = "select secret";
  EXPECT_EQ(late.Check(kT0, seen, p->Check(kT0, seen, R())).Bits(), R::kDrop);
  // This call does nothing: the latest Check took no unit, so the count stays at one.
  p->GiveBackLatest();
  EXPECT_TRUE(chosen(25, "select 1"));
  EXPECT_FALSE(chosen(26, "select 1")) << "the budget of five stays five";
}

// An interval below 1, NaN, or a capacity of 0 fall back to the Dummy. A capacity the sketch
// rejects makes New fail instead.
TEST(ProbabilityFilter, DummyForShortIntervalOrNoCapacity) {
  EXPECT_NE(dynamic_cast<DummyFilter*>(probability::New(0.5, 100)->get()), nullptr);
  EXPECT_NE(dynamic_cast<DummyFilter*>(probability::New(360, 0)->get()), nullptr);
  EXPECT_NE(dynamic_cast<DummyFilter*>(probability::New(std::nan(""), 10)->get()), nullptr);
  EXPECT_FALSE(probability::New(360, 1048589));
}

// Budget 2 a minute. The third important sample in the minute loses SAMPLE and gains RATELIMITED
// but keeps IMPORTANT.
TEST(LimitFilter, BudgetPerMinuteAndPerIdentifier) {
  auto f = *limit::New(2);
  const R important(R::kSample | R::kImportant);
  MemEvent a = event(1), b = event(2), c = event(3);
  EXPECT_EQ(f->Check(kT0, a, important), important);
  EXPECT_EQ(f->Check(kT0 + 1s, b, important), important);
  EXPECT_EQ(f->Check(kT0 + 2s, c, important).Bits(), R::kImportant | R::kRateLimited);
  // Not important: passes whatever the budget.
  EXPECT_EQ(f->Check(kT0 + 3s, c, R(R::kSample)).Bits(), R::kSample);

  // Next minute: budget 2 again; a second sample of one identifier within
  // the minute is limited without using the budget.
  EXPECT_EQ(f->Check(kT0 + 60s, a, important), important);
  // Identifier a was already sampled this minute, so it is limited by the per-identifier rule, and
  // the budget is left at 1 for b.
  EXPECT_EQ(f->Check(kT0 + 61s, a, important).Bits(), R::kImportant | R::kRateLimited);
  EXPECT_EQ(f->Check(kT0 + 62s, b, important), important);
  // Now the budget is spent, so c is limited by the count.
  EXPECT_EQ(f->Check(kT0 + 63s, c, important).Bits(), R::kImportant | R::kRateLimited);

  // Audited samples have their own budget and no per-identifier rule.
  const R audit(R::kSample | R::kImportant | R::kAudit);
  EXPECT_EQ(f->Check(kT0 + 64s, a, audit), audit);
  EXPECT_EQ(f->Check(kT0 + 65s, a, audit), audit);
  // The audited budget was refilled at +60s along with the other, and the third audited sample
  // exhausts it.
  EXPECT_EQ(f->Check(kT0 + 66s, a, audit).Bits(), R::kImportant | R::kAudit | R::kRateLimited);

  // limit::New(0) yields the Dummy.
  EXPECT_NE(dynamic_cast<DummyFilter*>(limit::New(0)->get()), nullptr);
}

// The blacklist wins over the whitelist. Check drops exactly when CanSample is false.
TEST(PatternFilter, WhitelistBlacklistAndErrors) {
  struct {
    const char *white, *black, *text;
    bool want;
  } cases[] = {
      {"", "", "select 1", true},
      {"^select", "", "select 1", true},
      {"^select", "", "update t", false},
      {"", "password", "set password = 'x'", false},
      {"select", "secret", "select secret from t", false},
      {"users", "", "select * from users where 1", true},  // unanchored search
  };
  for (const auto& c : cases) {
    auto f = pattern::New(c.white, c.black);
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)->CanSample(c.text), c.want) << c.white << "/" << c.black << "/" << c.text;
    MemEvent e = event();
    e.text = c.text;
    EXPECT_EQ((*f)->Check(kT0, e, R()).Drop(), !c.want);
  }
  // Both expressions are invalid, but the whitelist is compiled first, so its error is the one
  // returned.
  auto w = pattern::New("(", ")");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text().rfind("Invalid whitelist pattern: ", 0), 0u) << w.error().Text();
  auto b = pattern::New("ok", "[z-a]");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text().rfind("Invalid blacklist pattern: ", 0), 0u) << b.error().Text();
}

// Counts the events it sees.
struct Spy final : Filter {
  int seen = 0;
  Result Check(TimePoint, const Event&, Result r) override {
    ++seen;
    return r;
  }
};

// limit::New(0) and probability::New(0.5, 10) give Dummies. Together with the null entry they are
// left out, leaving eligible, spy and drop_unsampled.
TEST(FilterChain, LeavesOutDummiesAndStopsAtDrop) {
  auto spy = std::make_shared<Spy>();
  auto chain = NewFilterChain({std::make_shared<eligible::EligibleFilter>(), nullptr,
                               *limit::New(0), *probability::New(0.5, 10), spy,
                               std::make_shared<drop_unsampled::DropUnsampledFilter>()});
  EXPECT_EQ(chain.Filters().size(), 3u);
  MemEvent dropped = event();
  dropped.action = "Query";
  // EligibleFilter drops "Query" first, so spy is never reached.
  EXPECT_EQ(chain.Check(kT0, dropped).Bits(), R::kDrop);
  EXPECT_EQ(spy->seen, 0);
  MemEvent e = event();
  // Nothing in this chain sets SAMPLE, so drop_unsampled ends every eligible event as DROP.
  EXPECT_EQ(chain.Check(kT0, e).Bits(), R::kDrop);  // nothing chose it
  EXPECT_EQ(spy->seen, 1);
  // An empty chain returns the default result with no bits.
  EXPECT_EQ(NewFilterChain({}).Check(kT0, e).Bits(), 0);
}

// With u = 0, the probability filter chooses identifier 9 only on its first sight. After that,
// sampling relies on long_running.
TEST(FilterChain, SystemChainSamplesLongRunningOncePerMinute) {
  FixedRandom rnd;
  auto chain = NewFilterChain({std::make_shared<eligible::EligibleFilter>(), long_running::New(1.0),
                               *probability::New(360, 7500, rnd.Source()),
                               std::make_shared<query_error::ErrorFilter>(), *limit::New(120),
                               std::make_shared<drop_unsampled::DropUnsampledFilter>()});
  MemEvent slow = event(9);
  slow.duration = 3s;
  EXPECT_EQ(chain.Check(kT0, slow).Bits(), R::kSample | R::kImportant);
  // long_running samples again. The limit filter finds identifier 9 already sampled this minute,
  // so it clears SAMPLE and sets RATELIMITED, and drop_unsampled then adds DROP.
  EXPECT_EQ(chain.Check(kT0 + 1s, slow).Bits(), R::kImportant | R::kRateLimited | R::kDrop);
  // A new minute refills the limit's budgets and forgets nothing else, so the per-identifier rule
  // allows identifier 9 again.
  EXPECT_EQ(chain.Check(kT0 + 60s, slow).Bits(), R::kSample | R::kImportant);
}

}  // namespace
}  // namespace bw::queryagent::filter
