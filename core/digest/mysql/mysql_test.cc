#include "core/digest/mysql/mysql.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest/options.h"
#include "core/digest/test_util.h"
#include "core/ident/ident.h"

namespace bw::core::digest::mysql {
namespace {

TEST(MySQL, DigestWithAgentTag) {
  DigestResult r = Digest("SELECT /*bwopts=sampleexplain*/ 1");
  EXPECT_EQ(r.Digest, "select ?");
  EXPECT_EQ(r.Verb, "select");
  EXPECT_EQ(r.Tags, (std::vector<Tag>{{"bwopts", "sampleexplain"}}));
  EXPECT_FALSE(r.Truncated);
  EXPECT_EQ(Digest("select /* a:1 */ 1", {": "}).Tags, (std::vector<Tag>{{"a", "1"}}));
}

// Texts that differ only in literals, blanks, comments and case share one
// digest and therefore one query identifier; another shape gets another.
TEST(MySQL, QueryIdentity) {
  const std::vector<std::string> same = {
      "SELECT * FROM orders WHERE id = 5",
      "select *   from orders where id=17 -- trailing\n",
      "/* app=web */ SELECT * FROM orders WHERE id = 'x'",
      "SELECT * FROM orders WHERE id = -42",
  };
  const uint64_t id = core::ident::IDFromBytes(Digest(same[0]).Digest);
  EXPECT_EQ(id, core::ident::IDFromBytes("select * from orders where id=?"));
  for (const auto& q : same) EXPECT_EQ(core::ident::IDFromBytes(Digest(q).Digest), id) << q;
  EXPECT_NE(core::ident::IDFromBytes(Digest("SELECT * FROM orders WHERE ref = 5").Digest), id);
}

TEST(MySQL, TweakedDigestWithoutLengthLimit) {
  testing::ScopedMaxLength max(10);
  DigestResult r = TweakedDigest("select abcdefghij from t", kNoLengthLimit, SqlDigestFlags());
  EXPECT_EQ(r.Digest, "select abcdefghij from t");
  EXPECT_FALSE(r.Truncated);
  r = Digest("select abcdefghij from t");
  EXPECT_EQ(r.Digest, "select");
  EXPECT_TRUE(r.Truncated);
}

TEST(MySQL, TweakedDigestRemovesBits) {
  // Without the dialect bit the MySQL-only rules are off: no backtick
  // identifiers, no '#' comments.
  DigestResult r = TweakedDigest("select `a1` # x", SqlDigestFlags(), kMysql);
  EXPECT_EQ(r.Digest, "select `a?` # x");
  r = TweakedDigest("select 1; select 2", kTruncateMultiStmt, SqlDigestFlags());
  EXPECT_EQ(r.Digest, "select ?;...");
}

}  // namespace
}  // namespace bw::core::digest::mysql
