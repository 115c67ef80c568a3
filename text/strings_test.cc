#include "text/strings.h"

#include <gtest/gtest.h>

namespace bw::text {
namespace {

TEST(Strings, ContainsFindsAPartAnywhere) {
  struct Case {
    std::string_view s, part;
    bool want;
  };
  const Case cases[] = {
      {"Using where; Using index", "Using index", true},
      {"Using where", "Using index", false},
      {"abc", "", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Contains(c.s, c.part), c.want) << c.s << " / " << c.part;
}

TEST(Strings, TrimBackquotesTrimsOnlyTheEnds) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"`shop`", "shop"}, {"``shop``", "shop"}, {"shop", "shop"},   {"`sh`op`", "sh`op"},
      {"`", ""},          {"", ""},             {"`shop", "shop"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimBackquotes(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace bw::text
