#include "core/sqltext/raw_tokens.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sqltext/test_util.h"

namespace bw::core::sqltext {
namespace {

// The tokens as texts; an open literal is marked with a trailing "~".
std::vector<std::string> texts(std::string_view text, bool backslashEscapes = true) {
  std::vector<std::string> out;
  for (const RawToken& t : RawTokens(text, backslashEscapes)) {
    out.emplace_back(t.In(text));
    if (t.open) out.back() += "~";
  }
  return out;
}

using V = std::vector<std::string>;

TEST(RawTokens, CommentsOutExecutableBodiesIn) {
  struct Case {
    const char* text;
    V want;
  } cases[] = {
      {"SELECT a,b FROM t", {"SELECT", "a", ",", "b", "FROM", "t"}},
      {"SELECT /* FOR UPDATE */ 1", {"SELECT", "1"}},
      {"SELECT 1 /*! FOR UPDATE */", {"SELECT", "1", "FOR", "UPDATE"}},
      {"SELECT 1 /*!50000FOR UPDATE*/", {"SELECT", "1", "FOR", "UPDATE"}},
      // The server drops a statement's trailing ';' and white space.
      {"SELECT 1 /*M!100000 FOR\tUPDATE */; ", {"SELECT", "1", "FOR", "UPDATE"}},
      {"SELECT 1 --;", {"SELECT", "1"}},
      {"SELECT 1; SELECT 2", {"SELECT", "1", ";", "SELECT", "2"}},
      {"SELECT 1 /*M!FOR*/ UPDATE", {"SELECT", "1", "FOR", "UPDATE"}},
      {"SELECT 1 -- FOR UPDATE\nFROM t", {"SELECT", "1", "FROM", "t"}},
      {"SELECT 1 --1", {"SELECT", "1", "-", "-", "1"}},
      {"SELECT 1 --\x7f x\n+ 2", {"SELECT", "1", "+", "2"}},
      {"SELECT 1 --\x01", {"SELECT", "1"}},
      {"SELECT 1 --\xa0 x", {"SELECT", "1", "-", "-", "\xa0", "x"}},
      {"SELECT 1 # x\r+ 2", {"SELECT", "1"}},
      {"SELECT 1 /*!5000 x */", {"SELECT", "1", "5000", "x"}},
      {"SELECT 1 /*!1000000 x */", {"SELECT", "1", "0", "x"}},
      {"SELECT 1 # FOR UPDATE", {"SELECT", "1"}},
      {"SELECT 'a''b', \"c\\\"d\", `e``f` x", {"SELECT", "'a''b'", ",", "\"c\\\"d\"", ",", "`e``f`", "x"}},
      {"SELECT 'it\\'s", {"SELECT", "'it\\'s~"}},
      {"SELECT 'cut", {"SELECT", "'cut~"}},
      {"SELECT 1 /* never closed FOR UPDATE", {"SELECT", "1"}},
      // Texts cut anywhere.
      {"'abc\\", {"'abc\\~"}},
      {"x /*!", {"x"}},
      {"x /*M", {"x"}},
      {"x /*!5", {"x", "5"}},
      {"x --", {"x"}},
      {"x */", {"x", "*", "/"}},
      {"SELECT $x, _utf8'z', caf\xc3\xa9", {"SELECT", "$x", ",", "_utf8", "'z'", ",", "caf\xc3\xa9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(c.text), c.want) << c.text;
}

TEST(RawTokens, BackslashesEscapeOnlyWhenAsked) {
  EXPECT_EQ(texts("'a\\' FOR UPDATE '", true), (V{"'a\\' FOR UPDATE '"}));
  EXPECT_EQ(texts("'a\\' FOR UPDATE '", false), (V{"'a\\'", "FOR", "UPDATE", "'~"}));
  EXPECT_EQ(texts("`a\\` b", true), (V{"`a\\`", "b"}));
}

TEST(RawTokens, CommentBodiesWhenAsked) {
  // Comment bodies in braces; an open one is marked with a trailing "~".
  const auto withComments = [](std::string_view text) {
    std::vector<std::string> out;
    for (const RawToken& t : RawTokensAndComments(text, true)) {
      const std::string s(t.In(text));
      out.push_back(t.kind == RawToken::Kind::kComment ? "{" + s + "}" : s);
      if (t.open) out.back() += "~";
    }
    return out;
  };
  struct Case {
    const char* text;
    V want;
  } cases[] = {
      {"SELECT /* a 'b' */ 1", {"SELECT", "{ a 'b' }", "1"}},
      {"SELECT 1 /*! FOR UPDATE */ /**/", {"SELECT", "1", "FOR", "UPDATE", "{}"}},
      {"SELECT 1 -- x\nFROM t # y", {"SELECT", "1", "{ x}", "FROM", "t", "{ y}"}},
      {"SELECT 1 --", {"SELECT", "1", "{}"}},
      {"SELECT 1 #", {"SELECT", "1", "{}"}},
      {"SELECT '/* x */' /* cut", {"SELECT", "'/* x */'", "{ cut}~"}},
      {"SELECT 1 /*", {"SELECT", "1", "{}~"}},
  };
  for (const Case& c : cases) EXPECT_EQ(withComments(c.text), c.want) << c.text;
  EXPECT_EQ(texts("SELECT /* a */ 1 -- b"), (V{"SELECT", "1"}));
}

// Texts whose tokens hang on a setting of the server's, read under each.
TEST(RawTokens, ReadingsOfTheServersSettings) {
  struct Case {
    const char* text;
    RawReading reading;
    V want;
  } cases[] = {
      {"\"a\\\" b \"", {}, {"\"a\\\" b \""}},
      {"\"a\\\" b \"", {.ansiQuotes = true}, {"\"a\\\"", "b", "\"~"}},
      {"'a\\'' b", {.ansiQuotes = true}, {"'a\\''", "b"}},
      {"a --\xa0 b", {.charset = Charset::kLatin1}, {"a", "{\xa0 b}"}},
      {"a\xa0" "b", {.charset = Charset::kLatin1}, {"a", "b"}},
      // Each character set's bytes after "--", and its white space.
      {"a --\x7f b", {.charset = Charset::kLatin2}, {"a", "-", "-", "\x7f", "b"}},
      {"a --\x83 b", {.charset = Charset::kCp1250}, {"a", "{\x83 b}"}},
      {"a --\xff b", {.charset = Charset::kCp866}, {"a", "{\xff b}"}},
      {"a\xff" "b", {.charset = Charset::kCp866}, {"a", "b"}},
      {"a --\xff b", {.charset = Charset::kCp850}, {"a", "{\xff b}"}},
      {"a\xff" "b", {.charset = Charset::kCp850}, {"a\xff" "b"}},
      {"a --\xcb b", {.charset = Charset::kMacRoman}, {"a", "{\xcb b}"}},
      {"a --\x7f b", {.charset = Charset::kMacCE}, {"a", "-", "-", "\x7f", "b"}},
      // A byte that may lead a two-byte character takes the '\\' or '`'
      // after it; so does a '?' standing for one.
      {"'a\x83\\' , b '", {.pairs = true}, {"'a\x83\\'", ",", "b", "'~"}},
      {"'a?\\' , b '", {.pairs = true}, {"'a?\\'", ",", "b", "'~"}},
      {"'a\x83\\' , b '", {}, {"'a\x83\\' , b '"}},
      {"`\x83`` , b `", {.pairs = true}, {"`\x83``", ",", "b", "`~"}},
      {"a\x83` , b `", {.pairs = true}, {"a\x83`", ",", "b", "`~"}},
      {"a?` , b `", {.pairs = true}, {"a?`", ",", "b", "`~"}},
      // From 0x81 to 0xFE, before either (gbk's last lead byte, 0xFE,
      // takes a backquote too); 0x80 and 0xFF lead none.
      {"'a\xfe\\' , b '", {.pairs = true}, {"'a\xfe\\'", ",", "b", "'~"}},
      {"`\xfe`` , b `", {.pairs = true}, {"`\xfe``", ",", "b", "`~"}},
      {"a\xfe` , b `", {.pairs = true}, {"a\xfe`", ",", "b", "`~"}},
      {"\xfe` , b `", {.pairs = true}, {"\xfe`", ",", "b", "`~"}},
      {"`\xff`` , b `", {.pairs = true}, {"`\xff`` , b `"}},
      {"a\x80` , b `", {.pairs = true}, {"a\x80", "` , b `"}},
      {"a --? b", {.questionDash = true}, {"a", "{? b}"}},
      {"a --? b", {}, {"a", "-", "-", "?", "b"}},
      {"/*!100000 a */ b", {.version = 100000}, {"a", "b"}},
      {"/*!100001 a */ b", {.version = 100000}, {"{ a }", "b"}},
      {"/*!50700 a */ b", {.version = 100000}, {"{ a }", "b"}},
      {"/*M!50700 a */ b", {.version = 100000}, {"a", "b"}},
      {"/*!50700 a */ b", {.mysql = true, .version = 80000}, {"a", "b"}},
      {"/*!800000 a */ b", {.mysql = true, .version = 80000}, {"0", "a", "b"}},
      {"/*M! a */ b", {.mysql = true}, {"{M! a }", "b"}},
      {"/*!110000 ' /* x */ y */ ' z", {.version = 100000}, {"{ ' /* x */ y }", "' z~"}},
      {"/*!110000 a /* b /* c */ d */ e", {.version = 100000}, {"{ a /* b /* c */ d }", "e"}},
      {"/*!110000 a", {.version = 100000}, {"{ a}~"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const RawToken& t : RawTokensAndComments(c.text, c.reading)) {
      const std::string s(t.In(c.text));
      got.push_back(t.kind == RawToken::Kind::kComment ? "{" + s + "}" : s);
      if (t.open) got.back() += "~";
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// The readings listed are those the text's bytes can tell apart.
TEST(RawReadings, OnlyTheSettingsTheTextShows) {
  const auto count = [](std::string_view text) {
    auto r = RawReadings(text);
    return r ? static_cast<int>(r->size()) : -1;
  };
  EXPECT_EQ(count("SELECT a FROM t WHERE b = 'c'"), 1);
  EXPECT_EQ(count("SELECT 'a\\'b'"), 2);
  EXPECT_EQ(count("SELECT 'a\\'b', \"c\""), 3);
  // UTF-8; latin1's white space; hp8's comment byte that is no white space.
  EXPECT_EQ(count("SELECT 1 --\xa0 x"), 3);
  EXPECT_EQ(count("SELECT 1 --\x7f x"), 2);
  EXPECT_EQ(count("SELECT 1 --\xfe x"), 2);
  EXPECT_EQ(count("SELECT 'a\x83\\'"), 4);
  EXPECT_EQ(count("SELECT `\xfe``"), 2);
  EXPECT_EQ(count("SELECT `\x80``"), 1);
  EXPECT_EQ(count("SELECT 1 --? 'a\x83\\'"), 8);
  // Places where a byte may stand for others, each read both ways, are
  // listed one at a time only.
  EXPECT_EQ(count("SELECT 1 --? x --? y"), -1);
  EXPECT_EQ(count("SELECT '?\\', `?`"), -1);
  // Run: none, up to 50000, all; by MariaDB's rule or MySQL's.
  EXPECT_EQ(count("SELECT 1 /*!50000 x */ /*! y */"), 6);
  EXPECT_EQ(count("/*!10000*/ /*!20000*/ /*!30000*/ /*!40000*/"), 12);
  EXPECT_EQ(count("/*!10000*/ /*!20000*/ /*!30000*/ /*!40000*/ /*!50000*/"), -1);
}

// Where a line break after the text would fall inside a literal, a quoted
// name or a comment in some reading.
TEST(MayEndInside, InsideALiteralANameOrACommentInSomeReading) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"SELECT 1", false},
      {"SELECT 'a'", false},
      {"SELECT 'a", true},
      {"SELECT 'a;", true},
      {"SELECT 'a''", true},
      {"SELECT \"a", true},
      {"SELECT `a", true},
      {"SELECT `a``", true},
      {"SELECT 1 /* a", true},
      {"SELECT 1 /* a */", false},
      {"SELECT 1 /*!50000 a", true},  // an executable comment's body
      {"SELECT 1 /*!99999 'a */", true},  // skipped by MariaDB, run by a newer MySQL
      {"SELECT 1 -- 'a", false},  // a line comment ends at the line break
      {"SELECT 1 # 'a /*", false},
      {"SELECT '--' AS a;", false},
      // With backslash escapes open, without closed, and the other way.
      {"SELECT 'a\\';", true},
      {"SELECT 'a\\'b'", true},
      {"SELECT 'O\\'Brien', 1", true},
      {"SELECT 'O\\'Brien\\'s'", false},
      // Under ANSI_QUOTES "..." knows no escapes.
      {"SELECT \"a\\\"\"", true},
      // latin1 reads 0xA0 as white space: a comment that UTF-8 does not see.
      {"SELECT 1 --\xa0 'a", true},
      // In sjis 0x83 0x5C is one character: the quote after it closes.
      {"SELECT '\x83\\'", true},
      {"SELECT 'a', '?\\', `?`", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MayEndInside(c.text), c.want) << c.text;
}

// The bytes of a text the client sent are read as the server reads them in
// each character set, from the text's start: a byte before a backquote or
// a backslash takes it into a character only where that set's lead byte
// stands between characters, and a '?' is a '?'.
TEST(MayEndInside, TwoByteCharactersAsEachSetReadsThem) {
  struct Case {
    const char* what;
    const char* text;
    bool want;
  } cases[] = {
      // UTF-8 names before their closing backquote.
      {"2 bytes: gbk and big5 read 0xC3 0xA9 as one character, sjis and UTF-8 0xA9 as no lead byte",
       "SELECT 1 AS `caf\xc3\xa9`, 'keep1' /* app=web */", false},
      {"2 bytes, lower case Latin and Cyrillic", "SELECT `\xc3\xbc`, `\xd0\xb8\xd0\xbc`, 'x'", false},
      {"2 bytes: sjis reads 0xC3 alone and 0x9F 0x60 as one character", "SELECT 1 AS `stra\xc3\x9f`, 'x'", true},
      {"2 bytes: sjis reads 0xD1 alone and 0x8F 0x60 as one character", "SELECT 1 AS `\xd0\xb8\xd0\xbc\xd1\x8f`, 'x'",
       true},
      {"3 bytes ending in 0x80: a lead byte in no set", "SELECT 1 AS `\xe4\xb8\x80`, 'x'", false},
      {"3 bytes: gbk reads 0xE5 0x90 as one character, then 0x8D 0x60", "SELECT 1 AS `\xe5\x90\x8d`, 'x'", true},
      {"3 bytes: big5 reads 0xE4 0xB8, then 0xAD 0x60", "SELECT 1 AS `\xe4\xb8\xad`, 'x'", true},
      {"4 bytes: gbk and sjis read two characters, big5 four bytes", "SELECT 1 AS `\xf0\x9f\x98\x80`, 'x'", false},
      {"in statement text and before an opening backquote", "SELECT caf\xc3\xa9`a`, 'x'", false},
      // (The backslash comes after an escaped quote, so that without
      // escapes it closes no literal either.)
      {"before a backslash in a literal", "SELECT 'a\\'caf\xc3\xa9\\' , 'x' , '", false},
      // A '?' is a '?': only performance_schema's texts put one for a byte.
      {"a '?' before a backquote", "SELECT 1 AS `what?`, 'x'", false},
      {"a '?' before a backslash", "SELECT 'a\\'what?\\' , 'x' , '", false},
      {"a '?' after \"--\"", "SELECT 1 --? '\n'", false},
      // Texts of those sets whose lead byte does take the byte after it.
      {"sjis: 0x83 0x5C", "SELECT '\x83\\', 'x'", true},
      {"sjis and gbk: 0x95 0x60", "SELECT 1 AS `\x95`, 'x'", true},
      {"gbk: 0xFE 0x60", "SELECT 1 AS `a\xfe`, 'x' AS password, 'c' AS c", true},
      {"big5: 0xA4 0x5C", "SELECT '\xa4\\', 'x'", true},
      {"big5: 0xA4 0x60 in statement text", "SELECT 1 AS a\xa4` , 'x'", true},
      // Where the characters before decide.
      {"gbk, sjis: 0x81 0x81 is one character, the backquote closes", "SELECT 1 AS `\x81\x81`, 'x'", false},
      {"gbk, sjis: the third 0x81 takes the backquote", "SELECT 1 AS `\x81\x81\x81`, 'x'", true},
      {"big5: 0xA1 0x80 is no character, so 0x80 stands alone", "SELECT 1 AS `\xa1\x80`, 'x'", false},
      {"gbk: 0x81 0x7F is no character, so 0x81 stands alone", "SELECT 1 AS `\x81\x7f`, 'x'", false},
      {"gbk: 0x81 0x7F is no character, and the next 0xA1 takes the backquote", "SELECT 1 AS `\x81\x7f\xa1`, 'x'",
       true},
      {"an escape takes the lead byte alone, and the backslash after it escapes", "SELECT '\\\x83\\' , 'x'", true},
      {"an escape takes the lead byte alone", "SELECT '\\\x83\\\\' , 'x'", false},
      // Names the server reads a byte at a time: every place at once.
      {"a user variable's name", "SELECT @a\xa1` , 'x'", true},
      {"a name after a '.'", "SELECT t.\xa1\x81` , 'x'", true},
      {"a name after a '.', ASCII", "SELECT t.a, `caf\xc3\xa9`, 'x'", false},
      {"a name after a '.' whose lead byte takes no backquote", "SELECT t.\x81\\, `caf\xc3\xa9`, 'x'", false},
      // Escaped quotes stay unsure.
      {"an escaped quote", "SELECT 'O\\'Brien' AS a", true},
      {"an escaped quote and a UTF-8 name", "SELECT `caf\xc3\xa9`, 'O\\'Brien' AS a", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MayEndInside(c.text), c.want) << c.what << ": " << ShownBytes(c.text);
}

// Its quick way (one look where the readings agree on where literals,
// names and comments start and end) gives what reading the text under every
// listed reading gives.
TEST(MayEndInside, AsEveryReadingSays) {
  // Some reading's tokens end inside; nothing where the readings cannot be
  // listed. unsure: a two-byte set met a name the server reads a byte at a
  // time.
  auto open = [](std::string_view text, const std::optional<std::vector<RawReading>>& readings,
                 bool* unsure) -> std::optional<bool> {
    if (!readings) return std::nullopt;
    bool any = false;
    for (const RawReading& r : *readings) {
      RawTokenReader reader(text, r, true);
      RawToken t;
      bool last = false;
      while (reader.Next(t)) last = t.open;
      any = any || last || reader.InExecutableComment();
      if (unsure != nullptr) *unsure = *unsure || reader.Unsure();
    }
    return any;
  };
  auto slow = [&](std::string_view text) -> std::optional<bool> {
    bool unsure = false;
    const std::optional<bool> sent = open(text, SentTextReadings(text), &unsure);
    // There every place that may pair is read both ways at once.
    return unsure ? open(text, RawReadings(text), nullptr) : sent;
  };
  auto check = [&](const std::string& t) {
    // Readings too many to list: taken for open where they may disagree.
    const std::optional<bool> want = slow(t);
    if (want) {
      EXPECT_EQ(MayEndInside(t), *want) << ShownBytes(t);
    }
    // The default reading, with or without backslash escapes and
    // ANSI_QUOTES, alone: by its quick way or the tokens.
    for (const RawReading r : {RawReading{}, RawReading{.backslashEscapes = false}, RawReading{.ansiQuotes = true},
                               RawReading{.backslashEscapes = false, .ansiQuotes = true}}) {
      EXPECT_EQ(EndsInside(t, r), open(t, std::vector{r}, nullptr))
          << ShownBytes(t) << " backslash escapes " << r.backslashEscapes << " ANSI_QUOTES " << r.ansiQuotes;
    }
  };
  // Every text of up to n pieces.
  auto every = [&](std::span<const std::string_view> pieces, int n) {
    std::vector<std::string> texts{""};
    for (int len = 0; len < n; ++len) {
      std::vector<std::string> longer;
      for (const std::string& t : texts) {
        for (std::string_view p : pieces) longer.push_back(t + std::string(p));
      }
      for (const std::string& t : longer) check(t);
      texts = std::move(longer);
    }
  };
  // 0x83 leads in sjis and gbk, 0xA9 in big5 and gbk, 0xFE in gbk alone;
  // 0xA0 and 0xFE are big5's trail bytes, 0x80 gbk's and sjis's.
  const std::string_view pieces[] = {"'",  "\"", "`", "/*", "*/", "/*!", "/*M!", "--", "-- ", "#",         "\n", "\\",
                                     "a",  " ",  ";", "?",  "\xa0", "\x83", "''", "5",  "/*!50000", "\t", {"\0", 1},
                                     "``", "-",  "\xa9", "\xfe", "@",   "."};
  every(pieces, 4);
  // Longer runs of the bytes two-byte sets read apart.
  const std::string_view bytes[] = {"'", "`", "\\", "\x81", "\xa9", "\xfe", "\x80", "\x7f", "a", "@", ".", "/*", "*/"};
  every(bytes, 5);
}

// Of the texts that may end inside, those that do under the server's
// default settings, where a statement it ran cannot end.
TEST(EndsInside, UnderTheDefaultReading) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"SELECT 'a;", true},
      {"SELECT \"a;", true},
      {"SELECT `a;", true},
      {"SELECT 1 /* a;", true},
      {"SELECT 1 /*!50000 a;", true},
      {"SELECT 'a\\';", true},        // closed only without backslash escapes
      {"SELECT 'O\\'Brien';", false},  // open only without backslash escapes
      {"SELECT \"a\\\"\";", false},   // open only under ANSI_QUOTES
      {"SELECT 1 -- 'a;", false},
      {"SELECT 'a';", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EndsInside(c.text, RawReading{}), c.want) << c.text;
    if (c.want) {
      EXPECT_TRUE(MayEndInside(c.text)) << c.text;
    }
  }
}

TEST(RawTokens, WordsCompareWithoutCase) {
  const std::string_view text = "Lock in";
  auto t = RawTokens(text, true);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(IsWord(text, t[0], "lock"));
  EXPECT_FALSE(IsWord(text, t[0], "loc"));
  EXPECT_FALSE(IsWord(text, t[1], "lock"));
}

}  // namespace
}  // namespace bw::core::sqltext
