/*
 * Checks that Set returns the value held before its store, and that when eight threads race to set
 * a false flag, exactly one of them gets false back.
 */
#include "common/atomic_bool.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bw::common {
namespace {

TEST(AtomicBoolTest, SetReturnsThePreviousValue) {
  auto b = NewAtomicBool(true);
  EXPECT_TRUE(b->Get());
  EXPECT_TRUE(b->Set(false));
  EXPECT_FALSE(b->Get());
  EXPECT_FALSE(b->Set(false));
  EXPECT_FALSE(b->Set(true));
  EXPECT_TRUE(b->Get());
  EXPECT_FALSE(NewAtomicBool(false)->Get());
}

TEST(AtomicBoolTest, ExactlyOneSetterSeesTheChange) {
  auto b = NewAtomicBool(false);
  std::atomic<int> sawFalse{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      (void)b->Get();
      // The exchange reads and stores in one step, so only the first setter can see false.
      if (!b->Set(true)) ++sawFalse;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sawFalse.load(), 1);
  EXPECT_TRUE(b->Get());
}

}  // namespace
}  // namespace bw::common
