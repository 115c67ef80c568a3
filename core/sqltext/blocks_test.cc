#include "core/sqltext/blocks.h"

#include <string>

#include <gtest/gtest.h>

#include "core/sqltext/raw_tokens.h"

namespace bw::core::sqltext {
namespace {

TEST(ReadBlocks, OpenAndClosedBodies) {
  struct Case {
    const char* text;
    size_t open;
    bool closeAtEnd;
  } cases[] = {
      {"CREATE PROCEDURE p() BEGIN\n  UPDATE t SET a = 1;", 1, false},
      {"CREATE PROCEDURE p() BEGIN\n  UPDATE t SET a = 1;\nEND", 0, true},
      {"CREATE PROCEDURE p() lbl: BEGIN SELECT 1; END lbl;", 0, true},
      {"CREATE DEFINER=`a`@`%` PROCEDURE p()\nBEGIN\n  IF x > 1 THEN\n    SELECT IF(a, 1, 2);", 2, false},
      {"CREATE PROCEDURE p()\nBEGIN\n  IF x > 1 THEN\n    SELECT IF(a, 1, 2);\n  ELSEIF x < 0 THEN SELECT 3;\n"
       "  END IF;\nEND",
       0, true},
      // A CASE expression ends with END as the statement does with END CASE.
      {"CREATE PROCEDURE p() BEGIN SELECT CASE WHEN a THEN 1 ELSE 2 END AS c FROM t;", 1, false},
      {"CREATE PROCEDURE p() BEGIN CASE x WHEN 1 THEN SELECT 1; ELSE BEGIN END; END CASE; END", 0, true},
      {"CREATE PROCEDURE p() BEGIN l1: LOOP LEAVE l1; END LOOP l1; REPEAT SET x = x + 1; UNTIL x > 3 END REPEAT;",
       1, false},
      {"CREATE PROCEDURE p() BEGIN WHILE x < 3 DO SET x = x + 1; END WHILE; FOR i IN 1..3 DO SELECT i; END FOR; END",
       0, true},
      {"CREATE PROCEDURE p() BEGIN DECLARE c CURSOR FOR SELECT a FROM t FOR UPDATE;", 1, false},
      {"CREATE PROCEDURE p() BEGIN DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN ROLLBACK; END;", 1, false},
      {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN SET NEW.a = 1;", 1, false},
      {"CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN IF 1 THEN DELETE FROM t; END IF; END", 0, true},
      {"BEGIN NOT ATOMIC IF @a THEN SELECT 1;", 2, false},
      {"IF @a THEN SELECT 1; END IF", 0, true},
      // Oracle mode's loops end with END LOOP after a FOR or WHILE.
      {"CREATE PROCEDURE p AS BEGIN FOR i IN 1..3 LOOP NULL; END LOOP; END", 0, true},
      // Words inside literals, names and comments are no blocks.
      {"CREATE PROCEDURE p() BEGIN SELECT 'END;' /* END */, `end`;", 1, false},
      // Every block closed before the text's end: a statement after it.
      {"CREATE PROCEDURE p() BEGIN SELECT 1; END;\nSELECT 2", 0, false},
      {"CREATE PROCEDURE p() SELECT 1", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Blocks b = ReadBlocks(c.text, RawReading{});
    EXPECT_EQ(b.open, c.open);
    EXPECT_EQ(b.closeAtEnd, c.closeAtEnd);
  }
}

TEST(ReadBlocks, ReadUnderTheReading) {
  // Without backslash escapes the quote after the backslash ends the
  // literal, and the END after it is a word.
  const std::string text = "CREATE PROCEDURE p() BEGIN SELECT 'a\\' END; x';";
  EXPECT_EQ(ReadBlocks(text, RawReading{}).open, 1u);
  EXPECT_EQ(ReadBlocks(text, RawReading{.backslashEscapes = false}).open, 0u);
}

TEST(ReadAlikeUpTo, WhereTheFirstReadingParts) {
  struct Case {
    std::string text;
    size_t alike;
  } cases[] = {
      {"SELECT 1", 8},
      // The escaped quote: without backslash escapes the literal ends there.
      {"/* app=web */ SELECT * FROM t WHERE name = 'O\\'Brien' AND city = 'x'", 43},
      {"SELECT \"a\\\"b\" FROM t", 7},
      // Under ANSI_QUOTES a double-quoted text is a name; the tokens agree
      // where no backslash stands in it.
      {"SELECT \"ab\", 'c\\'d'", 13},
      {"SELECT 1 -- x\n, 2", 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadAlikeUpTo(c.text), c.alike);
  }
}

}  // namespace
}  // namespace bw::core::sqltext
