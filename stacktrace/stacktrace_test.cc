#include "stacktrace/stacktrace.h"

#include <string>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace bw::stacktrace {
namespace {

using ::testing::IsEmpty;
using ::testing::Not;

[[gnu::noinline]] std::vector<std::string> framesFromHere(int skip) {
  std::vector<std::string> f = Frames(skip);
  asm volatile("" ::: "memory");  // keeps this frame from becoming a tail call
  return f;
}

// Names need a dynamic symbol table, which a test binary lacks: the frames
// are checked by count, their names through Demangled.
TEST(Frames, SkipDropsFramesNearestTheCaller) {
  const std::vector<std::string> all = framesFromHere(0);
  ASSERT_THAT(all, Not(IsEmpty()));
  const std::vector<std::string> skipped = framesFromHere(1);
  ASSERT_EQ(skipped.size() + 1, all.size());
  EXPECT_EQ(skipped.back(), all.back());
  for (const auto& f : all) EXPECT_THAT(f, Not(IsEmpty()));
}

TEST(Demangled, NamesBetweenParenAndPlus) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"bin(_ZN2bw4testEi+0x1f) [0x4011]", "bin(bw::test(int)+0x1f) [0x4011]"},
      {"bin(main+0x10) [0x4011]", "bin(main+0x10) [0x4011]"},  // a C name stays
      {"bin(+0xce69) [0x55ce]", "bin(+0xce69) [0x55ce]"},      // no name at all
      {"0x7f00", "0x7f00"},
  };
  for (const auto& c : cases) EXPECT_EQ(Demangled(c.in), c.want);
  EXPECT_EQ(DemangledName(typeid(std::vector<int>).name()), "std::vector<int, std::allocator<int> >");
  EXPECT_EQ(DemangledName("not mangled"), "not mangled");
}

}  // namespace
}  // namespace bw::stacktrace
