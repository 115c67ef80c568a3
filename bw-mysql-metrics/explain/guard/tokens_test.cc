#include "bw-mysql-metrics/explain/guard/tokens.h"

#include <gtest/gtest.h>

#include <string>

namespace bw::bw_mysql_metrics::explain::guard {
namespace {

// The tokens as read, blank-separated; a number marked "#", a name the
// server may look up marked "@".
std::string shown(const Tokens& t) {
  std::string out;
  for (size_t i = 0; i < t.size(); i++) {
    if (!out.empty()) out += ' ';
    if (t.number(i)) out += '#';
    if (t.identifier(i)) out += '@';
    out += t.In(i);
  }
  return out;
}

// Each form as MariaDB 10.11 reads it (asked of the live server: the
// tables, views and functions it found by these names, the values and
// aliases it gave, the syntax errors it raised).
TEST(Tokens, ReadNamesAndNumbersAsTheServersLexerDoes) {
  struct Case {
    const char* text;
    const char* read;
    bool unreadable = false;
  } cases[] = {
      // After a '.' that follows a name at once, any word is a name.
      {"app.123", "@app . @123"},
      {"app.1e1", "@app . @1e1"},
      {"app.1e+1", "@app . @1e + #1"},
      {"app.1e", "@app . @1e"},
      {"app.0x1", "@app . @0x1"},
      {"app.0b1", "@app . @0b1"},
      {"app.select", "@app . @select"},
      {"app.1e1x", "@app . @1e1x"},
      {"app.1.2", "@app . @1 . @2"},
      {"db.t.123", "@db . @t . @123"},
      {"t.1e1", "@t . @1e1"},
      {"123abc.5", "@123abc . @5"},
      {"app.123(1)", "@app . @123 ( #1 )"},
      // After a '.' that does not follow a name at once, a word that
      // starts with a digit is a number; any other word is a name.
      {"app .123", "@app #.123"},
      {"app/**/.123", "@app #.123"},
      {"`app`.123", "@`app` #.123"},
      {"`app`.1e1", "@`app` #.1e1"},
      {"`app`.select", "@`app` . @select"},
      {"app .select", "@app . @select"},
      {"(1).x", "( #1 ) . @x"},
      // Not before a word at once: the word is read on its own.
      {"app . 123", "@app . #123"},
      {"app. 123", "@app . #123"},
      {"app./**/123", "@app . #123"},
      {"app./**/x", "@app . @x"},
      // Words that start with digits.
      {"123", "#123"},
      {"1e1", "#1e1"},
      {"1E1", "#1E1"},
      {"1e+1", "#1e+1"},
      {"1e-10", "#1e-10"},
      {"0x1F", "#0x1F"},
      {"0b101", "#0b101"},
      {"1.5", "#1.5"},
      {"1.", "#1."},
      {".5", "#.5"},
      {"1.e1", "#1.e1"},
      {"1.5E-3", "#1.5E-3"},
      {"123abc", "@123abc"},
      {"1_a", "@1_a"},
      {"1$", "@1$"},
      {"1e", "@1e"},
      {"1ex", "@1ex"},
      {"1e+x", "@1e + @x"},
      {"0x", "@0x"},
      {"0b", "@0b"},
      {"0x1g", "@0x1g"},
      {"0xg", "@0xg"},
      {"0b12", "@0b12"},
      {"0X1", "@0X1"},
      {"0B1", "@0B1"},
      {"00x1", "@00x1"},
      // A number ends where its form does; the rest of the word is read
      // from there.
      {"1e1x", "#1e1 @x"},
      {"1e+1x", "#1e+1 @x"},
      {"1e-1x", "#1e-1 @x"},
      {"1e1e1", "#1e1 @e1"},
      {"1.5x", "#1.5 @x"},
      {"1.x", "#1. @x"},
      {".5x", "#.5 @x"},
      {".5e1x", "#.5e1 @x"},
      {"1.e1x", "#1.e1 @x"},
      {"123.id", "#123. @id"},
      {"1e1x.5", "#1e1 @x . @5"},
      {"1e1FOR UPDATE", "#1e1 @FOR @UPDATE"},
      {"1.5.5", "#1.5 #.5"},
      {"1..5", "#1 . #.5"},
      {"1..x", "#1 . . @x"},
      {"1.5.x", "#1.5 . @x"},
      {"0x1.5", "#0x1 #.5"},
      {"1e1.x", "#1e1 . @x"},
      {"1/**/.5", "#1 #.5"},
      {"/*!1.*/5", "#1. #5"},
      {"- 1", "- #1"},
      {"-1e-1", "- #1e-1"},
      // An exponent without digits after a '.': the server refuses it.
      {"1.5e", "#1.5 @e", true},
      {"1.5ex", "#1.5 @ex", true},
      {"1.5e+x", "#1.5 @e + @x", true},
      {".5e(2)", "#.5 @e ( #2 )", true},
      {"1.e", "#1. @e", true},
      // Quotes, literals and other tokens as the raw reader gives them.
      {"'1e1x' \"a\" `1e1x`", "'1e1x' @\"a\" @`1e1x`"},
      {"x'41' _utf8'a'", "@x '41' @_utf8 'a'"},
      {"@a.123", "@ @a . @123"},
  };
  for (const Case& c : cases) {
    const Tokens t(c.text, core::sqltext::RawReading{});
    EXPECT_EQ(shown(t), c.read) << c.text;
    EXPECT_EQ(t.unreadable(), c.unreadable) << c.text;
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::explain::guard
