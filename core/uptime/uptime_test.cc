#include "core/uptime/uptime.h"

#include <thread>

#include <gtest/gtest.h>

namespace bw::core::uptime {
namespace {

TEST(Uptime, CounterDiscardsTheFirstTick) {
  Counter c;
  const uint32_t want[] = {1, 1, 2, 3, 4};  // after 0, 1, 2, 3, 4 ticks
  for (int ticks = 0; ticks < 5; ticks++) {
    EXPECT_EQ(c.Get(), want[ticks]) << ticks << " ticks";
    c.Tick();
  }
}

TEST(Uptime, ReadsWhileTicking) {
  Counter c;
  std::thread ticker([&c] {
    for (int i = 0; i < 1000; i++) c.Tick();
  });
  uint32_t last = c.Get();
  for (int i = 0; i < 1000; i++) {
    const uint32_t now = c.Get();
    EXPECT_GE(now, last);
    last = now;
  }
  ticker.join();
  EXPECT_EQ(c.Get(), 1000u);
}

TEST(Uptime, StartIsIdempotentAndReadsFromOne) {
  EXPECT_GE(Get(), 1u);
  Start();
  Start();
  EXPECT_GE(Get(), 1u);
}

}  // namespace
}  // namespace bw::core::uptime
