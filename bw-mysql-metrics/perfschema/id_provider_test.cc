#include "bw-mysql-metrics/perfschema/id_provider.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/digest/mysql/mysql.h"
#include "core/ident/ident.h"
#include "log/logtest/logtest.h"
#include "sqldb/errors.h"
#include "testing/sqlfake/sqlfake.h"

namespace bw::bw_mysql_metrics::perfschema {
namespace {

using namespace std::chrono_literals;
namespace sqlfake = bw::testing::sqlfake;

std::string digestOf(char c) { return std::string(32, c); }

constexpr char kTag[] = "/*test*/ ";
using Cells = std::vector<std::optional<std::string>>;

// performance_schema's summary on a scripted server: the warm-up's rows
// (DIGEST, DIGEST_TEXT) and the text of each DIGEST fetched afterwards (a
// DIGEST without one has no row).
struct Summary {
  std::vector<Cells> rows;
  std::map<std::string, std::optional<std::string>> texts;  // guarded by mu
  std::mutex mu;
  std::atomic<int> fetches{0};
  chan::Signal entered;          // fired by the first fetch
  chan::Signal* hold = nullptr;  // fetches wait for it when set
};

struct Rig {
  std::shared_ptr<log::logtest::CaptureSink> sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope scope{sink, log::LogLevel::kInfo};
  clock::FakeClock clk;
  chan::Signal stop;  // the provider's
  std::atomic<uint32_t> uptime{1};
  Summary summary;
  sqlfake::Script sql;
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::string>> queued;  // guarded by mu
  std::function<queries::QueueStatus()> status = [] { return queries::QueueStatus::kQueued; };

  std::shared_ptr<QueryIDProvider> make() {
    sql.Expect(std::string(kTag) + kWarmupSQL).Returns({"DIGEST", "MAX(DIGEST_TEXT)"}, summary.rows);
    // Like a statement, a held fetch ends when the provider's stop fires.
    sql.Expect(std::string(kTag) + kDigestTextSQL).AnyArgs().Always().Answers([this](const sqlfake::Call& c) {
      ++summary.fetches;
      summary.entered.Fire();
      if (summary.hold) chan::Select({summary.hold, &stop});
      if (stop.Fired()) {
        sqlfake::Reply cancelled;
        cancelled.error = Error(sqldb::kCanceled);
        return cancelled;
      }
      std::lock_guard g(summary.mu);
      auto it = summary.texts.find(std::get<std::string>(c.args.at(0).get()));
      if (it == summary.texts.end()) return sqlfake::Reply::Rows({"DIGEST_TEXT"});
      return sqlfake::Reply::Rows({"DIGEST_TEXT"}, {{it->second}});
    });
    ProviderEnv env;
    env.commentTag = kTag;
    env.clock = &clk;
    env.stop = &stop;
    env.uptime = [this] { return uptime.load(); };
    return NewQueryIDProvider(
        sql.DB(),
        [this](uint64_t id, std::string_view digest) {
          std::lock_guard g(mu);
          queued.emplace_back(id, std::string(digest));
          return status();
        },
        env);
  }
  // One sweep of the worker, finished when this returns.
  void sweep() {
    clk.WaitForSleepers(1);
    clk.Advance(kSweepInterval);
    clk.WaitForSleepers(1);
  }
};

uint64_t idOf(const std::string& text) { return core::ident::IDFromBytes(core::digest::mysql::Digest(text).Digest); }

TEST(QueryIDProvider, WarmUpLoadsValidRowsAndQueuesTheirDigests) {
  Rig r;
  r.summary.rows = {
      {digestOf('a'), "SELECT `a` FROM `t` WHERE `id` = ?"},
      {std::string(64, 'b'), "UPDATE `t` SET `a` = ?"},
      {std::string(31, 'c'), "SELECT 1"},      // wrong length
      {std::nullopt, "SELECT 2"},              // the default row
      {digestOf('d'), std::nullopt},           // no text
      {digestOf('e'), ""},                     // empty text
      {digestOf('a'), "SELECT `other`"},       // seen already: the first stays
      {digestOf('f'), "/* only a comment */"}, // digests to nothing
  };
  auto p = r.make();
  EXPECT_TRUE(r.sink->Contains("IdProvider warmup: 8 rows fetched, 4 valid, 3 nodes, 100 unused sleeps, "
                               "0 unsent digests"))
      << r.sink->Text();
  EXPECT_EQ(p->ID(digestOf('a'), nullptr),
            std::make_pair(idOf("SELECT `a` FROM `t` WHERE `id` = ?"), std::string("select")));
  EXPECT_EQ(p->ID(std::string(64, 'b'), nullptr).second, "update");
  EXPECT_EQ(p->ID(digestOf('f'), nullptr), std::make_pair(uint64_t{0}, std::string()));
  EXPECT_EQ(r.summary.fetches.load(), 0) << "warmed-up and permanently failed digests cost no fetch";
  std::lock_guard g(r.mu);
  ASSERT_EQ(r.queued.size(), 2u);
  EXPECT_EQ(r.queued[0].second, core::digest::mysql::Digest("SELECT `a` FROM `t` WHERE `id` = ?").Digest);
}

TEST(QueryIDProvider, AFullQueueIsWaitedForALittleDuringTheWarmUpOnly) {
  Rig r;
  for (char c = 'a'; c < 'a' + 3; ++c) r.summary.rows.push_back({digestOf(c), "SELECT " + std::string(1, c)});
  r.status = [] { return queries::QueueStatus::kQueueFull; };
  std::thread advancer([&] {
    for (int i = 0; i < kMaxWarmupSleeps; ++i) {
      r.clk.WaitForSleepers(2);  // the worker waiting for its sweep, and the warm-up
      r.clk.Advance(kWarmupSleep);
    }
  });
  auto p = r.make();
  advancer.join();
  EXPECT_TRUE(r.sink->Contains("3 rows fetched, 3 valid, 3 nodes, 0 unused sleeps, 3 unsent digests")) << r.sink->Text();
  // Afterwards a full queue costs no wait.
  r.summary.texts.emplace(digestOf('z'), std::optional<std::string>("SELECT z"));
  EXPECT_NE(p->ID(digestOf('z'), nullptr).first, 0u);
}

// Digests the queue refused, at the warm-up or after it, are offered again
// on each later lookup until the queue answers queued or skipped.
TEST(QueryIDProvider, RefusedDigestsAreOfferedAgainOnLaterLookups) {
  Rig r;
  r.summary.rows = {{digestOf('a'), "SELECT a FROM t"}, {digestOf('b'), "SELECT b FROM t"}};
  std::map<uint64_t, queries::QueueStatus> answer;  // guarded by r.mu; full for any other
  r.status = [&] {
    auto it = answer.find(r.queued.back().first);
    return it == answer.end() ? queries::QueueStatus::kQueueFull : it->second;
  };
  std::thread advancer([&] {
    for (int i = 0; i < kMaxWarmupSleeps; ++i) {
      r.clk.WaitForSleepers(2);
      r.clk.Advance(kWarmupSleep);
    }
  });
  auto p = r.make();
  advancer.join();
  ASSERT_TRUE(r.sink->Contains("2 unsent digests")) << r.sink->Text();
  const uint64_t a = idOf("SELECT a FROM t"), b = idOf("SELECT b FROM t");
  auto offers = [&](uint64_t id) {
    std::lock_guard g(r.mu);
    return std::count_if(r.queued.begin(), r.queued.end(), [&](const auto& q) { return q.first == id; });
  };
  const auto warmupOffersOfA = offers(a);

  // Still full: offered once per lookup, without a wait (nothing advances
  // the clock any more).
  EXPECT_EQ(p->ID(digestOf('a'), nullptr).first, a);
  EXPECT_EQ(p->ID(digestOf('a'), nullptr).first, a);
  EXPECT_EQ(offers(a), warmupOffersOfA + 2);
  {
    std::lock_guard g(r.mu);
    answer[a] = queries::QueueStatus::kQueued;
    answer[b] = queries::QueueStatus::kSkipped;
  }
  for (uint64_t id : {a, b}) {
    const std::string digest = digestOf(id == a ? 'a' : 'b');
    const auto before = offers(id);
    EXPECT_EQ(p->ID(digest, nullptr).first, id);
    EXPECT_EQ(offers(id), before + 1) << "taken or known now";
    EXPECT_EQ(p->ID(digest, nullptr).first, id);
    EXPECT_EQ(offers(id), before + 1) << "and never offered again";
  }

  // A digest refused after the warm-up likewise, with the text the agent
  // made of it.
  r.summary.texts.emplace(digestOf('z'), std::optional<std::string>("SELECT z FROM t"));
  const uint64_t z = idOf("SELECT z FROM t");
  EXPECT_EQ(p->ID(digestOf('z'), nullptr).first, z);
  p->Close();  // the worker has offered it once it has ended; answers found stay
  p->ID(digestOf('z'), nullptr);
  {
    std::lock_guard g(r.mu);
    answer[z] = queries::QueueStatus::kQueued;
  }
  p->ID(digestOf('z'), nullptr);
  p->ID(digestOf('z'), nullptr);
  EXPECT_EQ(r.summary.fetches.load(), 1);
  std::lock_guard g(r.mu);
  std::vector<std::pair<uint64_t, std::string>> ofZ;
  for (const auto& q : r.queued) {
    if (q.first == z) ofZ.push_back(q);
  }
  ASSERT_EQ(ofZ.size(), 3u) << "at the fetch, then at each lookup until queued";
  for (const auto& q : ofZ) EXPECT_EQ(q.second, core::digest::mysql::Digest("SELECT z FROM t").Digest);
}

TEST(QueryIDProvider, CallersOfOneNewDigestShareOneFetch) {
  Rig r;
  chan::Signal release;
  r.summary.hold = &release;
  r.summary.texts.emplace(digestOf('n'), std::optional<std::string>("SELECT * FROM `orders`"));
  auto p = r.make();
  std::pair<uint64_t, std::string> a, b;
  std::thread first([&] { a = p->ID(digestOf('n'), nullptr); });
  std::thread second([&] { b = p->ID(digestOf('n'), nullptr); });
  r.summary.entered.Wait();
  release.Fire();
  first.join();
  second.join();
  EXPECT_EQ(r.summary.fetches.load(), 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.first, idOf("SELECT * FROM `orders`"));
  // The worker hands the digest on after it answered the callers: once it
  // has ended, it has.
  p->Close();
  std::lock_guard g(r.mu);
  EXPECT_EQ(r.queued.size(), 1u);
}

TEST(QueryIDProvider, FailedLookupsAreRetriedAfterSweepsAndGivenUpAfterFour) {
  Rig r;
  r.summary.texts.emplace(digestOf('x'), std::optional<std::string>(""));
  auto p = r.make();
  const std::string x = digestOf('x');      // empty text
  const std::string gone = digestOf('g');   // no row
  EXPECT_EQ(p->ID(x, nullptr).first, 0u);
  EXPECT_EQ(p->ID(gone, nullptr).first, 0u);
  EXPECT_EQ(p->ID(x, nullptr).first, 0u);
  EXPECT_EQ(r.summary.fetches.load(), 2) << "a failure is cached";

  r.uptime = 600;
  r.sweep();
  EXPECT_EQ(p->ID(x, nullptr).first, 0u);
  EXPECT_EQ(r.summary.fetches.load(), 2) << "no failure goes before 600 s of uptime";

  uint32_t now = 600;
  for (int round = 1; round <= 4; ++round) {
    now += 601;
    r.uptime = now;
    r.sweep();
    EXPECT_EQ(p->ID(x, nullptr).first, 0u);
    EXPECT_EQ(r.summary.fetches.load(), 2 + std::min(round, 3)) << round;
  }
  EXPECT_TRUE(r.sink->Contains("perma-errors")) << r.sink->Text();

  // A digest whose text appears later is found when it is asked again
  // after its entry was swept.
  r.summary.texts.emplace(gone, std::optional<std::string>("SELECT 1"));
  EXPECT_NE(p->ID(gone, nullptr).first, 0u);
}

TEST(QueryIDProvider, GoodEntriesAgeOutOnlyInAFullCache) {
  for (size_t n : {kStaleMinEntries - 1, kStaleMinEntries}) {
    Rig r;
    for (size_t i = 0; i < n; ++i) {
      char buf[33];
      std::snprintf(buf, sizeof buf, "%032zx", i);
      r.summary.rows.push_back({std::string(buf), "SELECT " + std::to_string(i) + " FROM t" + std::to_string(i)});
    }
    auto p = r.make();
    r.uptime = 10000;
    r.sweep();
    const bool aged = r.sink->Contains("IDProvider discarded");
    EXPECT_EQ(aged, n >= kStaleMinEntries) << n;
    // Once aged out, the digest is fetched again.
    r.summary.texts.emplace(r.summary.rows[0][0].value(), std::optional<std::string>("SELECT 0 FROM t0"));
    EXPECT_NE(p->ID(*r.summary.rows[0][0], nullptr).first, 0u);
    EXPECT_EQ(r.summary.fetches.load(), aged ? 1 : 0) << n;
  }
}

TEST(QueryIDProvider, CloseAnswersEveryoneStillWaiting) {
  Rig r;
  chan::Signal release;
  r.summary.hold = &release;
  auto p = r.make();
  std::pair<uint64_t, std::string> got{1, "x"};
  std::thread waiter([&] { got = p->ID(digestOf('w'), nullptr); });
  r.summary.entered.Wait();
  std::thread closer([&] { p->Close(); });
  release.Fire();
  closer.join();
  waiter.join();
  EXPECT_EQ(p->ID(digestOf('v'), nullptr).first, 0u) << "after Close";
}

// What a caller asking for a new digest gets when, while the server holds
// its text's fetch for ever, the signal toFire fires.
std::pair<uint64_t, std::string> askWhileHeld(Rig& r, QueryIDProvider& p, const chan::Signal* callerStop,
                                              chan::Signal& toFire) {
  std::pair<uint64_t, std::string> got{1, "x"};
  std::thread caller([&] { got = p.ID(digestOf('s'), callerStop); });
  r.summary.entered.Wait();
  toFire.Fire();
  caller.join();
  return got;
}

// The server may never answer the text's statement: a poll waiting for it
// still ends when its task is stopped.
TEST(QueryIDProvider, AWaitingCallerEndsOnItsOwnStop) {
  Rig r;
  chan::Signal never;
  r.summary.hold = &never;
  auto p = r.make();
  chan::Signal stop;
  EXPECT_EQ(askWhileHeld(r, *p, &stop, stop), std::make_pair(uint64_t{0}, std::string()));
  EXPECT_EQ(p->ID(digestOf('t'), &stop).first, 0u);
  EXPECT_EQ(r.summary.fetches.load(), 1) << "a stopped caller asks for no fetch";
  r.stop.Fire();  // the worker is still in its fetch
}

TEST(QueryIDProvider, TheProvidersStopEndsItsFetchAndItsWorker) {
  Rig r;
  chan::Signal never;
  r.summary.hold = &never;
  auto p = r.make();
  EXPECT_EQ(askWhileHeld(r, *p, nullptr, r.stop), std::make_pair(uint64_t{0}, std::string()));
  r.summary.texts.emplace(digestOf('t'), std::optional<std::string>("SELECT 1"));
  EXPECT_EQ(p->ID(digestOf('t'), nullptr).first, 0u) << "the worker has ended";
  EXPECT_EQ(r.summary.fetches.load(), 1);
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::perfschema
