/*
 * Drives the dropped-ticks task with a fake clock and fake tickers whose counts the test sets
 * between seconds. It checks each sample's host, time stamp and points, and that the task ends
 * without a last sample once no ticker is running.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <span>
#include <mutex>
#include <string>
#include <vector>

#include "chan/task.h"
#include "sys/selftelemetry.h"

namespace bw::sys {
namespace {

using namespace std::chrono_literals;

// A ticker whose counts and stop the test sets.
class FakeTicker : public core::polytick::Ticker {
 public:
  void Set(std::map<std::string, int64_t> details, bool stopped = false) {
    std::lock_guard lock(mu_);
    details_ = std::move(details);
    stopped_ = stopped;
  }
  // The total is the entry named ticker; DroppedDetails returns the whole map, that entry
  // included.
  int64_t Dropped() const override {
    std::lock_guard lock(mu_);
    return details_.contains("ticker") ? details_.at("ticker") : 0;
  }
  std::map<std::string, int64_t> DroppedDetails() const override {
    std::lock_guard lock(mu_);
    return details_;
  }
  bool Stopped() const override {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  std::shared_ptr<core::polytick::Subscriber> DrySubscribe(const std::string&) override { return nullptr; }
  const chan::Signal& FinishCh() const override { return sig_; }
  bool IsSubscribed(const std::string&) const override { return false; }
  void Stop() override {}
  const chan::Signal& StopCh() const override { return sig_; }
  std::shared_ptr<core::polytick::Subscriber> Subscribe(const std::string&) override { return nullptr; }

 private:
  // Set runs on the test thread while the task's thread reads, hence the mutex.
  mutable std::mutex mu_;
  std::map<std::string, int64_t> details_;  // guarded by mu_
  bool stopped_ = false;                    // guarded by mu_
  chan::Signal sig_;
};

// Name and (value, type) of every point.
std::map<std::string, std::pair<double, char>> Flat(std::span<const core::telemetry::Specimen> m) {
  std::map<std::string, std::pair<double, char>> out;
  for (const auto& p : m) out[p.Name.String()] = {p.Value, static_cast<char>(p.Type)};
  return out;
}

TEST(GetMissedMultiticksTest, OneSamplePerSecondUntilEveryTickerStopped) {
  clock::FakeClock clk;
  SampleQueue samples(400);
  auto a = std::make_shared<FakeTicker>();
  auto b = std::make_shared<FakeTicker>();
  chan::Task t = chan::Go("GetMissedMultiticks", [&] {
    GetMissedMultiticks(samples, 9, "bw-mysql-metrics", {a, b}, clk);
  });
  int second = 0;
  // Waits until the task sleeps on the clock before advancing one second, so the advance is seen
  // by a task already waiting for it.
  auto next = [&] {
    clk.WaitForSleepers(1);
    clk.Advance(1s);
    ++second;
    auto s = samples.Receive();
    EXPECT_TRUE(s);
    EXPECT_EQ(s->Host, 9u);
    // The stamp is the timer's second: the fixed start second plus the seconds advanced so far.
    EXPECT_EQ(s->Timestamp.Seconds(), 1609459200u + second);
    return Flat(s->Points());
  };
  using Want = std::map<std::string, std::pair<double, char>>;
  const std::string total = "agents.bw_mysql_metrics.dropped_ticks";

  EXPECT_EQ(next(), (Want{{total, {0, 'c'}}}));

  // Worked: idle is skipped for its zero count, !! scrubs to nothing, and the ticker entries stay
  // out of the gauges; the total is 3 + 2 = 5.
  a->Set({{"ticker", 3}, {"getStatus", 3}, {"idle", 0}, {"!!", 1}});
  b->Set({{"ticker", 2}, {"Check.In", 2}});
  EXPECT_EQ(next(), (Want{{total, {5, 'c'}},
                          {"agents.bw_mysql_metrics.getstatus.dropped_ticks", {3, 'g'}},
                          {"agents.bw_mysql_metrics.check_in.dropped_ticks", {2, 'g'}}}));

  // Unchanged counts: only the sum.
  EXPECT_EQ(next(), (Want{{total, {5, 'c'}}}));

  // b found stopped with a changed count: reported once more ...
  b->Set({{"ticker", 4}, {"Check.In", 4}}, /*stopped=*/true);
  // b stops while a still runs, so the task goes on; b's changed count is reported and the sum is
  // 3 + 4 = 7.
  EXPECT_EQ(next(), (Want{{total, {7, 'c'}}, {"agents.bw_mysql_metrics.check_in.dropped_ticks", {4, 'g'}}}));
  // ... and from then on only its count enters the sum.
  b->Set({{"ticker", 6}, {"Check.In", 6}}, true);
  EXPECT_EQ(next(), (Want{{total, {9, 'c'}}}));

  // The last running ticker stops: no sample for that second, the task ends.
  a->Set({{"ticker", 3}, {"getStatus", 3}}, true);
  clk.WaitForSleepers(1);
  // With a stopped too, no ticker is left running, and the task returns before sending.
  clk.Advance(1s);
  t.Join();
  EXPECT_EQ(samples.Size(), 0u);
}

TEST(GetMissedMultiticksTest, EmptyListEndsAtOnce) {
  clock::FakeClock clk;
  SampleQueue samples(1);
  // The call returns before using the clock, so it can run on the test thread without advancing
  // time.
  GetMissedMultiticks(samples, 9, "x", {}, clk);
  EXPECT_EQ(samples.Size(), 0u);
}

}  // namespace
}  // namespace bw::sys
