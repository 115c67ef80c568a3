#pragma once
// The section parsers of the InnoDB status text. Each takes the lines
// between its section's header and the next header (trimmed, none empty)
// and stores what it reads.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bw-mysql-metrics/innodbstatus/innodb_status.h"
#include "bw-mysql-metrics/innodbstatus/statements_internal.h"

namespace bw::bw_mysql_metrics::innodbstatus {

// The titles of the sections that are parsed or that bound others.
inline constexpr std::string_view kForeignKeyTitle = "LATEST FOREIGN KEY ERROR";
inline constexpr std::string_view kDeadlockTitle = "LATEST DETECTED DEADLOCK";
inline constexpr std::string_view kTransactionsTitle = "TRANSACTIONS";
inline constexpr std::string_view kFileIoTitle = "FILE I/O";
inline constexpr std::string_view kLogTitle = "LOG";
inline constexpr std::string_view kBufferPoolTitle = "BUFFER POOL AND MEMORY";
inline constexpr std::string_view kRowOperationsTitle = "ROW OPERATIONS";

enum class Outcome {
  kOk,
  // The section does not have the expected form.
  kMalformed,
  // A line the parser needs is missing.
  kFault,
};

// "Pending reads %d" and "Pending writes: LRU %d, flush list %d, single page
// %d" (MariaDB: without the single-page count).
Outcome parseBufferPoolAndMemory(Lines lines, Metrics& m);
// The pending aio, ibuf, log, sync and fsync counts (MariaDB: only
// "Pending flushes (fsync): %d").
Outcome parseFileIo(Lines lines, Metrics& m);
// Log sequence number, last checkpoint and pending writes.
Outcome parseLog(Lines lines, Metrics& m);
// Queries inside InnoDB and in its queue, open read views.
Outcome parseRowOperations(Lines lines, Metrics& m);
// Transactions by state, their longest times, and lock waits. A
// transaction or lock-wait line where a statement may stand (after a thread
// line, within the server's bound) counts only when it reads whole as
// InnoDB's and InnoDB's next line follows it; otherwise it is the
// statement's text and is passed over. The first unknown state met under
// state adds a line to warnings, naming the line by its number.
Outcome parseTransactions(Lines lines, Metrics& m, ParserState& state, std::vector<std::string>& warnings);

// The deadlock section: a deadlock not seen before (and not on the first
// read) goes to out.deadlock, its statements (deadlockStatements) to
// out.digests; the victim is named by the last roll-back line outside them.
Outcome parseDeadlock(bool firstRead, Lines lines, ParserState& state, Parsed& out);
// The foreign-key error section: its text, message, statement and report
// flag into out, and whether the statement's end is unknown. The message is
// taken from InnoDB's own lines only: those before the thread line, and
// after the statement the line foreignKeyStatement finds; without a thread
// line, the first line.
void extractForeignKeyError(Lines lines, Parsed& out);

// A section: its title and its lines [begin, end), between its header and
// the next.
struct SectionSpan {
  std::string_view title;
  size_t begin = 0;
  size_t end = 0;
};
// The sections of a status text whose frame was checked (its first three
// and last three lines), in order, found so that a statement's lines cannot
// pass for headers. InnoDB writes its sections in a fixed order, and
// statements only in LATEST FOREIGN KEY ERROR, LATEST DETECTED DEADLOCK and
// TRANSACTIONS: the sections from FILE I/O on are found from the end (from
// the last FILE I/O header; without one, the known titles in their order
// back from the end), those before the first of the three from the start,
// and the three by where their statements end.
std::vector<SectionSpan> findSections(const std::vector<std::string_view>& lines);

// Cuts the text into lines as every parser sees them: split at "\n",
// trimmed of white space, empty lines dropped; a header's dash line that the
// server glued to the end of the line before it (MariaDB does after a
// foreign-key message) is put back on a line of its own.
std::vector<std::string_view> statusLines(std::string_view text);

}  // namespace bw::bw_mysql_metrics::innodbstatus
