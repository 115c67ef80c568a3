/*
 * Checks the pure set-up rules case by case. Query ids are parsed in their decimal and
 * 16-character hex forms, with every prefix, sign, blank and overflow refused. Whitelists are
 * split, including the partial results they keep. The credentials-path placeholders, the comment
 * prefix, the host-tag characters and the list format are checked too.
 */
#include "metricagent/rules.h"

#include <gtest/gtest.h>

namespace bw::metricagent {
namespace {

TEST(Rules, ParseQueryID) {
  struct Case {
    const char* in;
    bool ok;
    uint64_t want;
  } cases[] = {
      {"1234", true, 1234},  {"00000000000004d2", true, 1234}, {"4d2", true, 1234}, {"0", true, 0},
      {"xyz", false, 0},     {"", false, 0},                   {"1234,00000000000004d2", false, 0},
      {"ffffffffffffffff", true, 0xffffffffffffffffull},
      // Only the two plain forms: no prefix, sign or blank.
      {"0x1", false, 0}, {"+1", false, 0}, {"-1", false, 0}, {" 1", false, 0}, {"1 ", false, 0},
      {"0x00000000000001", false, 0}, {"10000000000000000000000", false, 0},
  };
  // Only successful parses are compared with want, so the 0 given for failing cases is never
  // checked.
  for (const Case& c : cases) {
    auto got = parseQueryID(c.in);
    ASSERT_EQ(bool(got), c.ok) << c.in;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(Rules, SampleTextWhitelist) {
  auto w = ParseSampleTextWhitelist("1234, 00000000000004d2");
  EXPECT_EQ(w.ids, (std::set<uint64_t>{1234}));
  EXPECT_FALSE(w.error);

  // Without the blank after the comma the whole string is a single item, which parses in neither
  // base.
  w = ParseSampleTextWhitelist("1234,00000000000004d2");
  EXPECT_TRUE(w.ids.empty());
  EXPECT_TRUE(w.error);

  // The 12 parsed before the failing "0x1" stays beside the error.
  w = ParseSampleTextWhitelist("12, 0x1");
  EXPECT_EQ(w.ids, (std::set<uint64_t>{12}));
  EXPECT_TRUE(w.error);

  // Parsing stops at "zz", so 9 is never read.
  w = ParseSampleTextWhitelist("7, zz, 9");
  EXPECT_EQ(w.ids, (std::set<uint64_t>{7}));
  EXPECT_TRUE(w.error);

  EXPECT_TRUE(ParseSampleTextWhitelist("").ids.empty());
}

TEST(Rules, CredentialsFilePlaceholders) {
  EXPECT_EQ(ExpandCredentialsFile("/etc/%t/%h-%h.json", 42, "mysql"), "/etc/mysql/42-42.json");
  // "%d" is not a placeholder and the trailing "%" has no letter after it, so both are copied as
  // they are.
  EXPECT_EQ(ExpandCredentialsFile("/x/%d%", 42, "mysql"), "/x/%d%");
}

TEST(Rules, CommentPrefixAndTags) {
  EXPECT_EQ(QueryCommentPrefix('='), "/*bwopts=sampleexplain*/ ");
  for (const char* ok : {"prod", "a#b_c,d-9", "X"}) EXPECT_TRUE(ValidHostTag(ok)) << ok;
  // "é" lies outside the ASCII letter and digit ranges the tag check accepts.
  for (const char* bad : {"a b", "", "x:y", "é"}) EXPECT_FALSE(ValidHostTag(bad)) << bad;
  EXPECT_EQ(ListText({"/var/run/x", "127.0.0.1:8034"}), "[/var/run/x 127.0.0.1:8034]");
}

}  // namespace
}  // namespace bw::metricagent
