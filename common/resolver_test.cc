/*
 * Tests the cache-only resolver with a controllable lookup and a fake clock. Each test builds a
 * Resolver from Opts, calls Resolve, then waits on stored_ (fed by on_stored) before it checks the
 * cache, because the worker stores results on its own thread. FakeLookup records every name it is
 * asked for, so tests can count real lookups, and it can hold lookups at a gate to keep the worker
 * busy. The flush timer sleeps on the fake clock, so only Advance makes it flush.
 */
#include "common/resolver.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chan/signal.h"

namespace bw::common {
namespace {

using namespace std::chrono_literals;

// A lookup table the test controls: names it knows resolve, others fail.
// While gated, every lookup waits for the gate to open.
class FakeLookup {
 public:
  explicit FakeLookup(std::map<std::string, std::string> table) : table_(std::move(table)) {}

  Resolver::Lookup Func() {
    // The lambda captures this, so the FakeLookup must outlive every Resolver using it; each
    // test's Resolver is a local, destroyed before the fixture's lookup_.
    return [this](const std::string& name) -> std::optional<xnet::IP> {
      {
        std::lock_guard lock(mu_);
        calls_.push_back(name);
      }
      // Reported before the gate wait, so a test learns the worker has taken a name while its
      // lookup is still held.
      started_.Send(name);
      if (gate_) gate_->Wait();
      auto it = table_.find(name);
      if (it == table_.end()) return std::nullopt;
      return xnet::GetIP(it->second);
    };
  }

  void Gate(chan::Signal* gate) { gate_ = gate; }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Names whose lookup has begun, in order.
  chan::Queue<std::string>& Started() { return started_; }

 private:
  const std::map<std::string, std::string> table_;
  chan::Signal* gate_ = nullptr;  // set before the resolver starts
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  // Room for every lookup a test starts (at most 258), of which only the first is ever received.
  chan::Queue<std::string> started_{1000};
};

class ResolverTest : public ::testing::Test {
 protected:
  Resolver::Options Opts() {
    Resolver::Options o;
    o.lookup = lookup_.Func();
    o.clock = &clock_;
    // Runs on the worker after the result is in the cache, so a Receive from stored_ orders the
    // test after that store.
    o.on_stored = [this](const std::string& name) { stored_.Send(name); };
    return o;
  }

  FakeLookup lookup_{{{"dbhost01", "10.0.0.7"}, {"v6host", "2001:db8:0:0:0:0:0:1"}, {"mapped", "::ffff:10.1.2.3"}}};
  clock::FakeClock clock_;
  chan::Queue<std::string> stored_{1000};
};

TEST_F(ResolverTest, PendingThenCachedUnderTheNormalisedName) {
  Resolver r(Opts());
  EXPECT_EQ(r.Resolve(" DbHost01\t").status, ResolverPending);
  // The worker looked up the key: trimmed and lower-cased.
  EXPECT_EQ(stored_.Receive(), "dbhost01");
  EXPECT_EQ(lookup_.Calls(), std::vector<std::string>{"dbhost01"});

  auto [status, ip] = r.Resolve("dbhost01");
  EXPECT_EQ(status, ResolverOK);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->String(), "10.0.0.7");

  const ResolvedStr s = r.ResolveStr("DBHOST01 ");
  EXPECT_EQ(s.status, ResolverOK);
  EXPECT_EQ(s.addr, "10.0.0.7");
  EXPECT_EQ(lookup_.Calls().size(), 1u) << "answered from the cache";
}

TEST_F(ResolverTest, AddressTexts) {
  Resolver r(Opts());
  r.Resolve("v6host");
  r.Resolve("mapped");
  stored_.Receive();
  stored_.Receive();
  // The table's fully written IPv6 address prints with its run of zeros compressed to "::".
  EXPECT_EQ(r.ResolveStr("v6host").addr, "2001:db8::1");
  // The ::ffff: form is reduced to 4 bytes, so it prints as dotted decimal.
  EXPECT_EQ(r.ResolveStr("mapped").addr, "10.1.2.3");
}

TEST_F(ResolverTest, FailuresAreRememberedAndBlankNamesFailAtOnce) {
  Resolver r(Opts());
  // White space only trims to an empty key, which fails without touching the cache or the queue.
  EXPECT_EQ(r.ResolveStr(" \t ").status, ResolverFailed);
  EXPECT_EQ(r.ResolveStr("").status, ResolverFailed);

  EXPECT_EQ(r.ResolveStr("nosuchhost").status, ResolverPending);
  stored_.Receive();
  for (int i = 0; i < 3; ++i) {
    const ResolvedStr s = r.ResolveStr("nosuchhost");
    EXPECT_EQ(s.status, ResolverFailed);
    EXPECT_EQ(s.addr, "");
  }
  EXPECT_EQ(lookup_.Calls(), std::vector<std::string>{"nosuchhost"}) << "blank names never reach the worker";
}

TEST_F(ResolverTest, FullQueueNeverBlocksAndDoesNotMarkTheName) {
  chan::Signal gate;
  lookup_.Gate(&gate);
  Resolver::Options o = Opts();
  o.queue_capacity = 256;
  Resolver r(std::move(o));

  // The worker takes the first name and waits in its lookup; then 256 more
  // fill the queue.
  EXPECT_EQ(r.Resolve("busy").status, ResolverPending);
  EXPECT_EQ(lookup_.Started().Receive(), "busy");
  for (int i = 0; i < 256; ++i) EXPECT_EQ(r.Resolve("h" + std::to_string(i)).status, ResolverPending);

  // TrySend fails for the 258th name, so no entry is made and each call offers it again.
  EXPECT_EQ(r.Resolve("late").status, ResolverPending) << "queue full: not queued, not marked";
  EXPECT_EQ(r.Resolve("late").status, ResolverPending);

  gate.Fire();
  // 257 results: "busy" plus h0 to h255.
  for (int i = 0; i < 257; ++i) stored_.Receive();
  auto calls = lookup_.Calls();
  EXPECT_EQ(calls.size(), 257u);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "late"), 0);

  EXPECT_EQ(r.Resolve("late").status, ResolverPending) << "the drained queue takes it now";
  EXPECT_EQ(stored_.Receive(), "late");
  // "late" is not in the table, so its lookup fails and the failure is cached.
  EXPECT_EQ(r.Resolve("late").status, ResolverFailed);
}

TEST_F(ResolverTest, FlushForgetsEverythingEveryInterval) {
  Resolver r(Opts());
  r.Resolve("dbhost01");
  r.Resolve("nosuchhost");
  stored_.Receive();
  stored_.Receive();
  ASSERT_EQ(r.Resolve("dbhost01").status, ResolverOK);

  // Advance only reaches the flusher once it sleeps; the default interval is 30 minutes.
  clock_.WaitForSleepers(1);  // the flush timer
  clock_.Advance(29min);
  EXPECT_EQ(r.Resolve("dbhost01").status, ResolverOK);
  clock_.Advance(1min);
  // Waiting for the flusher to sleep again makes sure the clear is done before the next Resolve.
  clock_.WaitForSleepers(1);  // flushed and asleep again

  EXPECT_EQ(r.Resolve("dbhost01").status, ResolverPending);
  EXPECT_EQ(r.Resolve("nosuchhost").status, ResolverPending) << "failures are forgotten too";
  stored_.Receive();
  stored_.Receive();
  EXPECT_EQ(r.Resolve("dbhost01").status, ResolverOK);
  // Two lookups before the flush and the same two after.
  EXPECT_EQ(lookup_.Calls().size(), 4u);
}

TEST_F(ResolverTest, RacingCallersQueueEachNameOnce) {
  Resolver r(Opts());
  const std::vector<std::string> names = {"DbHost01", "nosuchhost", " v6host", "MAPPED"};
  std::vector<std::thread> callers;
  // 4 threads, 50 rounds and 4 names make 800 calls; the pending mark, set under the lock together
  // with the queue offer, lets only the first call per key queue it, so spellings differing in
  // case or spacing share one lookup.
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        for (const std::string& n : names) (void)r.ResolveStr(n);
      }
    });
  }
  for (auto& c : callers) c.join();
  for (std::size_t i = 0; i < names.size(); ++i) stored_.Receive();
  EXPECT_EQ(lookup_.Calls().size(), names.size());
  EXPECT_EQ(r.ResolveStr("dbhost01").status, ResolverOK);
  EXPECT_EQ(r.ResolveStr("nosuchhost").status, ResolverFailed);
}

// Address literals come back as themselves, the IPv4 one as 4 bytes; an empty name gives none.
TEST(SystemLookupTest, LiteralsStandForThemselves) {
  auto v6 = SystemLookup("2001:db8::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->String(), "2001:db8::1");
  auto v4 = SystemLookup("127.0.0.1");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->Is4());
  EXPECT_FALSE(SystemLookup(""));
}

}  // namespace
}  // namespace bw::common
