// The address chooser in a process of its own, on the real clock.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/aggregator/choose.h"

namespace {

using namespace std::chrono_literals;

TEST(ChooserDeathTest, NoUsableAddressEndsWithStatus1AfterItsBudget) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        bw::core::aggregator::SampleQueue samples(1);
        bw::core::aggregator::SendToFirstUsable({"/var/run/brindlewick/bw-aggregator/ipc.tyx", "127.0.0.1:nope"},
                                                 true, "bw-mysql-metrics", samples, nullptr);
      },
      ::testing::ExitedWithCode(1),
      "Ignoring aggregator URI /var/run/brindlewick/bw-aggregator/ipc.tyx: socket type not supported by OS"
      "(.|\n)*Ignoring aggregator URI 127.0.0.1:nope: (.|\n)*\\[FATAL\\] pid\\[[0-9]+\\] No valid aggregator URIs");
  // The child retried the second address for the whole budget.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
