/*
 * Tests the uptime counting rule on fixed durations, then Get before and during concurrent Start
 * calls.
 */
#include "core/uptime/uptime.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bw::core::uptime {
namespace {

using namespace std::chrono_literals;

// Elapsed time is cut to whole seconds, and anything under 2 reads as 1. So 1999 ms gives 1 and
// 2999 ms gives 2.
TEST(Uptime, OneForTheFirstTwoSecondsThenTheWholeSecondsElapsed) {
  const struct {
    std::chrono::steady_clock::duration elapsed;
    uint32_t want;
  } cases[] = {
      {0s, 1},           {999ms, 1},         {1s, 1},           {1999ms, 1},
      {2s, 2},           {2999ms, 2},        {3s, 3},           {86400s, 86400},
      {4294967295s, 4294967295u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromElapsed(c.elapsed), c.want) << std::chrono::duration<double>(c.elapsed).count() << " s";
  }
}

TEST(Uptime, ReadsOneUntilStartedAndNeverGoesBack) {
  // Only holds while nothing in the process has called Start yet.
  EXPECT_EQ(Get(), 1u);
  const auto before = std::chrono::steady_clock::now();
  std::vector<std::thread> starters;
  // Four threads race to Start; the compare-exchange keeps only the first start time.
  for (int i = 0; i < 4; i++) starters.emplace_back([] { Start(); });
  uint32_t last = Get();
  // Meanwhile Get must never decrease, whether it reads 1 before any start or reads an elapsed
  // value.
  for (int i = 0; i < 100000; i++) {
    const uint32_t now = Get();
    EXPECT_GE(now, last);
    last = now;
  }
  for (auto& t : starters) t.join();
  // Started after `before`: never more than the time since then gives.
  EXPECT_LE(Get(), FromElapsed(std::chrono::steady_clock::now() - before));
}

}  // namespace
}  // namespace bw::core::uptime
