#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "chan/signal.h"

namespace bw::chan {
namespace {

using namespace std::chrono_literals;

TEST(StopCallback, RunsOnceWhenFiredAndNeverAfterDeregistration) {
  Signal stop;
  int ran = 0;
  int dropped = 0;
  StopCallback cb(stop, [&] { ++ran; });
  { StopCallback gone(stop, [&] { ++dropped; }); }
  EXPECT_EQ(ran, 0);
  stop.Fire();
  stop.Fire();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
}

TEST(StopCallback, RunsAtOnceOnTheConstructingThreadWhenAlreadyFired) {
  Signal stop;
  stop.Fire();
  std::thread::id where;
  StopCallback cb(stop, [&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(StopCallback, RunsOnTheFiringThread) {
  Signal stop;
  std::thread::id where;
  std::thread::id firer;
  StopCallback cb(stop, [&] { where = std::this_thread::get_id(); });
  std::thread t([&] {
    firer = std::this_thread::get_id();
    stop.Fire();
  });
  t.join();
  EXPECT_EQ(where, firer);
}

TEST(StopCallback, DestructorWaitsForARunningCallback) {
  // The callback writes a plain variable after the destructor has begun;
  // reading it after the destructor is a data race (reported under
  // ThreadSanitizer) and usually a wrong value unless the destructor waited.
  Signal stop;
  Signal entered;
  bool finished = false;
  auto cb = std::make_unique<StopCallback>(stop, [&] {
    entered.Fire();
    std::this_thread::sleep_for(20ms);  // widen the window for a destructor that does not wait
    finished = true;
  });
  std::thread firer([&] { stop.Fire(); });
  entered.Wait();
  cb.reset();
  EXPECT_TRUE(finished);
  firer.join();
}

TEST(StopCallback, CallbackMayDestroyItsOwnRegistration) {
  Signal stop;
  std::optional<StopCallback> cb;
  int ran = 0;
  cb.emplace(stop, [&] {
    ++ran;
    cb.reset();
  });
  stop.Fire();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(cb.has_value());
}

TEST(StopCallback, ExactlyOnceUnderRacingRegistrationAndFire) {
  // Registrations made before, during and after the firing, some dropped at
  // once: each one that lived until the firing ran exactly once; each made
  // after the firing ran in its constructor.
  for (int round = 0; round < 50; ++round) {
    Signal stop;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    std::vector<std::atomic<int>> runs(kThreads * kPerThread);
    std::vector<char> kept(kThreads * kPerThread, 0);
    // Kept registrations live until Fire has returned.
    std::vector<std::vector<std::unique_ptr<StopCallback>>> lives(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto& live = lives[t];
        for (int i = 0; i < kPerThread; ++i) {
          int id = t * kPerThread + i;
          auto cb = std::make_unique<StopCallback>(stop, [&runs, id] { ++runs[id]; });
          if (i % 3 == 0) continue;  // dropped at once: may or may not have run
          kept[id] = 1;
          live.push_back(std::move(cb));
        }
      });
    }
    stop.Fire();
    for (auto& t : threads) t.join();
    for (std::size_t id = 0; id < runs.size(); ++id) {
      if (kept[id]) {
        EXPECT_EQ(runs[id].load(), 1) << "registration " << id;
      } else {
        EXPECT_LE(runs[id].load(), 1) << "registration " << id;
      }
    }
  }
}

}  // namespace
}  // namespace bw::chan
