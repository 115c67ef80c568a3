/*
 * Builds a small profile from a real backtrace, decodes it and checks that values, labels, shared
 * locations, the one-byte step back into each call, the addressless frame for an empty stack and
 * the file mappings all read back.
 */
#include "prof/pprof.h"

#include <gtest/gtest.h>

#include <execinfo.h>

#include <vector>

#include "prof/decode_for_test.h"

namespace bw::prof {
namespace {

TEST(ProfileBuilderTest, WritesSamplesLocationsAndLabelsThatReadBack) {
  void* frames[8];
  // backtrace gives return addresses innermost first, the form Add expects; two frames or more are
  // needed for the prefix sample below.
  const int n = ::backtrace(frames, 8);
  ASSERT_GT(n, 1);
  std::vector<uintptr_t> stack;
  for (int i = 0; i < n; ++i) stack.push_back(reinterpret_cast<uintptr_t>(frames[i]));

  ProfileBuilder b({{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"}, 1);
  b.Add(stack, {1, 420}, {{"task", "aggregator"}});
  // Reusing only the first address checks that a location is shared, not written twice.
  b.Add(std::vector<uintptr_t>(stack.begin(), stack.begin() + 1), {3, -5});
  // An empty stack, and a value above 32 bits to check that long varints survive.
  b.Add({}, {0, 1LL << 40});
  const testing::Decoded d = testing::Decode(b.Encode(1700000000000000000, 5));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.sampleTypes, (std::vector<std::string>{"contentions/count", "delay/nanoseconds"}));
  ASSERT_EQ(d.samples.size(), 3u);
  EXPECT_EQ(d.samples[0].values, (std::vector<int64_t>{1, 420}));
  EXPECT_EQ(d.samples[1].values, (std::vector<int64_t>{3, -5}));
  EXPECT_EQ(d.samples[2].values, (std::vector<int64_t>{0, 1LL << 40}));
  EXPECT_EQ(d.samples[0].labels, (std::map<std::string, std::string>{{"task", "aggregator"}}));
  EXPECT_TRUE(d.samples[1].labels.empty());
  // One location per distinct address, shared between samples; each is one
  // byte back into the call.
  ASSERT_EQ(d.samples[0].locations.size(), stack.size());
  EXPECT_EQ(d.samples[1].locations, std::vector<uint64_t>{d.samples[0].locations[0]});
  EXPECT_EQ(d.locationAddress.at(d.samples[0].locations[0]), stack[0] - 1);
  // A sample without a stack gets one frame without an address.
  ASSERT_EQ(d.samples[2].locations.size(), 1u);
  EXPECT_EQ(d.locationAddress.at(d.samples[2].locations[0]), 0u);
  // Every distinct address plus the one named frame; this holds as long as the backtrace repeats
  // no address.
  EXPECT_EQ(d.locationAddress.size(), stack.size() + 1);
  EXPECT_GT(d.mappings, 0);
}

}  // namespace
}  // namespace bw::prof
