/*
 * Checks, in both start modes, that SavedVariables restores one variable that was set and one that
 * was unset, after the test changes and adds them inside its scope.
 */
#include "testing/env/env.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace bw::testing::env {
namespace {

constexpr const char* kNames[] = {"BW_ENV_TEST_SET", "BW_ENV_TEST_UNSET"};

std::string valueOf(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

TEST(SavedVariables, PutsBackSetAndUnsetVariables) {
  for (auto start : {SavedVariables::Start::kKeep, SavedVariables::Start::kUnset}) {
    const bool unset = start == SavedVariables::Start::kUnset;
    SCOPED_TRACE(unset ? "unset" : "keep");
    ::setenv("BW_ENV_TEST_SET", "before", 1);
    ::unsetenv("BW_ENV_TEST_UNSET");
    {
      // The inner block ends here, so the destructor runs before the checks that follow it.
      SavedVariables saved(kNames, start);
      EXPECT_EQ(valueOf("BW_ENV_TEST_SET"), unset ? "<unset>" : "before");
      ::setenv("BW_ENV_TEST_SET", "changed", 1);
      ::setenv("BW_ENV_TEST_UNSET", "added", 1);
    }
    EXPECT_EQ(valueOf("BW_ENV_TEST_SET"), "before");
    EXPECT_EQ(valueOf("BW_ENV_TEST_UNSET"), "<unset>");
  }
  ::unsetenv("BW_ENV_TEST_SET");
}

}  // namespace
}  // namespace bw::testing::env
