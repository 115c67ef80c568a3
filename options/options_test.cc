#include "options/options.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace bw::options {
namespace {

TEST(IsSupervisorChildTest, OnlyANonEmptyValueCounts) {
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    bool child;
  } cases[] = {{std::nullopt, false}, {"", false}, {"1", true}, {"0", true}, {" ", true}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("__BW_SUPERVISOR", c.value->c_str(), 1);
    } else {
      ::unsetenv("__BW_SUPERVISOR");
    }
    EXPECT_EQ(IsSupervisorChild(), c.child) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
  ::unsetenv("__BW_SUPERVISOR");
}

}  // namespace
}  // namespace bw::options
