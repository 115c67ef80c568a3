#pragma once
// Where InnoDB writes statements into its status text, and how far they may
// reach. InnoDB prints a transaction's statement raw, line breaks and all,
// on the lines after its thread line ("MariaDB thread id ...", "MySQL
// thread id ..."), in LATEST FOREIGN KEY ERROR, LATEST DETECTED DEADLOCK and
// the transaction list of TRANSACTIONS only; the statement may hold lines
// that look like InnoDB's own (headers, "---TRANSACTION ..." lines, "***"
// lines). What bounds it: the server keeps at most so many bytes of the
// thread line and the statement together, so a line that starts past that
// bound is InnoDB's again.
//
// Every function takes the lines of one status text as statusLines gives
// them (views into the one text, so their distances are the server's
// bytes). Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/sqltext/raw_tokens.h"

namespace bw::bw_mysql_metrics::innodbstatus {

using Lines = std::span<const std::string_view>;

inline constexpr std::string_view kMySQLThread = "MySQL thread id ";
inline constexpr std::string_view kMariaDBThread = "MariaDB thread id ";
// What InnoDB puts where it dropped the start of a long transaction list:
// the text after it may begin inside a statement.
inline constexpr std::string_view kTruncatedMark = "... truncated...";
inline constexpr std::string_view kForeignKeyFails = "Foreign key constraint fails for ";
inline constexpr std::string_view kRollBack = "*** WE ROLL BACK TRANSACTION (";

inline constexpr size_t kMariaDBThreadTextBytes = 3071;
inline constexpr size_t kMySQLThreadTextBytes = 1023;
inline constexpr size_t kMySQLForeignKeyStatementBytes = 600;

// MariaDB names itself in the thread line.
bool isThreadLine(std::string_view line);

// How many bytes, from the start of the thread line, the server keeps of
// the thread line, its line break and the statement: MariaDB 3,071; MySQL
// 1,023, and of a foreign-key error's statement 600. After the truncation
// mark, MariaDB's.
size_t statementBound(std::string_view thread, bool foreignKey);

// InnoDB keeps at most statementBound bytes of the thread line and the
// statement after it, dropping the rest without a mark. Whether the
// statement between thread and next (the first line after it) may have
// lost its end there: one that reaches the bound exactly is taken for cut
// too.
bool statementCut(std::string_view thread, std::string_view next, bool foreignKey);

// Whether line may hold bytes of the statement after thread (it starts
// after the thread line and before the bound).
bool mayBeStatementOf(std::string_view thread, std::string_view line, bool foreignKey);
// Whether line is the statement's own: it may hold its bytes, and the
// statement, read from the thread line up to where line starts, ends inside
// a literal, a quoted name or a comment under the server's default settings
// (core::sqltext::EndsInside). A statement InnoDB shows is one the server
// runs, which cannot end there; a line of InnoDB's (a header, a
// transaction, a "***" line, a thread line, the foreign-key message) can
// stand in statement text only so. A statement that ends inside only in
// another reading (without backslash escapes, ANSI_QUOTES) is left to the
// other rules.
bool runsOn(std::string_view thread, std::string_view line, bool foreignKey);
// Whether line may be the first line after that statement (it starts no
// later than the byte after the bound's line break).
bool mayFollowStatementOf(std::string_view thread, std::string_view line, bool foreignKey);

// The section a statement stands in, for what InnoDB writes right after it.
enum class StatementSection {
  kForeignKey,       // the message, "Foreign key constraint fails for ..."
  kDeadlock,         // a "***" line
  kTransactionList,  // a read view, a lock wait, a lock, the next transaction, the list's end
};
// Whether InnoDB writes line right after a statement of the section.
bool followsStatement(StatementSection section, std::string_view line);

// Where the statement after thread may end in a reading other than the
// server's defaults, where the defaults end it right before line l (a line
// within its bytes, the statement read up to it closed under the defaults).
// A session without backslash escapes or under ANSI_QUOTES may leave a
// literal, quoted name or comment open where the defaults read the
// statement closed ('C:\', "x\"): l and the lines after it may be that
// token's text, written to look like InnoDB's, and what they say (a
// deadlock's transactions and their statements, a foreign-key message,
// transactions of the list) is then the statement's words. An ordinary
// statement ('O\'Brien', read without backslash escapes) leaves the same
// open token, so the lines are taken for the statement's only where both
// hold:
// - a reading that reads the statement up to l open reads it whole up to a
//   line InnoDB writes right after a statement of the section
//   (followsStatement), the first line after l that it reads outside the
//   statement and that looks like InnoDB's, before the server's bound; or
//   it reads the statement open up to the bound, the server cut it there,
//   and the line after the cut is such a line;
// - the lines from l up to that one, as the defaults read them, are not
//   what InnoDB writes after a statement: a line not of InnoDB's kind
//   outside the statements they hold, a thread line that InnoDB's own
//   transaction lines do not lead to, a deadlock's transaction out of
//   InnoDB's order (nextOpener: the number of the one after the
//   statement's) or its roll-back line before that end, or a second
//   foreign-key message (InnoDB writes one, and the other reading's end is
//   one).
// The line that other reading ends the statement at (the last, over such
// readings; lines.size() for the list's end): the lines from l up to it are
// the statement's. Nullopt where the defaults' end stands. What remains: a
// literal that holds InnoDB's lines exactly as it writes them after a
// statement, in its order, is read as the defaults read it.
std::optional<size_t> forgedUpTo(Lines lines, std::string_view thread, size_t l, StatementSection section,
                                 uint64_t nextOpener = 0);

// The other way round: whether some reading other than the server's
// defaults reads the statement after thread closed right before line l
// (one InnoDB writes after a statement of the section), where the defaults
// read it open (runsOn). A session without backslash escapes or under
// ANSI_QUOTES runs statements that the defaults read open at their end
// ('C:\', "a\" then a quote), and InnoDB's lines after such a statement
// then read as its text; a statement of the defaults' reads so only where
// it holds InnoDB's lines in a literal, and a reading of backslash escapes
// ('O\'Brien) then may close it before them.
bool closedOnlyInAnotherReading(Lines lines, std::string_view thread, size_t l, StatementSection section);
// Whether the defaults, which read the statement after thread open at line
// l, may end it later as InnoDB ends a statement: right before a line it
// writes after a statement of the section, within the bytes the server
// keeps, at the transaction list's end, or where the server cut it at its
// bound (the line after the cut being such a line). Where they cannot, the
// statement did not run under them, and l is InnoDB's.
bool defaultsMayEndAfter(Lines lines, std::string_view thread, size_t l, StatementSection section);

// The windows of the statements met so far, walking the lines in order:
// every thread line (InnoDB's, or one a statement holds that is not its
// own by runsOn: either may be followed by statement text) and the
// truncation mark opens one.
class StatementWindows {
 public:
  // Whether line starts inside a window opened before it.
  bool Covers(std::string_view line) const;
  // Whether line, one that looks like InnoDB's, is the statement's own
  // (runsOn, after the last window's thread line). The first such line
  // that is not ends the statement: none after it is.
  bool Inside(std::string_view line);
  // Where the lines from k on, the first that ends the last window's
  // statement under the defaults (followsStatement, not runsOn), may be its
  // text in another reading (forgedUpTo): the line after them, which ends
  // the statement. Looked at once per window. At the first line InnoDB
  // writes after a statement that the defaults read inside the statement
  // and another reading does not (closedOnlyInAnotherReading), the
  // statement ends there where the defaults cannot end it later
  // (defaultsMayEndAfter); otherwise it runs on as the defaults read it.
  std::optional<size_t> ForgedUpTo(Lines lines, size_t k);
  // Takes line as the next one: a window opens after a thread line that
  // is not Inside, or the truncation mark.
  void See(std::string_view line);

 private:
  const char* end_ = nullptr;
  std::string_view thread_;  // of the last window; empty after the mark
  bool ended_ = true;        // its statement ended before a line of InnoDB's
  bool looked_ = true;       // ForgedUpTo looked at its end
  bool lookedOther_ = true;  // and at where only another reading may end it
  std::optional<std::vector<core::sqltext::RawReading>> readings_;  // of its bytes
};

// Who a thread line belongs to, by the transaction line InnoDB writes a
// few lines above it.
enum class ThreadKind {
  kForeignKey,       // "... Transaction:" then "TRANSACTION ..."
  kDeadlock,         // "*** (N) TRANSACTION:" then "TRANSACTION ..."
  kTransactionList,  // "---TRANSACTION ..."
  kUnknown,
};
ThreadKind threadKind(Lines lines, size_t thread);

// The lines that may hold the statements of the transaction list (after a
// "---TRANSACTION" block's thread line or the truncation mark): true at
// each such index. Thread lines where within marks true (another
// statement's text) open none.
std::vector<bool> transactionListStatements(Lines lines, const std::vector<bool>& within = {});

// The deadlock section's "***" lines as InnoDB writes them, whole.
// "*** (N) TRANSACTION:" with N > 0 (into n when given).
bool isTrxOpener(std::string_view line, uint64_t* n = nullptr);
// "*** WE ROLL BACK TRANSACTION (N)".
bool isRollBack(std::string_view line);
// Any of InnoDB's "***" lines: an opener, the roll-back line, and the lines
// that head the lock lists ("*** (N) HOLDS THE LOCK(S):", "*** WAITING FOR
// THIS LOCK TO BE GRANTED:", "*** CONFLICTING WITH:" ...).
bool isDeadlockMark(std::string_view line);

// A statement of the deadlock section: the lines [begin, end) after the
// thread line (begin - 1) of transaction trx.
struct DeadlockStatement {
  uint64_t trx = 0;
  size_t begin = 0;
  size_t end = 0;
  // The reader is unsure of it: its end is not known (the server cut it,
  // no "***" line followed it after which every line reads as InnoDB's, or
  // it may run on to reach), or the defaults read it open at its end (it
  // ran under another reading). Its words, in whatever reading, may hold a
  // secret.
  bool unsure = false;
  // Lines follow it: it did not run to the end of the lines.
  bool ended = false;
  // The lines [end, reach) may be its text in another reading (forgedUpTo),
  // or in the defaults' where another reading ends it at end: none of them
  // is InnoDB's, and its words are taken up to end only, the statement
  // then unsure.
  size_t reach = 0;
};
// The statements of a deadlock section (or of the lines from its header
// on). Transactions are taken in InnoDB's order ("*** (1) TRANSACTION:",
// then 2 ...), the first thread line after each opener as its own. A
// statement ends at the first of InnoDB's "***" lines after which, up to
// the server's bound or the next thread line that InnoDB's own lines lead
// to, every line reads as InnoDB's (lock lines, rows, "***" lines, the next
// transaction's lines, the start of TRANSACTIONS); failing that, unsure, at
// the first "***" line, or at the bound. Lines before the first "***" line
// that is not the statement's own by runsOn are the statement's, whatever
// they look like (an opener, a transaction line, a thread line).
// A statement that another reading (without backslash escapes, ANSI_QUOTES)
// reads closed at an earlier "***" line than the defaults do ("a\" then a
// quote, in an ANSI_QUOTES session) has its words taken up to that line,
// unsure; its lines run on as the defaults read them where the deadlock
// reads whole so (its roll-back line names a transaction with a statement,
// beside another), as every deadlock of a session of the defaults does, and
// end there otherwise.
std::vector<DeadlockStatement> deadlockStatements(Lines lines);

// The foreign-key error's statement: the thread line (the first, after
// InnoDB's own transaction lines) and InnoDB's message after the
// statement: the first line that begins "Foreign key constraint fails for "
// and is not the statement's own by runsOn, failing that the last such line
// that may follow the statement, before any later section's thread line
// (one that is not the statement's own).
struct ForeignKeyStatement {
  std::optional<size_t> thread;
  std::optional<size_t> message;
  // Where message may lie inside the statement in another reading
  // (forgedUpTo): the later message at which that reading ends it, InnoDB's
  // own.
  std::optional<size_t> otherMessage;
};
// stop: the first line that cannot belong to the section (a header InnoDB
// wrote before any statement); the thread line is looked for before it.
ForeignKeyStatement foreignKeyStatement(Lines lines, size_t stop);

// The line's number as the server wrote the lines, counting lines[0] as 1.
size_t lineNumber(Lines lines, size_t k);

}  // namespace bw::bw_mysql_metrics::innodbstatus
