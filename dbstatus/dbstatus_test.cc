/*
 * Drives a Checkpoint with an injected clock to pin both edges of the window, then checks that the
 * process-wide functions start dead and turn alive after one call.
 */
#include "dbstatus/dbstatus.h"

#include <gtest/gtest.h>

namespace bw::dbstatus {
namespace {

using namespace std::chrono_literals;

TEST(CheckpointTest, AliveForFifteenSecondsAfterTheLastCheckpoint) {
  std::chrono::steady_clock::time_point now{};
  Checkpoint cp([&] { return now; });
  EXPECT_FALSE(cp.IsAlive()) << "before any checkpoint";

  cp.Set();
  now += 14s;
  EXPECT_TRUE(cp.IsAlive());
  // At 14.999 s it is still alive; at exactly 15 s the strict less-than makes it dead.
  now += 999ms;
  EXPECT_TRUE(cp.IsAlive());
  now += 1ms;
  EXPECT_FALSE(cp.IsAlive()) << "15 s after";

  cp.Set();  // a new checkpoint restarts the window
  EXPECT_TRUE(cp.IsAlive());
}

TEST(CheckpointTest, ProcessWideCheckpoint) {
  // Holds only while nothing earlier in this binary has set the process checkpoint.
  EXPECT_FALSE(IsAlive());
  SetCheckPoint();
  EXPECT_TRUE(IsAlive());
}

}  // namespace
}  // namespace bw::dbstatus
