#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest/comments_internal.h"
#include "core/digest/digest.h"
#include "core/digest/options.h"
#include "core/digest/test_util.h"
#include "core/ident/ident.h"

namespace bw::core::digest {
namespace {

using testing::ScopedColumnRegexps;
using testing::ScopedDelimiters;

TEST(Tags, AgentCommentTag) {
  DigestResult r = Digest("SELECT /*bwopts=sampleexplain*/ 1", kMysql);
  EXPECT_EQ(r.Digest, "select ?");
  EXPECT_EQ(r.Verb, "select");
  EXPECT_EQ(r.Tags, (std::vector<Tag>{{"bwopts", "sampleexplain"}}));
  EXPECT_FALSE(r.Truncated);
  EXPECT_EQ(r.Comments, "");
  // The identifier is the MD5-derived identifier of the digest bytes.
  EXPECT_EQ(core::ident::IDFromBytes(r.Digest), core::ident::IDFromBytes("select ?"));
}

TEST(Tags, PairsAndDelimiters) {
  struct Case {
    std::string in;
    std::vector<std::string_view> delimiters;
    std::vector<Tag> want;
  } cases[] = {
      {"select 1 /* app=Shop-Front user:7 */", {}, {{"app", "shop_front"}}},
      // The agent's own statements start with its comment tag.
      {"/*bwopts=sampleexplain*/ SHOW GLOBAL STATUS", {}, {{"bwopts", "sampleexplain"}}},
      {"select 1 /* a:1 b:2 */", {": "}, {{"a", "1"}, {"b", "2"}}},
      {"select 1 /* a:1 b:2 */", {}, {}},
      {"select 1 /* a==b */", {}, {}},
      {"select 1 /* =x */", {}, {}},
      {"select 1 /* k= */", {}, {}},
      {"select 1 /* -k=--v-- */", {}, {{"k", "v_"}}},
      {"select 1 /* a=1, b=2 */", {}, {{"a", "1_"}, {"b", "2"}}},
      {"select 1 /* a=1,b=2 */", {"=,"}, {{"a", "1"}, {"b", "2"}}},
      // A delimiters argument that is not 2 bytes long falls back to the setting.
      {"select 1 /* a=1 */", {":"}, {{"a", "1"}}},
      {"select 1 /* unterminated a=1", {}, {}},
      // A pair that may carry a secret as written never becomes a tag: the
      // name, the value, or a URL the name-value delimiter splits.
      {"select 1 /* password=x app=web */", {}, {{"app", "web"}}},
      {"select 1 /* User_Pwd=x */", {}, {}},
      {"select 1 /* app=Secret-Sauce */", {}, {}},
      {"select 1 /* dsn=mysql://u:pw@h app=web */", {}, {{"app", "web"}}},
      {"select 1 /* mysql://u:pw@h */", {": "}, {}},
      {"select 1 /* dsn=mysql://u@h */", {}, {{"dsn", "mysql_u_h"}}},
      {"select 1 /* token=c app=web */", {}, {{"app", "web"}}},
      {"select 1 /* app=ApiKey-x */", {}, {}},
      {"select 1 /* Access_Key=c credential=d private_key=e api_key=f */", {}, {}},
      // Compound words in every spelling, judged with all that stands
      // before the name read since the last pair: the name read starts
      // after the last byte that is no word byte.
      {"select 1 /* api-key=c private-key=c access-key=c app=web */", {}, {{"app", "web"}}},
      {"select 1 /* privateKey=c accessKey=c X-Api-Key=c client-secret=c authToken=c */", {}, {}},
      {"select 1 /* s3.access.key=c app=web */", {}, {{"app", "web"}}},
      {"select 1 /* authentication-string=c */", {}, {}},
      {"select 1 /* api key=c */", {}, {}},
      {"select 1 /* the api key: key=c app=web */", {}, {{"app", "web"}}},
      {"select 1 /* api key=c, app=web */", {"=,"}, {{"app", "web"}}},
      {"select 1 /* app=web,private key=c */", {"=,"}, {{"app", "web"}}},
      {"select 1 /* x-key=c app.key=d */", {}, {{"key", "c"}, {"key", "d"}}},
      // Over a line break, with a typographic dash or a no-break space, and
      // PASSWORD as two words: read as the tags "key" and "word".
      {"select 1 /* api\nkey=c app=web */", {}, {{"app", "web"}}},
      {"select 1 /*\n  private-\r\n  key=c\n*/", {}, {}},
      {"select 1 /* api\xe2\x80\x93key=c access\xc2\xa0key=c app=web */", {}, {{"app", "web"}}},
      {"select 1 /* pass-word=c Pass.Word=c app=web */", {}, {{"app", "web"}}},
      // A name that names a credential without such a word (Galera's
      // wsrep_sst_auth, a user's sstAuth), whatever the delimiter; the
      // settings about passwords are no credentials.
      {"select 1 /* sst_auth=u:pw app=web */", {}, {{"app", "web"}}},
      {"select 1 /* sstAuth:u app:web */", {": "}, {{"app", "web"}}},
      {"select 1 /* file_key_management_filekey=k secure_auth=on oauth=x */",
       {},
       {{"secure_auth", "on"}, {"oauth", "x"}}},
      // Tags of sub-queries, IN lists, tuples and further statements, in order.
      {"/*a=1*/ select (select /*b=2*/ 1) from t where x in (/*c=3*/ 1) and y in (values (/*d=4*/ 1))",
       {},
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
  };
  for (const auto& c : cases) {
    DigestResult r = c.delimiters.empty() ? Digest(c.in, kMysql) : Digest(c.in, kMysql, {c.delimiters[0]});
    EXPECT_EQ(r.Tags, c.want) << c.in;
  }
}

TEST(Tags, DelimitersSetting) {
  ScopedDelimiters restore;
  delimitersFlag& d = TagDelimiters();
  EXPECT_EQ(d.String(), "= ");
  ASSERT_TRUE(d.Set(":").has_value());
  EXPECT_EQ(d.String(), ": ");
  DigestResult r = Digest("select 1 /* a:1 b:2 */", kMysql);
  EXPECT_EQ(r.Tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
  auto bad = d.Set("abc");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "too many delimiters provided");
  EXPECT_EQ(d.String(), ": ");
  ASSERT_TRUE(d.Set("").has_value());
  EXPECT_EQ(d.String(), "  ");
}

TEST(Tags, CutByWord) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"checkout", "checkout"}, {"app12", "app_"}, {"user_1", "user_"},   {"x1a2", "x_"},
      {"server-01", "server_"}, {"deadbeef", ""},  {"1abc", ""},          {"Shop:Front", "shop_front"},
      {"abc", "abc"},           {"abc def", ""}, {"abx def", "abx_"}, {"prefix_cafebabe", "prefix_"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(digestValue(c.in, true), c.want) << c.in;
  EXPECT_EQ(digestValue("Shop-Front", false), "shop_front");
  EXPECT_EQ(digestValue("-x", false), "x");
  EXPECT_EQ(digestValue("a--b", false), "a_b");

  DigestResult r = Digest("select 1 /* app12=server-01 */", kMysql | kCutTagNames | kCutTagValues);
  EXPECT_EQ(r.Tags, (std::vector<Tag>{{"app_", "server_"}}));
  r = Digest("select 1 /* host=deadbeef */", kMysql | kCutTagValues);
  EXPECT_TRUE(r.Tags.empty());
}

TEST(Comments, Collection) {
  DigestResult r = Digest("select /*a*/ 1 /* b */", kCollectComments);
  EXPECT_EQ(r.Comments, "/* a  b */");
  r = Digest("select /*a*/ 1 /* b */", kMysql);
  EXPECT_EQ(r.Comments, "");
  r = Digest("select /**/ 1", kMysql | kCollectComments);
  EXPECT_EQ(r.Comments, "");
  r = Digest("select 1 /* open", kMysql | kCollectComments);
  EXPECT_EQ(r.Comments, "/*  open */");
}

TEST(Verb, FromDigest) {
  struct Case {
    std::string digest, verb;
  } cases[] = {
      {"(select ?)", "select"},
      {"/*!? sql_no_cache */ ?", ""},
      {"/*!? x */ select ?", "select"},
      {"/*!? x", ""},
      {"insert_x into t", "insert_x"},
      {"`t`", ""},
      {"", ""},
      {"  ( ( update t", "update"},
      {std::string("select\x80"), ""},
      {"show tables", "show"},
  };
  for (const auto& c : cases) EXPECT_EQ(getVerb(c.digest), c.verb) << c.digest;
  EXPECT_EQ(Digest("(SELECT 1)", kMysql).Verb, "select");
}

TEST(Flags, Printed) {
  EXPECT_EQ(SqlDigestFlags(0x4002).String(), "mysql | truncate_multi_stmt");
  EXPECT_EQ(SqlDigestFlags(0x1000).String(), "");
  EXPECT_EQ(SqlDigestFlags(0).String(), "");
  EXPECT_EQ(SqlDigestFlags(0x7ffff).String(),
            "mysql | pgsql | cstar | ansi_quotes | strip_select_columns | strip_select_columns_ontruncate | "
            "strip_insert_columns | strip_update_columns | strip_update_columns_ontruncate | "
            "strip_select_tables_always | strip_select_tables_ontruncate | truncate_multi_stmt");
}

TEST(Settings, MaxDigestLength) {
  testing::ScopedMaxLength restore(5);
  EXPECT_EQ(MaxDigestLength(), 5);
  SetMaxDigestLength(-1);
  EXPECT_EQ(MaxDigestLength(), kMaxDigestLengthCeiling);
  SetMaxDigestLength(kMaxDigestLengthCeiling + 1);
  EXPECT_EQ(MaxDigestLength(), kMaxDigestLengthCeiling);
  SetMaxDigestLength(0);
  EXPECT_EQ(MaxDigestLength(), 0);
}

TEST(Settings, ColumnStripRegexp) {
  ScopedColumnRegexps restore;
  ASSERT_TRUE(SetColumnStripRegexp("orders").has_value());
  EXPECT_NE(SelectColumnRegexp(), nullptr);
  EXPECT_NE(UpdateColumnRegexp(), nullptr);
  EXPECT_NE(InsertColumnRegexp(), nullptr);
  EXPECT_NE(SelectColumnRegexp(), UpdateColumnRegexp());  // each verb its own copy
  ASSERT_TRUE(SetColumnStripRegexp("").has_value());
  EXPECT_EQ(SelectColumnRegexp(), nullptr);
  EXPECT_EQ(UpdateColumnRegexp(), nullptr);
  EXPECT_EQ(InsertColumnRegexp(), nullptr);

  auto bad = SetColumnStripRegexp("x", {"select", "delete", "update"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unsupported verb: delete");
  EXPECT_NE(SelectColumnRegexp(), nullptr);  // verbs before the bad one stay set
  EXPECT_EQ(UpdateColumnRegexp(), nullptr);

  auto broken = SetColumnStripRegexp("(", {"select"});
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().Text().empty());
  EXPECT_EQ(SelectColumnRegexp(), nullptr);
}

}  // namespace
}  // namespace bw::core::digest
