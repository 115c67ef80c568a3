#include "core/sqltext/literal_scan_internal.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sqltext/raw_tokens.h"
#include "core/sqltext/secrets.h"
#include "core/sqltext/secrets_internal.h"
#include "core/sqltext/test_util.h"

namespace bw::core::sqltext {
namespace {

// The pieces the generated texts are made of: every byte and marker whose
// reading hangs on a setting or may stand for others, beside plain SQL.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> p = {
      "'", "\"", "`", "\\", "\\'", "''", "--", "-- ", "--\xa0", "--\x7f", "--\xff", "--\xfd", "--\x80", "--?", "#",
      "\n", "/*", "*/", "/*!", "/*!50000", "/*!50700 ", "/*!100000", "/*!110000", "/*M!", "/*M!100500", " ", "\t",
      "\xa0", "\xff", "\x83", "\x83\\", "\x83`", "?", "?\\", "?`", "12", "1.5e3", ".5", "0x1F", "0b01", "t1", "x",
      "pwd", "SELECT", ",", "(", ")", ";", "\0", "e", "+", "-", ".", "://u:p@h", "/", "*",
  };
  return p;
}

// The scan gives exactly what reading the text under each reading in turn
// gives (the former rule), on texts of every byte and marker whose reading
// hangs on a setting. A text whose readings cannot be listed (more than one
// place where a byte may stand for others) is left to the table tests.
TEST(HideByScan, GivesWhatEveryReadingInTurnGives) {
  std::mt19937 rng(51);
  const auto& p = pieces();
  int compared = 0;
  for (int k = 0; k < 60000; k++) {
    std::string text;
    const int len = 1 + static_cast<int>(rng() % 24);
    for (int j = 0; j < len; j++) text += p[rng() % p.size()];
    if (!RawReadings(text)) continue;
    const auto scanned = internal::HideByScan(text);
    ASSERT_TRUE(scanned) << ShownBytes(text);
    ASSERT_EQ(*scanned, internal::HideByReadings(text, true)) << ShownBytes(text);
    compared++;
  }
  EXPECT_GT(compared, 40000);
}

// Long texts: runs split and meet again over many tokens.
TEST(HideByScan, GivesWhatEveryReadingInTurnGivesOnLongTexts) {
  std::mt19937 rng(47);
  const auto& p = pieces();
  for (int k = 0; k < 300; k++) {
    std::string text = "SELECT pwd";
    const int len = 200 + static_cast<int>(rng() % 400);
    for (int j = 0; j < len; j++) {
      const std::string& piece = p[rng() % p.size()];
      // At most one place of each kind where a byte may stand for others.
      if (piece.find('?') != std::string::npos || piece.find('\x83') != std::string::npos) continue;
      text += piece;
    }
    if (!RawReadings(text)) continue;
    ASSERT_EQ(*internal::HideByScan(text), internal::HideByReadings(text, true)) << ShownBytes(text);
  }
}

// The literals and comments the MySQL digest hides, read in one pass, are
// those of each reading in turn, with and without the comments all
// readings read alike: on short texts of every marker, and on long ones
// where runs split and meet again over many tokens, comments among them.
TEST(LiteralsAndCommentsReplaced, GivesWhatEveryReadingInTurnGives) {
  const auto check = [](const std::string& text) {
    for (const bool keepShared : {false, true}) {
      const auto scanned = internal::LiteralsAndCommentsReplaced(text, "''", keepShared);
      ASSERT_TRUE(scanned) << ShownBytes(text);
      ASSERT_EQ(*scanned, LiteralsAndCommentsReplacedInTurn(text, "''", keepShared))
          << keepShared << " " << ShownBytes(text);
    }
  };
  std::mt19937 rng(52);
  const auto& p = pieces();
  int compared = 0;
  for (int k = 0; k < 30000; k++) {
    std::string text;
    const int len = 1 + static_cast<int>(rng() % 24);
    for (int j = 0; j < len; j++) text += p[rng() % p.size()];
    if (!RawReadings(text)) continue;
    ASSERT_NO_FATAL_FAILURE(check(text));
    compared++;
  }
  EXPECT_GT(compared, 20000);
  compared = 0;
  for (int k = 0; k < 300; k++) {
    std::string text = "SELECT pwd";
    const int len = 200 + static_cast<int>(rng() % 400);
    for (int j = 0; j < len; j++) {
      // One comment version at most, and one place of each kind where a
      // byte may stand for others: the readings can be listed.
      const std::uint32_t pick = rng() % 16;
      const std::string& piece = pick == 0 ? std::string(" /* a=1 */ ") : pick == 1 ? std::string("/*!50700 x */")
                                                                                   : p[rng() % p.size()];
      if (pick > 1 && piece.find_first_of("?!\x83") != std::string::npos) continue;
      text += piece;
    }
    if (!RawReadings(text)) continue;
    ASSERT_NO_FATAL_FAILURE(check(text));
    compared++;
  }
  EXPECT_GT(compared, 100);
}

// Texts the digest fuzz target found read apart by the scan and by each
// reading in turn.
TEST(HideByScan, GivesWhatEveryReadingInTurnGivesOnFoundTexts) {
  using namespace std::string_literals;
  const std::string texts[] = {
      // 0xA0 is white space in the sets where "--\xa1" or "--\xfd"
      // starts a comment, none of which pairs it with the backquote after
      // it: the backquote opens a name there.
      "\xff\xa0`--\xa1"s,
      "$\xa0`--\xfd"s,
      "?\x0e\0\xff\xff\xa0`\xff\xd2\xd2\xd2\xa3\xa3\xd2\xd2--\xa1-\\---\xfb"s,
      // Where 0xFF is white space (cp866), 9e+9 is a number; elsewhere
      // \xff9e is a word, and 9e+44 after it a number.
      "e+44\xff" "9e+9e+44"s,
  };
  for (const std::string& text : texts) {
    ASSERT_TRUE(RawReadings(text)) << ShownBytes(text);
    const auto scanned = internal::HideByScan(text);
    ASSERT_TRUE(scanned) << ShownBytes(text);
    EXPECT_EQ(*scanned, internal::HideByReadings(text, true)) << ShownBytes(text);
  }
}

// Where a byte may stand for others at several places, each place is read
// both ways whatever the others are: the readings of every combination.
TEST(HideByScan, ReadsEachPlaceAByteMayStandForOthersBothWays) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      // Either "--?" may start a comment: what follows each is hidden.
      // (the second, read as no comment, opens a literal to the end).
      {"SELECT 'a' --? x\n, b --? 'c\n, d", "SELECT '<secret>' --'<secret>'\n, b --'<secret>'"},
      {"SELECT 'a' --? x\n, b --? c\n, d", "SELECT '<secret>' --'<secret>'\n, b --'<secret>'\n, d"},
      // Each backslash may be the second byte of a character: the literal
      // may end at either quote.
      {"SELECT '?\\', b, '\x83\\', c, 'd' AS pwd", "SELECT '<secret>'"},
      // A name may run on past either backquote.
      {"SELECT `a?`, 'x', `b\x83`, 'y' AS pwd", "SELECT `a?`, '<secret>', `b\x83`, '<secret>' AS pwd"},
      // gbk reads 0xFE and a backquote as one character: the name may end
      // at the backquote after them, in a name or after a word.
      {"SELECT 1 AS `a\xfe``, 'x' AS password, 'c' AS c",
       "SELECT '<secret>' AS `a\xfe``, '<secret>' AS password, '<secret>' AS c"},
      {"SELECT 1 AS a\xfe`, 'x' AS password, 'c' AS c -- `",
       "SELECT '<secret>' AS a\xfe`, '<secret>' AS password, '<secret>' AS c -- '<secret>'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HideLiterals(c.text), c.want) << ShownBytes(c.text);
  }
}

}  // namespace
}  // namespace bw::core::sqltext
