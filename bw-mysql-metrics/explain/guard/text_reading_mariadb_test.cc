// Where comments, literals and quoted names start and end, asked of a real
// MariaDB: each text is run as it is and as the agent reads it (its tokens
// joined by blanks, comments left out, the bodies of executable comments
// kept), and both must give the same result. A byte the agent reads other
// than the server shows as a different value or error.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bw-mysql-metrics/explain/guard/calls.h"
#include "bw-mysql-metrics/explain/guard/locking_read.h"
#include "bw-mysql-metrics/explain/guard/server_lookup.h"
#include "bw-mysql-metrics/explain/guard/tokens.h"
#include "core/digest/mysql/mysql.h"
#include "core/sqltext/raw_tokens.h"
#include "core/sqltext/secrets.h"
#include "core/sqltext/test_util.h"
#include "testing/mariadb/server.h"

namespace bw::bw_mysql_metrics::explain::guard {
namespace {

namespace mariadb = ::bw::testing::mariadb;
using core::sqltext::RawReading;
using core::sqltext::ShownBytes;
using core::sqltext::TwoByteSet;

// The first row as "v|v|", or "error N".
std::string run(MYSQL* conn, std::string_view sql) {
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0) return "error " + std::to_string(mysql_errno(conn));
  MYSQL_RES* res = mysql_store_result(conn);
  if (res == nullptr) return "no rows";
  std::string out;
  if (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* lengths = mysql_fetch_lengths(res);
    for (unsigned k = 0; k < mysql_num_fields(res); k++) {
      out += row[k] ? std::string(row[k], lengths[k]) : "NULL";
      out += '|';
    }
  }
  mysql_free_result(res);
  return out;
}

// The names of the server's character sets; none when it will not say.
std::vector<std::string> charsetNames(MYSQL* conn) {
  std::vector<std::string> names;
  if (mysql_query(conn, "SELECT CHARACTER_SET_NAME FROM information_schema.CHARACTER_SETS") != 0) return names;
  MYSQL_RES* res = mysql_store_result(conn);
  if (res == nullptr) return names;
  while (MYSQL_ROW row = mysql_fetch_row(res)) names.emplace_back(row[0]);
  mysql_free_result(res);
  return names;
}

// The statement as the agent reads it.
std::string asRead(std::string_view text, const RawReading& reading) {
  std::string out;
  core::sqltext::RawToken::Kind last = core::sqltext::RawToken::Kind::kOther;
  for (const core::sqltext::RawToken& t : core::sqltext::RawTokens(text, reading)) {
    // An introducer (_utf8mb4, N, X) stays at its literal.
    const bool introduced = last == core::sqltext::RawToken::Kind::kWord && text[t.begin] == '\'';
    if (!out.empty() && !introduced) out += ' ';
    out += t.In(text);
    last = t.kind;
  }
  return out;
}

class TextReadingMariaDB : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = mariadb::Shared();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
  }

  // A connection with the session's character set and sql_mode.
  mariadb::Connection connect(const char* charset, const char* sqlMode) {
    auto c = server_->ConnectAdmin();
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    EXPECT_TRUE(mariadb::Exec(c->get(), std::string("SET NAMES ") + charset));
    EXPECT_TRUE(mariadb::Exec(c->get(), std::string("SET SESSION sql_mode = '") + sqlMode + "'"));
    return std::move(*c);
  }

  std::uint32_t serverVersion() {
    auto c = server_->ConnectAdmin();
    EXPECT_TRUE(c);
    auto v = mariadb::QueryValue(c->get(), "SELECT @@version");
    EXPECT_TRUE(v && *v);
    unsigned major = 0, minor = 0, patch = 0;
    EXPECT_EQ(std::sscanf((*v)->c_str(), "%u.%u.%u", &major, &minor, &patch), 3);
    return major * 10000 + minor * 100 + patch;
  }

  static mariadb::Server* server_;
};
mariadb::Server* TextReadingMariaDB::server_ = nullptr;

// The texts of the table: "--" and "#" comments before every byte value,
// block and executable comments with versions below and above the
// server's, and quotes after each escape form.
std::vector<std::string> cases() {
  std::vector<std::string> out;
  for (int b = 0; b < 256; b++) {
    const char c = static_cast<char>(b);
    out.push_back(std::string("SELECT 1 --") + c + " x\n+ 2");
    out.push_back(std::string("SELECT 1 --") + c);
    out.push_back(std::string("SELECT 1 # x") + c + "+ 2");
  }
  for (const char* t : {
           "SELECT 1 -- x\r+ 2",
           "SELECT 1 /* /* */ + 2",
           "SELECT 1 /* /* */ + 2 */",
           "SELECT 1 /*/ + 2 */ + 4",
           "SELECT 1 /*+ 2 */",
           "SELECT 1 /*! + 2 */",
           "SELECT 1 /*!50000 + 2 */",
           "SELECT 1 /*!50000+ 2 */",
           "SELECT 1 /*!50699 + 2 */",
           "SELECT 1 /*!50700 + 2 */",
           "SELECT 1 /*!99999 + 2 */",
           "SELECT 1 /*!100000 + 2 */",
           "SELECT 1 /*!1000000 + 2 */",
           "SELECT 1 /*!110000 + 2 */",
           "SELECT 1 /*!999999 + 2 */",
           "SELECT 1 /*!1100000 + 2 */",
           "SELECT 1 /*!5000 + 2 */",
           "SELECT 1 /*M! + 2 */",
           "SELECT 1 /*M!50700 + 2 */",
           "SELECT 1 /*M!100000 + 2 */",
           "SELECT 1 /*M!110000 + 2 */",
           "SELECT 1 /*M!5000 + 2 */",
           "SELECT 1 /*m! + 2 */",
           // What ends an executable comment, run or skipped.
           "SELECT 1 /*! + 2 /* + 4 */ + 8 */ + 16",
           "SELECT 1 /*! + 2 /*!110000 + 4 */ + 8 */ + 16",
           "SELECT 1 /*!110000 + 2 /* + 4 */ + 8 */ + 16",
           "SELECT 1 /*!110000 + 2 /*! + 4 */ + 8 */ + 16",
           "SELECT 1 /*!110000 + 2 /* + 4 /* + 8 */ + 16 */ + 32 */ + 64",
           "SELECT 1 /*! + 2 -- x */ + 4\n*/ + 8",
           "SELECT 1 /*! + 2 # x */ + 4\n*/ + 8",
           "SELECT 1 /*! + 2 '*/' */",
           "SELECT 1 /*!110000 + 2 '*/' */",
           "SELECT 1 /*!110000 + 2 -- */ + 4",
           "SELECT 1 /*!110000 + 2 ' */ + 4 -- '",
           "SELECT 1 /*!110000 */ + 2 /*!110000 ' */ + 4 -- '",
           // Quotes after each escape form.
           "SELECT 'a\\'b' , 2 -- '",
           "SELECT 'a\\' , 2 -- '",
           "SELECT 'a\\\\' , 2 -- '",
           "SELECT 'a''b' , 2 -- '",
           "SELECT \"a\\\"b\" , 2 -- \"",
           "SELECT \"a\\\" , 2 -- \"",
           "SELECT \"a\"\"b\" , 2 -- \"",
           "SELECT 1 AS `a\\` , 2 -- `",
           "SELECT 1 AS `a``b` , 2 -- `",
           "SELECT 'a' 'b' , \"c\" 'd'",
           "SELECT _utf8mb4'a\\'' , N'b' , X'41'",
           "SELECT 'a' -- ' , 2\n, 3",
           "SELECT '--' , 2",
           "SELECT '/*' , 2 , '*/'",
       }) {
    out.emplace_back(t);
  }
  return out;
}

TEST_F(TextReadingMariaDB, TheAgentReadsEveryTextAsTheServerDoes) {
  const std::uint32_t version = serverVersion();
  // The table's versions 100000 and 110000 lie below and above it.
  ASSERT_GE(version, 100000u);
  ASSERT_LT(version, 110000u);
  struct Setting {
    const char* charset;
    const char* sqlMode;
    RawReading reading;
  } settings[] = {
      {"utf8mb4", "", RawReading{.version = version}},
      {"latin1", "", RawReading{.charset = core::sqltext::Charset::kLatin1, .version = version}},
      {"utf8mb4", "NO_BACKSLASH_ESCAPES", RawReading{.backslashEscapes = false, .version = version}},
      {"utf8mb4", "ANSI_QUOTES", RawReading{.ansiQuotes = true, .version = version}},
  };
  const std::vector<std::string> texts = cases();
  for (const Setting& s : settings) {
    mariadb::Connection conn = connect(s.charset, s.sqlMode);
    ASSERT_TRUE(conn);
    for (const std::string& text : texts) {
      const std::string read = asRead(text, s.reading);
      EXPECT_EQ(run(conn.get(), read), run(conn.get(), text))
          << s.charset << " '" << s.sqlMode << "': " << ShownBytes(text) << " read as " << ShownBytes(read);
    }
  }
}

// Every character set a client may use, as the agent's readings take it:
// the bytes from 0x7F up that start a "--" comment or are white space
// (Charset), and for multi-byte sets the characters whose second byte may
// be '\' or '`' (RawReading::twoByte, and place by place
// RawReading::pairs).
struct CharsetCase {
  const char* name;
  core::sqltext::Charset charset;
  TwoByteSet twoByte = TwoByteSet::kNone;
  bool pairs() const { return twoByte != TwoByteSet::kNone; }
};
constexpr CharsetCase kCharsets[] = {
    {"big5", core::sqltext::Charset::kUTF8, TwoByteSet::kBig5},  {"dec8", core::sqltext::Charset::kLatin1},
    {"cp850", core::sqltext::Charset::kCp850},                   {"hp8", core::sqltext::Charset::kHp8},
    {"koi8r", core::sqltext::Charset::kUTF8},                    {"latin1", core::sqltext::Charset::kLatin1},
    {"latin2", core::sqltext::Charset::kLatin2},                 {"swe7", core::sqltext::Charset::kUTF8},
    {"ascii", core::sqltext::Charset::kUTF8},                    {"ujis", core::sqltext::Charset::kUTF8},
    {"sjis", core::sqltext::Charset::kUTF8, TwoByteSet::kSjis},  {"hebrew", core::sqltext::Charset::kHebrew},
    {"tis620", core::sqltext::Charset::kUTF8},                   {"euckr", core::sqltext::Charset::kUTF8},
    {"koi8u", core::sqltext::Charset::kUTF8},                    {"gb2312", core::sqltext::Charset::kUTF8},
    {"greek", core::sqltext::Charset::kLatin1},                  {"cp1250", core::sqltext::Charset::kCp1250},
    {"gbk", core::sqltext::Charset::kUTF8, TwoByteSet::kGbk},    {"latin5", core::sqltext::Charset::kLatin1},
    {"armscii8", core::sqltext::Charset::kLatin1},               {"utf8mb3", core::sqltext::Charset::kUTF8},
    {"cp866", core::sqltext::Charset::kCp866},                   {"keybcs2", core::sqltext::Charset::kCp866},
    {"macce", core::sqltext::Charset::kMacCE},                   {"macroman", core::sqltext::Charset::kMacRoman},
    {"cp852", core::sqltext::Charset::kCp866},                   {"latin7", core::sqltext::Charset::kLatin7},
    {"utf8mb4", core::sqltext::Charset::kUTF8},                  {"cp1251", core::sqltext::Charset::kMacCE},
    {"cp1256", core::sqltext::Charset::kUTF8},                   {"cp1257", core::sqltext::Charset::kMacCE},
    {"binary", core::sqltext::Charset::kUTF8},                   {"geostd8", core::sqltext::Charset::kLatin1},
    {"cp932", core::sqltext::Charset::kUTF8, TwoByteSet::kSjis}, {"eucjpms", core::sqltext::Charset::kUTF8},
};

const CharsetCase* charsetCase(std::string_view name) {
  for (const CharsetCase& k : kCharsets) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

// Each byte from 0x7F up after "--" and between tokens, and before '\' in
// a literal and '`' in and after a name, under every character set the
// server has: what the server runs is what the agent runs under the
// reading of that set (its two-byte characters read from the text's
// start), and under one of the readings that take each place by itself
// (with and without pairs for a multi-byte set).
TEST_F(TextReadingMariaDB, TheAgentReadsTheBytesOfEveryCharacterSetAsTheServerDoes) {
  const std::uint32_t version = serverVersion();
  auto admin = server_->ConnectAdmin();
  ASSERT_TRUE(admin);
  // Sets of two bytes and more per character that a client cannot use.
  const std::vector<std::string> noClient = {"ucs2", "utf16", "utf16le", "utf32"};
  MYSQL* a = admin->get();
  const std::vector<std::string> names = charsetNames(a);
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    if (std::find(noClient.begin(), noClient.end(), name) != noClient.end()) continue;
    const CharsetCase* c = charsetCase(name);
    EXPECT_NE(c, nullptr) << "a character set the agent does not know: " << name;
    if (c == nullptr) continue;
    mariadb::Connection conn = connect(c->name, "");
    ASSERT_TRUE(conn);
    const RawReading exact{.charset = c->charset, .version = version, .twoByte = c->twoByte};
    std::vector<RawReading> readings = {RawReading{.charset = c->charset, .version = version}};
    if (c->pairs()) readings.push_back(RawReading{.charset = c->charset, .version = version, .pairs = true});
    for (int b = 0x7f; b < 256; b++) {
      const char x = static_cast<char>(b);
      std::vector<std::string> texts = {std::string("SELECT 1 --") + x + " x\n+ 2",
                                        std::string("SELECT 1") + x + ", 2"};
      if (c->pairs()) {
        texts.push_back(std::string("SELECT '") + x + "\\' , 2 -- '");
        texts.push_back(std::string("SELECT 1 AS `") + x + "`` , 2 -- `");
        texts.push_back(std::string("SELECT 1 AS a") + x + "` , 2 -- `");
      }
      for (const std::string& text : texts) {
        const std::string want = run(conn.get(), text);
        // Bytes that are no character of the set: the server runs nothing.
        if (want == "error 1300") continue;
        std::string reads;
        bool agrees = false;
        for (const RawReading& r : readings) {
          const std::string read = asRead(text, r);
          agrees = agrees || run(conn.get(), read) == want;
          reads += " " + ShownBytes(read);
        }
        EXPECT_TRUE(agrees) << c->name << ": " << ShownBytes(text) << " gives " << ShownBytes(want) << "; read as"
                            << reads;
        const std::string read = asRead(text, exact);
        EXPECT_EQ(run(conn.get(), read), want) << c->name << ": " << ShownBytes(text) << " read as " << ShownBytes(read);
      }
    }
  }
}

// The statement as the agent reads its names and numbers: each number in
// parentheses, each name that starts with a digit or follows a '.' at once
// in backquotes (no keyword does either), blanks between all tokens.
std::string asReadWords(std::string_view text) {
  const Tokens t(text, RawReading{});
  std::string out;
  for (size_t i = 0; i < t.size(); i++) {
    if (!out.empty()) out += ' ';
    const std::string_view w = t.In(i);
    const bool afterDot = i > 0 && t.other(i - 1, '.') && t[i - 1].end == t[i].begin;
    if (t.number(i)) {
      out += "(" + std::string(w) + ")";
    } else if (t[i].kind == core::sqltext::RawToken::Kind::kWord &&
               (afterDot || (w.front() >= '0' && w.front() <= '9'))) {
      out += "`" + std::string(w) + "`";
    } else {
      out += w;
    }
  }
  return out;
}

// Where names and numbers start and end: each text is run as it is and as
// the agent reads its words, and both must give the same result. Each
// table is named after a form and holds its own name, so a name read as a
// number, or a number as a name, shows as an error or another value. A
// text the agent cannot read is one the server refuses.
TEST_F(TextReadingMariaDB, TheAgentReadsNamesAndNumbersAsTheServerDoes) {
  mariadb::Connection conn = connect("utf8mb4", "");
  ASSERT_TRUE(conn);
  ASSERT_EQ(run(conn.get(), "CREATE DATABASE IF NOT EXISTS words"), "no rows");
  const std::vector<std::string> names = {"123",    "1e1", "1e",  "0x1",  "0b1", "0X1", "0B1", "select", "1e1x",
                                          "123abc", "1_a", "0x1g", "0b12", "0x",  "0b",  "1ex", "x",      "e1",
                                          "5",      "id",  "1$",     "00x1"};
  for (const std::string& n : names) {
    const std::string table = "words.`" + n + "`";
    ASSERT_EQ(run(conn.get(), "CREATE OR REPLACE TABLE " + table +
                                  " (c VARCHAR(10), `1e1` INT, `123` INT, `0x1` INT, `5` INT, id INT)"),
              "no rows");
    ASSERT_EQ(run(conn.get(), "INSERT INTO " + table + " VALUES ('" + n + "', 11, 12, 13, 15, 1)"), "no rows");
  }
  ASSERT_EQ(run(conn.get(), "USE words"), "no rows");
  const char* texts[] = {
      // After a '.' that follows a name at once.
      "SELECT c FROM words.123",
      "SELECT c FROM words.1e1",
      "SELECT c FROM words.1e+1",
      "SELECT c FROM words.1e",
      "SELECT c FROM words.0x1",
      "SELECT c FROM words.0b1",
      "SELECT c FROM words.0X1",
      "SELECT c FROM words.select",
      "SELECT c FROM words.1e1x",
      "SELECT c FROM words.1$",
      "SELECT c FROM words.123 AS t JOIN words.1e1 AS u USING (id) WHERE u.id IN (SELECT id FROM words.0x1)",
      "SELECT words.123.c FROM words.123",
      "SELECT x.1e1, x.123, x.0x1, x.5 FROM words.x",
      "SELECT words.x.123 FROM words.x",
      "SELECT x.1e+1 FROM words.x",
      "SELECT 123abc.c FROM words.123abc",
      "SELECT 123abc.5 FROM words.123abc",
      // After another '.', or with something between.
      "SELECT c FROM words .select",
      "SELECT c FROM words .123",
      "SELECT c FROM words . 123",
      "SELECT c FROM words. 123",
      "SELECT c FROM words./**/123",
      "SELECT c FROM words/**/.123",
      "SELECT c FROM words./**/x",
      "SELECT c FROM words . x",
      "SELECT c FROM `words`.123",
      "SELECT c FROM `words`.1e1",
      "SELECT c FROM `words`.x",
      "SELECT c FROM `words`.select",
      "SELECT t.c FROM words.x t WHERE (t).c = 1",
      // Words that start with digits.
      "SELECT c FROM 123abc",
      "SELECT c FROM 1_a",
      "SELECT c FROM 0x1g",
      "SELECT c FROM 0b12",
      "SELECT c FROM 0x",
      "SELECT c FROM 0b",
      "SELECT c FROM 1e",
      "SELECT c FROM 1ex",
      "SELECT c FROM 0X1",
      "SELECT c FROM 0B1",
      "SELECT c FROM 1$",
      "SELECT c FROM 123",
      "SELECT c FROM 1e1",
      "SELECT c FROM 0x1",
      "SELECT c FROM 0b1",
      "SELECT c FROM 1e1x",
      "SELECT 123, 1e1, 1E1, 1e+1, 1e-1, 0x41, 0b1, 1.5, 1., .5, 1.e1, 1.5E-3, 00x1 FROM words.00x1",
      "SELECT 0x41x",
      "SELECT 0b1x",
      // A number ends where its form does.
      "SELECT 1e1x",
      "SELECT 1e1x, 2",
      "SELECT 1e+1x",
      "SELECT 1e-1x",
      "SELECT 1e1e1",
      "SELECT 1.5x",
      "SELECT 1.x",
      "SELECT .5x",
      "SELECT .5e1x",
      "SELECT 1.e1x",
      "SELECT 1.5e1x",
      "SELECT 123.id FROM words.x",
      "SELECT 1e1x.id FROM words.x",
      "SELECT c FROM words.x WHERE 1=1e1OR c = 'x'",
      "SELECT c FROM words.x WHERE 1=1.5OR c = 'x'",
      "SELECT c FROM words.x WHERE 1 IN (1e1, 1)AND c = 'x'",
      "SELECT 1.5.5",
      "SELECT 1..5",
      "SELECT 1.5.x",
      "SELECT 0x1.5",
      "SELECT 1e1.x",
      "SELECT 1/**/.5",
      "SELECT 1e+ 1",
      "SELECT 1e+x",
      "SELECT -1e-1, - 1",
  };
  for (const char* text : texts) {
    const std::string read = asReadWords(text);
    EXPECT_EQ(run(conn.get(), read), run(conn.get(), text)) << text << " read as " << read;
  }
  // What the agent cannot read, the server refuses.
  for (const char* text : {"SELECT 1.5e", "SELECT 1.5ex", "SELECT 1.5e+x", "SELECT .5e(2)", "SELECT 1.e",
                           "SELECT 1.5e)", "SELECT 1.5E(5)"}) {
    EXPECT_TRUE(Tokens(text, RawReading{}).unreadable()) << text;
    EXPECT_EQ(run(conn.get(), text), "error 1064") << text;
  }
  ASSERT_EQ(run(conn.get(), "DROP DATABASE words"), "no rows");
}

// A place where a byte may be the first of a two-byte character with the
// byte after it (second). probe ('@' for the byte) leaves a quote open
// unless the server takes the two bytes for one character (readAsPair).
// reads ('@' for the byte, '$' for what follows): a text in which what
// follows is statement text only when the two bytes are one character (a
// pair before a backslash comes after an escaped quote, so that a
// backslash read as no escape closes no literal there either), quoted by
// quote when it is a literal; empty where the agent reads every byte by
// itself.
struct PairPlace {
  const char* name;
  char second;  // the byte after the probed one
  std::string probe;
  std::string reads;
  char quote = '\'';
};

// pattern with bytes for each mark and after for each '$'.
std::string filled(std::string_view pattern, std::string_view bytes, std::string_view after = {}, char mark = '@') {
  std::string out;
  for (char c : pattern) {
    if (c == mark) {
      out += bytes;
    } else if (c == '$') {
      out += after;
    } else {
      out += c;
    }
  }
  return out;
}
std::string filled(std::string_view pattern, char byte, std::string_view after = {}) {
  return filled(pattern, std::string_view(&byte, 1), after);
}

// Whether the server read the probe with bytes at place, their last byte
// as one character with the byte after them: the probe is no syntax error,
// and where the server cannot convert a name (which it reports as soon as
// it has read the name, quoting it, before any syntax error after it) the
// name holds that byte and the next. Nothing for any other error.
std::optional<bool> runsAsPair(MYSQL* conn, const std::string& probe, unsigned char last, char second) {
  if (mysql_real_query(conn, probe.data(), probe.size()) == 0) {
    if (MYSQL_RES* res = mysql_store_result(conn)) mysql_free_result(res);
    return true;
  }
  if (mysql_errno(conn) == 1064) return false;
  if (mysql_errno(conn) != 1300) return std::nullopt;
  char pair[8];
  std::snprintf(pair, sizeof pair, "\\x%02X%c", last, second);
  return std::string_view(mysql_error(conn)).find(pair) != std::string_view::npos;
}
std::optional<bool> readAsPair(MYSQL* conn, const PairPlace& place, std::string_view bytes) {
  return runsAsPair(conn, filled(place.probe, bytes), static_cast<unsigned char>(bytes.back()), place.second);
}

// Which bytes every character set a client may use takes for the first of
// a two-byte character, in every place the agent reads, asked of the
// server for each byte from 0x80 up: the agent must read the byte so
// (both ways, since the bytes before it decide) wherever any set does, and
// nowhere else. Its readings then find the literal or the call behind the
// pair: the token readings see it quoted, the secret rule hides it, the
// call check sees the call, and the digest drops the literal. No set pairs a
// byte with a quote, a '*' or a line feed, which the agent reads alone.
TEST_F(TextReadingMariaDB, TheAgentPairsTheBytesEveryCharacterSetPairs) {
  const std::vector<PairPlace> places = {
      {"'...' before \\", '\\', "SELECT '@\\', 2", "SELECT 'a\\'@\\', $ -- '"},
      {"\"...\" before \\", '\\', "SELECT \"@\\\", 2", "SELECT \"a\\\"@\\\", $ -- \"", '"'},
      {"`...` before `", '`', "SELECT 1 AS `@``, 2", "SELECT 1 AS `@``, $ -- `"},
      {"a word before `", '`', "SELECT 1 AS a@`, 2", "SELECT 1 AS a@`, $ -- `"},
      {"a word's start before `", '`', "SELECT 1 AS @`, 2", "SELECT 1 AS @`, $ -- `"},
      {"an executable comment's `...` before `", '`', "SELECT 1 /*! AS `@`` */, 2",
       "SELECT 1 /*! AS `@`` */, $ /*! ` */"},
      {"an executable comment's '...' before \\", '\\', "SELECT 1 /*! , '@\\' */, 2",
       "SELECT 1 /*! , 'a\\'@\\' */, $ /*! ' */"},
      {"'...' before '", '\'', "SELECT 'x@'', 2", ""},
      {"\"...\" before \"", '"', "SELECT \"x@\"\", 2", ""},
      {"/* */ before *", '*', "SELECT 1 /*@*/*/, 2", ""},
      {"# before a line feed", '\n', "SELECT 1 #@\n, 2 '", ""},
      {"-- before a line feed", '\n', "SELECT 1 -- @\n, 2 '", ""},
  };
  auto admin = server_->ConnectAdmin();
  ASSERT_TRUE(admin);
  MYSQL* a = admin->get();
  const std::vector<std::string> names = charsetNames(a);
  ASSERT_FALSE(names.empty());

  // server[p][b]: the sets that pair byte b at place p.
  std::vector<std::vector<std::string>> server(places.size() * 256);
  std::vector<std::string> refused;
  for (const std::string& name : names) {
    if (!mariadb::Exec(a, "SET NAMES " + name)) {
      refused.push_back(name);
      continue;
    }
    // Messages as the server writes them, not in the client's set.
    ASSERT_TRUE(mariadb::Exec(a, "SET character_set_results = NULL"));
    bool pairs = false;
    for (size_t p = 0; p < places.size(); p++) {
      for (int b = 0x80; b < 256; b++) {
        const std::optional<bool> pair = readAsPair(a, places[p], std::string(1, static_cast<char>(b)));
        EXPECT_TRUE(pair.has_value()) << name << ": " << ShownBytes(filled(places[p].probe, static_cast<char>(b)))
                                      << " gives " << mysql_errno(a) << " " << mysql_error(a);
        if (!pair.value_or(false)) continue;
        server[p * 256 + b].push_back(name);
        pairs = true;
      }
    }
    // The agent's list of sets knows which pair bytes.
    if (const CharsetCase* k = charsetCase(name)) {
      EXPECT_EQ(k->pairs(), pairs) << name;
    }
  }
  // Sets of two bytes and more per character (their ASCII too) are no
  // client's.
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused, (std::vector<std::string>{"ucs2", "utf16", "utf16le", "utf32"}));

  const connector::ServerRelease mariadb{connector::ServerKind::kMariaDB, 101100};
  int paired = 0;
  for (size_t p = 0; p < places.size(); p++) {
    const PairPlace& place = places[p];
    for (int b = 0x80; b < 256; b++) {
      const std::vector<std::string>& sets = server[p * 256 + b];
      paired += sets.empty() ? 0 : 1;
      std::string named;
      for (const std::string& s : sets) named += " " + s;
      const std::string shown = ShownBytes(filled(place.probe, static_cast<char>(b)));
      if (place.reads.empty()) {
        EXPECT_TRUE(sets.empty()) << place.name << ": " << shown << " pairs in" << named;
        continue;
      }
      const std::string quote(1, place.quote);
      const std::string literal = quote + "pair-canary" + quote;
      const std::string text = filled(place.reads, static_cast<char>(b), literal + " AS password");
      const std::string call = filled(place.reads, static_cast<char>(b), "SLEEP(0) AS password");
      // The literal as a token of some reading.
      bool quoted = false;
      if (auto readings = core::sqltext::RawReadings(text)) {
        for (const RawReading& r : *readings) {
          for (const core::sqltext::RawToken& t : core::sqltext::RawTokens(text, r)) {
            quoted = quoted || t.In(text) == literal;
          }
        }
      }
      const bool hidden = core::sqltext::HideLiterals(text).find("canary") == std::string::npos;
      const bool digested = core::digest::mysql::Digest(text).Digest.find("canary") == std::string::npos;
      const bool seen = RunsUnsafeCode(call, mariadb);
      const bool want = !sets.empty();
      EXPECT_EQ(quoted, want) << place.name << ", the token readings of " << ShownBytes(text) << "; pairs in"
                              << named;
      EXPECT_EQ(hidden, want) << place.name << ", the secret rule on " << ShownBytes(text) << "; pairs in" << named;
      // (The digest's own reading takes a "/*!" without a version for a
      // comment, literals and all.)
      if (want) {
        EXPECT_TRUE(digested) << place.name << ", the digest of " << ShownBytes(text) << "; pairs in" << named;
      }
      EXPECT_EQ(seen, want) << place.name << ", the call check on " << ShownBytes(call) << "; pairs in" << named;
    }
  }
  // The probes do find pairs (sjis, cp932, gbk and big5 have them).
  EXPECT_GT(paired, 0);
}

// How sjis and cp932, big5 and gbk read their characters of two bytes,
// asked of the server: which bytes lead one and which end one, and then, in
// the places the agent reads (literals before '\', names before '`', the
// bodies of executable comments), whether a byte after others (characters
// of two bytes, lead bytes, a lead byte and a byte that ends none, an
// escape) takes the '\' or '`' after it. The agent's reading of each set
// must read every probe so, reading the text from its start; what the
// agent takes for a text that may end inside must be one where some set
// takes the byte, and no other: a UTF-8 name such as `caf\xc3\xa9`
// ends in every set. Names the server reads a byte at a time (a variable's,
// a name after a '.') the agent takes for unsure; there it must at least
// see each end inside that some set reads.
TEST_F(TextReadingMariaDB, TheAgentReadsTwoByteCharactersFromTheTextsStart) {
  auto admin = server_->ConnectAdmin();
  ASSERT_TRUE(admin);
  MYSQL* a = admin->get();
  auto setNames = [a](const std::string& name) {
    ASSERT_TRUE(mariadb::Exec(a, "SET NAMES " + name));
    // Messages as the server writes them, not in the client's set.
    ASSERT_TRUE(mariadb::Exec(a, "SET character_set_results = NULL"));
  };
  const std::vector<std::string> twoByteSets = {"sjis", "cp932", "big5", "gbk"};

  // The lead and trail bytes: one character where CHAR_LENGTH counts one.
  // (A quote or a backslash after a byte would end or escape the literal:
  // they are asked in place below.)
  for (const std::string& name : twoByteSets) {
    setNames(name);
    const TwoByteSet set = charsetCase(name)->twoByte;
    for (int lead = 0x80; lead < 256; lead++) {
      std::string q = "SELECT CONCAT_WS(','";
      std::vector<int> trails;
      for (int trail = 1; trail < 256; trail++) {
        if (trail == '\'' || trail == '\\') continue;
        q += ", CHAR_LENGTH('";
        q += static_cast<char>(lead);
        q += static_cast<char>(trail);
        q += "')";
        trails.push_back(trail);
      }
      q += ")";
      std::string counts = run(a, q);
      ASSERT_TRUE(counts.ends_with("|")) << name << ": " << counts;
      counts.pop_back();
      std::vector<std::string> each;
      for (size_t at = 0; at <= counts.size();) {
        const size_t comma = std::min(counts.find(',', at), counts.size());
        each.push_back(counts.substr(at, comma - at));
        at = comma + 1;
      }
      ASSERT_EQ(each.size(), trails.size()) << name;
      for (size_t k = 0; k < trails.size(); k++) {
        EXPECT_EQ(each[k] == "1", core::sqltext::IsTwoByteChar(set, static_cast<unsigned char>(lead),
                                                                static_cast<unsigned char>(trails[k])))
            << name << ": 0x" << std::hex << lead << " 0x" << trails[k] << " counts " << each[k];
      }
    }
  }

  // In place, after other bytes: probe ('@' for the bytes) runs only where
  // the last byte takes the one after it; reads is a text that ends inside
  // only then.
  const std::vector<PairPlace> places = {
      {"'...' before \\", '\\', "SELECT '@\\', 2", "SELECT 'a\\'@\\' , 2 '"},
      {"\"...\" before \\", '\\', "SELECT \"@\\\", 2", "SELECT \"a\\\"@\\\" , 2 \""},
      {"`...` before `", '`', "SELECT 1 AS `@``, 2", "SELECT 1 AS `@`` , 2 `"},
      {"an executable comment's `...` before `", '`', "SELECT 1 /*! AS `@`` */, 2", "SELECT 1 /*! AS `@`` */, 2 /*! ` */"},
      {"an executable comment's '...' before \\", '\\', "SELECT 1 /*! , '@\\' */, 2",
       "SELECT 1 /*! , 'a\\'@\\' */, 2 /*! ' */"},
  };
  const std::vector<std::string> before = {"",         "\x81",     "\x81\x81", "\x81\x81\x81", "\xa1", "\xa1\xa1",
                                           "\xe0",     "\xfe",     "\xc3",     "\xc3\xa9\xc3", "\xa1\x80",
                                           "\x81\x7f", "\x83" "A", "\xe5\x90", "\\",           "\x81\\"};
  // The sets that pair nothing stand by: none of their bytes takes the next.
  std::vector<std::string> sets = twoByteSets;
  for (const char* other : {"utf8mb4", "latin1", "euckr"}) sets.emplace_back(other);
  // paired[(place, before, byte)]: some set takes the last byte with the next.
  std::vector<char> paired(places.size() * before.size() * 128, 0);
  for (const std::string& name : sets) {
    setNames(name);
    const CharsetCase* c = charsetCase(name);
    const RawReading reading{.charset = c->charset, .twoByte = c->twoByte};
    for (size_t p = 0; p < places.size(); p++) {
      for (size_t k = 0; k < before.size(); k++) {
        for (int b = 0x80; b < 256; b++) {
          const std::string bytes = before[k] + static_cast<char>(b);
          const std::string probe = filled(places[p].probe, bytes);
          const std::optional<bool> server = readAsPair(a, places[p], bytes);
          ASSERT_TRUE(server.has_value()) << name << ": " << ShownBytes(probe) << " gives " << mysql_errno(a) << " "
                                          << mysql_error(a);
          EXPECT_EQ(!core::sqltext::EndsInside(probe, reading), *server)
              << name << ", " << places[p].name << ": " << ShownBytes(probe);
          paired[(p * before.size() + k) * 128 + (b - 0x80)] |= *server ? 1 : 0;
        }
      }
    }
  }
  int some = 0;
  for (size_t p = 0; p < places.size(); p++) {
    for (size_t k = 0; k < before.size(); k++) {
      for (int b = 0x80; b < 256; b++) {
        const bool want = paired[(p * before.size() + k) * 128 + (b - 0x80)] != 0;
        const std::string text = filled(places[p].reads, before[k] + static_cast<char>(b));
        EXPECT_EQ(core::sqltext::MayEndInside(text), want) << places[p].name << ": " << ShownBytes(text);
        some += want ? 1 : 0;
      }
    }
  }
  EXPECT_GT(some, 0);

  // Names read a byte at a time: '%' for the bytes.
  struct ByteName {
    const char* name;
    std::string probe;
    std::string reads;
  } byteNames[] = {
      {"a user variable's name", "SELECT @a%`, 2", "SELECT @a%` , 2 `"},
      {"a user variable's name after a '.'", "SELECT @a.%`, 2", "SELECT @a.%` , 2 `"},
      {"a system variable's name", "SELECT @@%`, 2", "SELECT @@%` , 2 `"},
      {"a name after a '.'", "SELECT t.%` FROM (SELECT 1) t, 2", "SELECT t.%` , 2 `"},
      {"a name after a quoted name and a '.'", "SELECT `t`.%` FROM (SELECT 1) t, 2", "SELECT `t`.%` , 2 `"},
  };
  for (const ByteName& n : byteNames) {
    for (const std::string& start : {std::string(), std::string("a"), std::string("\xa1")}) {
      for (int b = 0x80; b < 256; b++) {
        const std::string bytes = start + static_cast<char>(b);
        bool any = false;
        std::string named;
        for (const std::string& name : twoByteSets) {
          setNames(name);
          const std::string probe = filled(n.probe, bytes, {}, '%');
          // (A system variable the server does not know tells nothing.)
          const std::optional<bool> server = runsAsPair(a, probe, static_cast<unsigned char>(b), '`');
          if (!server) {
            EXPECT_EQ(mysql_errno(a), 1193u) << name << ": " << ShownBytes(probe) << " gives " << mysql_error(a);
            continue;
          }
          any = any || *server;
          if (*server) named += " " + name;
        }
        const std::string text = filled(n.reads, bytes, {}, '%');
        if (any) {
          EXPECT_TRUE(core::sqltext::MayEndInside(text)) << n.name << ": " << ShownBytes(text) << "; pairs in" << named;
        }
      }
    }
  }
}

// The digest drops a "--" comment where the server reads one, in UTF-8 or
// in a single-byte character set.
TEST_F(TextReadingMariaDB, TheDigestDropsTheCommentsTheServerSkips) {
  mariadb::Connection utf8 = connect("utf8mb4", "");
  mariadb::Connection latin1 = connect("latin1", "");
  ASSERT_TRUE(utf8 && latin1);
  const std::string commented = core::digest::mysql::Digest("SELECT 1 -- x\n+ 2").Digest;
  for (int b = 1; b < 256; b++) {
    // A line break ends the comment at once and '#' starts one of its own.
    if (b == '\n' || b == '#') continue;
    const std::string text = std::string("SELECT 1 --") + static_cast<char>(b) + " x\n+ 2";
    const bool comment = run(utf8.get(), text) == "3|" || run(latin1.get(), text) == "3|";
    EXPECT_EQ(core::digest::mysql::Digest(text).Digest == commented, comment) << ShownBytes(text);
  }
}

// DEL after "--" starts a comment, so the literal behind it is one.
TEST_F(TextReadingMariaDB, APasswordBehindDelIsHidden) {
  auto admin = server_->ConnectAdmin();
  ASSERT_TRUE(admin);
  const std::string text = "SELECT v --\x7f '\n, 'hunter2' AS password FROM (SELECT 1 AS v) t -- '";
  EXPECT_EQ(run(admin->get(), text), "1|hunter2|");
  EXPECT_EQ(core::sqltext::HideSecrets(text).find("hunter2"), std::string::npos) << core::sqltext::HideSecrets(text);
  const std::string digest = core::digest::mysql::Digest(text).Digest;
  EXPECT_EQ(digest.find("hunter"), std::string::npos) << digest;
}

// Every number the server reads is hidden in a text that may carry a
// secret: one ends after an exponent's digits whatever follows, and beside
// a byte the client's character set reads as white space. Each form runs
// alone, so a name read as a number, or a number as a name, fails (1054).
TEST_F(TextReadingMariaDB, TheSecretRuleHidesEveryNumberTheServerReads) {
  struct Case {
    const char* charset;
    std::string form;
    const char* number;  // what of it must not be seen
  } cases[] = {
      {"utf8mb4", "1e55x", "1e55"},           {"utf8mb4", "1e+5x", "1e+5"},
      {"utf8mb4", "12E-3abc", "12E-3"},       {"utf8mb4", "7.5e1x", "7.5e1"},
      {"latin1", "1234\xa0", "1234"},         {"latin1", "\xa0" "1234", "1234"},
      {"latin1", "1234\xa0" "AS x", "1234"},  {"latin2", "\xa0" "9.25\xa0", "9.25"},
      {"cp866", "5678\xff", "5678"},          {"cp866", "\xff" "5678", "5678"},
  };
  for (const Case& c : cases) {
    mariadb::Connection conn = connect(c.charset, "");
    ASSERT_TRUE(conn);
    const std::string text = "SELECT " + c.form;
    EXPECT_EQ(run(conn.get(), text).rfind("error", 0), std::string::npos) << ShownBytes(text) << " in " << c.charset;
    const std::string hidden = core::sqltext::HideSecrets(text + ", 'x' AS password");
    EXPECT_EQ(hidden.find(c.number), std::string::npos) << ShownBytes(hidden);
  }
  // Digits that run on into a word make a name.
  mariadb::Connection conn = connect("utf8mb4", "");
  ASSERT_TRUE(conn);
  for (const char* name : {"12abc", "1ex", "0x1Fg"}) {
    EXPECT_EQ(run(conn.get(), std::string("SELECT ") + name), "error 1054") << name;
    EXPECT_NE(core::sqltext::HideSecrets(std::string("SELECT ") + name + ", 'x' AS password").find(name),
              std::string::npos)
        << name;
  }
}

// A call or a locking clause the server reads behind bytes another
// character set reads apart, or behind a '?' that performance_schema shows
// for such a byte, keeps the statement from EXPLAIN: the checks read the
// text every way the server may have.
TEST_F(TextReadingMariaDB, CallsAndLocksBehindBytesACharacterSetReadsApartAreSeen) {
  struct Case {
    const char* charset;  // that the server reads the raw text under
    std::string raw;
    std::string shown;    // as performance_schema shows it
  } cases[] = {
      {"sjis", "SELECT 'a\\'\x83\x5c', SLEEP(0) -- '", "SELECT 'a\\'?\\', SLEEP(0) -- '"},
      {"gbk", "SELECT 'a\\'\x95\x5c', SLEEP(0) -- '", "SELECT 'a\\'?\\', SLEEP(0) -- '"},
      {"big5", "SELECT 'a\\'\xb3\x5c', SLEEP(0) -- '", "SELECT 'a\\'?\\', SLEEP(0) -- '"},
      {"cp932", "SELECT 1 AS `\x83\x60`, SLEEP(0) AS b -- `", "SELECT 1 AS `?``, SLEEP(0) AS b -- `"},
      {"cp1250", "SELECT 1 --\x83 '\n, SLEEP(0) -- '", "SELECT 1 --? '\n, SLEEP(0) -- '"},
  };
  for (const Case& c : cases) {
    mariadb::Connection conn = connect(c.charset, "");
    ASSERT_TRUE(conn);
    // The server runs the call.
    EXPECT_EQ(run(conn.get(), c.raw).find("error"), std::string::npos) << c.charset << ": " << ShownBytes(c.raw);
    const connector::ServerRelease mariadb{connector::ServerKind::kMariaDB, 101100};
    EXPECT_TRUE(RunsUnsafeCode(c.raw, mariadb)) << c.charset << ": " << ShownBytes(c.raw);
    EXPECT_TRUE(RunsUnsafeCode(c.shown, mariadb)) << ShownBytes(c.shown);
  }
  EXPECT_TRUE(HasLockingRead("SELECT 'a\\'\x83\x5c' FROM t FOR UPDATE -- '"));
  EXPECT_TRUE(HasLockingRead("SELECT 'a\\'?\\' FROM t FOR UPDATE -- '"));
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::explain::guard
