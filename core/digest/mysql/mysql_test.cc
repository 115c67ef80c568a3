#include "core/digest/mysql/mysql.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest/mysql/other_readings_test_cases.h"
#include "core/digest/options.h"
#include "core/digest/test_util.h"
#include "core/ident/ident.h"
#include "core/sqltext/raw_tokens.h"
#include "core/sqltext/secrets.h"

namespace bw::core::digest::mysql {
namespace {

using sqltext::HideSecrets;
using sqltext::MayCarrySecrets;
using sqltext::RawToken;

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

// A text that may carry a secret and whose literals lie elsewhere when a
// backslash does not escape (NO_BACKSLASH_ESCAPES) is digested with the
// literals of both readings replaced: no password reaches the digest as
// words, whichever way the session read it.
TEST(MySQL, NoLiteralOfEitherBackslashReadingSurvivesInTheDigestOfATextThatMayCarryASecret) {
  const std::vector<testing::DigestCase> cases = {
      {R"(CREATE USER a IDENTIFIED BY 'x\', b IDENTIFIED BY 'pw')", "create user a identified by ?"},
      {R"(CREATE OR REPLACE USER bw_a IDENTIFIED BY 'x\', bw_b IDENTIFIED BY 'pw-in-create')",
       "create or replace user bw_a identified by ?"},
      {R"(UPDATE users SET password = 'a\', b = 'pw')", "update users set password=?"},
      {R"(UPDATE users SET password = 'a\', b = 'pw' WHERE id = 5)", "update users set password=?"},
      // Doubled quotes inside the literal of EXECUTE IMMEDIATE and PREPARE.
      {R"(EXECUTE IMMEDIATE 'CREATE USER a IDENTIFIED BY ''x\'', b IDENTIFIED BY ''pw''')", "execute immediate ?"},
      {R"(PREPARE s FROM 'ALTER USER a IDENTIFIED BY ''x\'''; ALTER USER b IDENTIFIED BY 'pw')",
       "prepare s from ?"},
      // Double quotes, introducers, the word only in a comment or a literal,
      // any case.
      {R"(SELECT "x\" password "pw" FROM t)", "select ?"},
      {R"(SET PASSWORD FOR u = _utf8mb4'x\', v = 'pw')", "set password for u=?"},
      {R"(/* Identified */ SELECT 'a\', 'pw' FROM t)", "select ?"},
      {R"(INSERT INTO notes VALUES ('my password\', 'hunter2'), (1, 'b'))", "insert into notes values (?)"},
      {R"(SELECT a FROM t WHERE url = 'mysql://u:x\','pw@h')", "select a from t where url=?"},
      // Literals both readings agree on stay where they are.
      {R"(SELECT 'a', 1 FROM t WHERE password = 'x\' AND b = 'pw')", "select ?, ? from t where password=?"},
      // The scanner reads a backslash in a backquoted name as an escape too,
      // and copies what follows up to the next backquote: the literals in
      // there are hidden, in any session.
      {R"(SELECT `a\` FROM t WHERE password = 'secret' AND x = 1)",
       R"(select `a\` from t where password = '' and x = ?)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Digest(c.in).Digest, c.want) << c.in;
    EXPECT_EQ(TweakedDigest(c.in, kNoLengthLimit, SqlDigestFlags()).Digest, c.want) << c.in;
  }
}

// Statements as MariaDB 10.11 runs them in the session they were written
// for (mysql_mariadb_test runs each there), whose literals or comments the
// scanner takes for words: under ANSI_QUOTES "..." quotes a name in which a
// backslash does not escape, without backslash escapes neither does '...',
// and executable comments run or are skipped as the server's product and
// version say, not as the scanner reads them. A comment of another reading
// is hidden as its literals are, so no cnry-... reaches the digest, cut or
// not.
TEST(MySQL, NoLiteralOrCommentOfAnotherReadingReachesTheDigest) {
  for (const testcases::OtherReading& c : testcases::OtherReadings()) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(MayCarrySecrets(c.text));
    EXPECT_EQ(Digest(c.text).Digest, c.digest);
    EXPECT_EQ(TweakedDigest(c.text, kNoLengthLimit, SqlDigestFlags()).Digest, c.digest);
    EXPECT_EQ(DigestOfCut(c.text).Digest, c.digest);
    EXPECT_EQ(core::digest::Digest(c.text, kFlags).Verb, Digest(c.text).Verb);
  }
}

// A "/* */" comment that every reading reads alike stays in a text whose
// literals are replaced, so its tags are read as before: the agent knows
// its own statements by them.
TEST(MySQL, ACommentEveryReadingReadsAlikeKeepsItsTags) {
  DigestResult r = Digest(R"(/*bwopts=sampleexplain*/ EXPLAIN UPDATE users SET password = 'a\', b = 'pw')");
  EXPECT_EQ(r.Digest, "explain update users set password=?");
  EXPECT_EQ(r.Tags, (std::vector<Tag>{{"bwopts", "sampleexplain"}}));
  r = Digest(R"(/* app=web */ UPDATE users SET name = 'O\'Brien', password = 'x' WHERE id = 1)");
  EXPECT_EQ(r.Digest, "update users set name=?");
  EXPECT_EQ(r.Tags, (std::vector<Tag>{{"app", "web"}}));
}

// Every other text gets the scanner's digest, byte for byte, and so keeps
// its query identifier: no backslash, a backslash outside quotes or where
// both readings agree, and a backslash that moves literals in a text
// without a word that can introduce a secret.
TEST(MySQL, OtherTextsKeepTheirDigestAndIdentifier) {
  const std::vector<testing::DigestCase> cases = {
      {"CREATE USER a IDENTIFIED BY 'pw'", "create user a identified by ?"},
      {"EXECUTE IMMEDIATE 'ALTER USER u IDENTIFIED BY ''pw'''", "execute immediate ?"},
      {"SELECT PASSWORD('pw'), KDF('a', 'b')", "select password(?), kdf(?, ?)"},
      {"UPDATE users SET password = 'a', b = 'pw' WHERE id = 5", "update users set password=?, b=? where id=?"},
      {"SELECT * FROM orders WHERE id = 5", "select * from orders where id=?"},
      {R"(SELECT password FROM t WHERE a = 'x\\y' AND b = 'it''s' AND c = 'a\nb')",
       "select password from t where a=? and b=? and c=?"},
      {R"(SELECT password FROM t WHERE a = 1 \ 2)", R"(select password from t where a=? \ ?)"},
      {R"(SELECT note FROM t WHERE a = 'x\' OR note = 'y')", "select note from t where a=?y?"},
      {R"(INSERT INTO t VALUES ('it\'s', 'a\\'), ('b', 'c'))", "insert into t values (?)"},
      {R"(SELECT `a\` FROM t WHERE b = 'c')", R"(select `a\` from t where b = 'c')"},
      // Names in double quotes under ANSI_QUOTES end where the scanner's
      // strings do when no backslash stands before a closing quote.
      {R"(SELECT 1 AS "it's", 'x' AS password)", "select ? as ?, ? as password"},
      {R"(SELECT 1 AS "a /* b", 'x' AS password -- */)", "select ? as ?, ? as password"},
      // An executable comment that moves no literal, a '!' and a NUL byte.
      {"SELECT /*!40001 SQL_NO_CACHE */ password FROM t WHERE id = 5",
       "select /*!? sql_no_cache */ password from t where id=?"},
      {"SELECT password FROM t WHERE a != 'x'", "select password from t where a!=?"},
      {std::string("SELECT 'a") + '\0' + "b' AS password", "select ? as password"},
  };
  for (const auto& c : cases) {
    const DigestResult r = Digest(c.in);
    EXPECT_EQ(r.Digest, c.want) << c.in;
    const DigestResult scanner = core::digest::Digest(c.in, kFlags);
    EXPECT_EQ(r.Digest, scanner.Digest) << c.in;
    EXPECT_EQ(core::ident::IDFromBytes(r.Digest), core::ident::IDFromBytes(scanner.Digest)) << c.in;
    EXPECT_EQ(r.Verb, scanner.Verb) << c.in;
    EXPECT_EQ(r.Truncated, scanner.Truncated) << c.in;
  }
}

// A text whose bytes another character set reads apart ("--" before one
// of its comment bytes, a two-byte character ending in '\' or '`'), or
// that performance_schema shows with a '?' for such a byte, and that may
// carry a secret: no literal of any reading reaches the digest as words.
// The same bytes in a text without such a word keep the scanner's digest.
TEST(MySQL, NoLiteralOfAnyCharacterSetsReadingReachesTheDigest) {
  const std::string flagged[] = {
      "SELECT 'x' AS a --\xa0 '\n, 'canary-1' AS password",
      "SELECT 'x' AS a --? '\n, 'canary-2' AS password",
      "SELECT NULL AS z, 'a\\'\x83\x5c' AS b, 'canary-3' AS password",
      "SELECT NULL AS z, 'a\\'?\\' AS b, 'canary-4' AS password",
      "SELECT note AS `?``, 'canary-5' AS password FROM orders",
      "SELECT note AS `\x83``, 'canary-6' AS password FROM orders",
      "SELECT 1 AS `a\xfe``, 'x' AS password, 'canary-7' AS c",
      "SELECT 1 AS a\xfe`, 'x' AS password, 'canary-8' AS c -- `",
  };
  for (const std::string& text : flagged) {
    const DigestResult r = Digest(text);
    EXPECT_EQ(r.Digest.find("canary"), std::string::npos) << r.Digest;
    EXPECT_EQ(r.Verb, "select");
  }
  const std::string plain[] = {
      "SELECT 'x' AS a --\xa0 '\n, 'c' AS b",
      "SELECT NULL AS z, 'a\\'\x83\x5c' AS b, 'c' AS d",
      "SELECT 'caf\xc3\xa9' AS password",
  };
  for (const std::string& text : plain) {
    EXPECT_EQ(Digest(text).Digest, core::digest::Digest(text, kFlags).Digest) << text;
  }
}

// A text its source cut may have held the word in the end left out: its
// digest takes it for one that may carry a secret, so no literal of another
// reading reaches the digest as words, whatever the part kept says. A cut
// text without such a place digests as Digest does, byte for byte.
TEST(MySQL, ACutTextDigestsAsOneThatMayCarryASecret) {
  struct Case {
    std::string text;  // cut where its source stopped; holds no word
    std::string want;
  } cases[] = {
      {R"(SELECT 'x\', 'canary-1' AS c, 'bbbb)", "select ?"},
      {R"(SELECT a FROM t WHERE b = 'x\' OR c = 'canary-2' AND d = 'bbbb)", "select a from t where b=?"},
      {"SELECT 'x' AS a --? '\n, 'canary-3' AS b, 'bbbb", "select ? as a --?"},
      {"SELECT NULL AS z, 'a\\'\x83\x5c' AS b, 'canary-4' AS c, 'bbbb", "select null as z, ?"},
      {"SELECT note AS `\x83``, 'canary-5' AS c FROM orders WHERE a = 'bbbb",
       "select note as `\x83``, '' as c from orders where a = ''"},
      // Under ANSI_QUOTES the words are a comment's.
      {R"(UPDATE t AS "a\" SET note = 'x' /* " the key: canary-6 ' */, pass)", "update t as ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(MayCarrySecrets(c.text));
    EXPECT_NE(Digest(c.text).Digest.find("canary"), std::string::npos) << "the case shows nothing";
    const DigestResult r = DigestOfCut(c.text);
    EXPECT_EQ(r.Digest, c.want);
    EXPECT_EQ(r.Verb, Digest(c.text).Verb);
  }
  const std::string plain[] = {
      "INSERT INTO notes VALUES ('x', 'canary'), (2, 'bbbb",
      R"(INSERT INTO t VALUES ('it's', 'a\'), ('b', 'c'))",
      "SELECT * FROM orders WHERE id = 5 /* bbbb",
  };
  for (const std::string& text : plain) {
    const DigestResult cut = DigestOfCut(text), whole = Digest(text);
    EXPECT_EQ(cut.Digest, whole.Digest) << text;
    EXPECT_EQ(cut.Truncated, whole.Truncated) << text;
  }
}

// Only what the scanner reads under the maximum digest length is looked at;
// when a long text's literals are replaced, its tail goes and the digest
// says it was truncated.
// A hidden sample's text still digests as the statement that ran: a
// number's placeholder is a literal like it, and comments are no part of a
// digest. (A sign stays as written, so "= -5" digests as "= -?".)
TEST(MySQL, AHiddenTextKeepsItsDigest) {
  const char* texts[] = {
      "UPDATE users SET pin_pwd = 77310042 WHERE id = 5",
      "SELECT a FROM users /* password = x */ WHERE b IN (1, 2.5, .5, 1e5, 0x1F) -- pwd\n LIMIT 10",
      "SELECT t1.c2 FROM t1 # pwd x\nWHERE password = 'pw' AND n = 3",
  };
  for (const char* text : texts) {
    ASSERT_TRUE(MayCarrySecrets(text)) << text;
    EXPECT_EQ(Digest(HideSecrets(text)).Digest, Digest(text).Digest) << text;
  }
}

TEST(MySQL, LongTextsAreLookedAtAsFarAsTheDigestReads) {
  testing::ScopedMaxLength max(40);
  const std::string tail(200, 'c');
  const std::string hidden = R"(UPDATE users SET password = 'a\', b = 'pw', c = ')" + tail + "'";
  DigestResult r = Digest(hidden);
  EXPECT_EQ(r.Digest, "update users set password=?");
  EXPECT_TRUE(r.Truncated);
  r = TweakedDigest(hidden, kNoLengthLimit, SqlDigestFlags());
  EXPECT_EQ(r.Digest, "update users set password=?");
  EXPECT_FALSE(r.Truncated);
  // A word beyond what the scanner reads does not count.
  const std::string late = R"(UPDATE t SET a = 'x\', b = 'y', c = ')" + tail + "' -- password";
  EXPECT_EQ(Digest(late).Digest, core::digest::Digest(late, kFlags).Digest);
}

// Random mixes of quotes, backslashes, comments, executable comments and
// names: in the digest of a text that may carry a secret, a byte that any
// reading (sqltext::RawReadings: backslash escapes or not, ANSI_QUOTES,
// versions) takes for part of a literal or of a comment's body never
// appears, but in the body of a versioned comment a reading skips, which
// the readings that run it read as statement text. The marker 'Z' stands
// for such bytes (the digest lower-cases it). Nor is a digest ever longer
// than its text. (Texts with "*/*" are left out: the scanner takes "*/"
// for a comment's end wherever it stands, "*/*" of a text that no reading
// reads apart too.)
TEST(MySQL, NoByteOfALiteralOrCommentOfAnyReadingReachesTheDigest) {
  const std::vector<std::string> tokens = {"'", "'", "\"", "\"", "`", "`", "\\", "\\", "\\'", "\\\"", "''",
                                           " ", "Z", "Z", "/*", "*/", "/*!40001 ", "/*!50701 ", "/*!100000 ",
                                           "/*M!100000 ", "#", "-- ", "\n", ",", "_utf8", "it's", "password"};
  std::mt19937_64 rng(42);
  int checked = 0;
  for (int n = 0; n < 50000; n++) {
    std::string text;
    const std::size_t len = 1 + rng() % 16;
    for (std::size_t k = 0; k < len; k++) text += tokens[rng() % tokens.size()];
    if (!MayCarrySecrets(text) || text.find("*/*") != std::string::npos) continue;
    const auto readings = sqltext::RawReadings(text);
    if (!readings) continue;
    checked++;
    std::vector<bool> inside(text.size());
    for (const sqltext::RawReading& reading : *readings) {
      for (const RawToken& t : sqltext::RawTokensAndComments(text, reading)) {
        const bool literal = t.kind == RawToken::Kind::kQuoted && text[t.begin] != '`';
        const bool skipped = t.kind == RawToken::Kind::kComment && text[t.begin - 1] >= '0' && text[t.begin - 1] <= '9';
        if (!literal && !(t.kind == RawToken::Kind::kComment && !skipped)) continue;
        for (std::size_t i = t.begin; i < t.end; i++) inside[i] = true;
      }
    }
    std::size_t outside = 0;
    for (std::size_t i = 0; i < text.size(); i++) {
      if (text[i] == 'Z' && !inside[i]) outside++;
    }
    for (const DigestResult& r : {Digest(text), DigestOfCut(text)}) {
      EXPECT_LE(r.Digest.size(), text.size()) << text << " -> " << r.Digest;
      EXPECT_LE(static_cast<std::size_t>(std::count(r.Digest.begin(), r.Digest.end(), 'z')), outside)
          << text << " -> " << r.Digest;
    }
  }
  EXPECT_GT(checked, 1000);
}

}  // namespace
}  // namespace bw::core::digest::mysql
