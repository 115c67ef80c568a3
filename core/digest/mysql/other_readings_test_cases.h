#pragma once
// Statements whose literals or comments the digest scanner takes for words
// in the session they were written for, shared by the unit test (their
// digests) and the live test (that MariaDB runs each in that session and
// reads every cnry-... as a literal or a comment, never as a word).

#include <string>
#include <vector>

namespace bw::core::digest::mysql::testcases {

struct OtherReading {
  std::string sqlMode;  // the session's
  std::string text;     // over a table t (id, note, password, `a\`)
  std::string digest;   // what the MySQL digest gives
};

inline const std::vector<OtherReading>& OtherReadings() {
  static const std::vector<OtherReading> cases = {
      // ANSI_QUOTES: a name ending in a backslash, then a comment that
      // opens inside what the scanner reads as a string, as reported.
      {"ANSI_QUOTES",
       R"(UPDATE t AS "a\" SET note = 'x' /* " it's a note: password = 'cnry-a1' */, password = 'cnry-a2' )"
       "WHERE id = 1",
       "update t as ?"},
      // ... a name holding a single quote.
      {"ANSI_QUOTES",
       R"(UPDATE t AS "it's\" SET note = 'x' /* " the password: cnry-b1 ' */, password = 'cnry-b2' WHERE id = 1)",
       "update t as ?"},
      // ... a comment opened inside the scanner's string, words in it.
      {"ANSI_QUOTES", R"(SELECT 1 AS "x\" /* ", note: cnry-c */, 2 AS password)", "select ? as ? */, ? as password"},
      // ... a double quote next to a backquote: the scanner's string ends
      // inside a name, and the scanner copies the name it then opens.
      {"ANSI_QUOTES", "SELECT 1 AS \"a\\\", 2 AS `\"` # password: cnry-d\n, 3", "select ? as ?` # ''\n, ?"},
      // NO_BACKSLASH_ESCAPES: a literal ending in a backslash, then a
      // comment.
      {"NO_BACKSLASH_ESCAPES", R"(SELECT 'a\' /* ', note: cnry-e */, 2 AS password)", "select ? */, ? as password"},
      // Executable comments: MariaDB skips MySQL's versions 50700 to 99999,
      // which the scanner runs, and runs six-digit versions and "/*M!",
      // which the scanner takes for comments.
      {"", "SELECT 1 /*!50701 ' */, 'cnry-f' AS password", "select ?"},
      {"", "SELECT 1 /*!100000 'a*/', 'cnry-g' AS password */", "select ?"},
      {"", "SELECT 1 /*M!100000 'a*/', 'cnry-h' AS password */", "select ?"},
      // The scanner runs a backquoted name on past a backslash, and would
      // copy a comment every reading reads alike.
      {"", R"(SELECT `a\` /* password cnry-i */ FROM t)", R"(select `a\` /* '' */ from t)"},
  };
  return cases;
}

}  // namespace bw::core::digest::mysql::testcases
