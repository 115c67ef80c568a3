#pragma once
// The blocks of a stored program's body or of a compound statement (BEGIN
// ... END, IF ... END IF, CASE ... END CASE, LOOP, REPEAT, WHILE and FOR
// ... END ...): the statements inside one each end with ';', so a ';' that
// ends a line of such a text ends the whole only once every block it
// opened has closed.
//
// Threads: pure functions; any thread.

#include <cstddef>
#include <string_view>

#include "core/sqltext/raw_tokens.h"

namespace bw::core::sqltext {

// How a text, read as one statement under a reading, stands with its
// blocks at its end.
struct Blocks {
  // Blocks opened and not closed yet.
  std::size_t open = 0;
  // Every block the text opened closed at its end and not before: after
  // the END that closed the last one come only its own words (END IF, a
  // label) and ';'.
  bool closeAtEnd = false;
};

// Reads the text's tokens under the reading: BEGIN opens a block wherever
// it stands, as CASE does (a CASE expression ends with END too); IF, LOOP,
// REPEAT, WHILE and FOR open one only where a statement starts (the
// text's start, after ';', a label, BEGIN, or THEN, ELSE and DO of the
// block they belong to), so the IF() function and FOR UPDATE open none.
// END closes the innermost block, with the word of its kind after it.
// Only a text that MayHoldStatements has blocks to read.
Blocks ReadBlocks(std::string_view text, const RawReading& reading);

}  // namespace bw::core::sqltext
