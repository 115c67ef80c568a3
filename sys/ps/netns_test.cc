/*
 * Checks that only the empty namespace name succeeds, that a refusal quotes the name, and that the
 * returned restore operation exists and runs.
 */
#include "sys/ps/netns.h"

#include <gtest/gtest.h>

namespace bw::sys::ps {
namespace {

TEST(NetNamespace, OnlyTheHostsOwnIsUsable) {
  EXPECT_TRUE(SetupNetNamespace(""));
  Status s = SetupNetNamespace("blue");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "network namespace \"blue\" is not supported");

  auto restore = SetDefaultNetNamespace();
  ASSERT_TRUE(restore);
  restore();
}

}  // namespace
}  // namespace bw::sys::ps
