#pragma once
// The section parsers of the InnoDB status text. Each takes the lines
// between its section's header and the next header (trimmed, none empty)
// and stores what it reads.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bw-mysql-metrics/innodbstatus/innodb_status.h"

namespace bw::bw_mysql_metrics::innodbstatus {

using Lines = std::span<const std::string_view>;

enum class Outcome {
  kOk,
  // The section does not have the expected form.
  kMalformed,
  // A line the parser needs is missing: the whole parse ends as if the text
  // had ended there.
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
// Transactions by state, their longest times, and lock waits.
// The first unknown state met under state adds a line to warnings.
Outcome parseTransactions(Lines lines, Metrics& m, ParserState& state, std::vector<std::string>& warnings);

// The deadlock section: a deadlock not seen before (and not on the first
// read) goes to out.deadlock, its statements to out.digests.
Outcome parseDeadlock(bool firstRead, Lines lines, ParserState& state, Parsed& out);
// The foreign-key error section: its text, message, statement and report
// flag into out, and whether the server cut the statement.
void extractForeignKeyError(Lines lines, Parsed& out);

// InnoDB writes a transaction's statement on the lines after its thread
// line ("MariaDB thread id ...") and keeps at most so many bytes of the
// two, dropping the rest without a mark. Whether the statement between the
// thread line and next (the first line after it), both lines of one status
// text as statusLines gives them, may have lost its end there: MariaDB
// keeps 3,071 bytes of the thread line, its line break and the statement;
// MySQL ("MySQL thread id") 1,023, and of a foreign-key error's statement
// 600. One that reaches the bound exactly is taken for cut too.
bool statementCut(std::string_view thread, std::string_view next, bool foreignKey);
inline constexpr size_t kMariaDBThreadTextBytes = 3071;
inline constexpr size_t kMySQLThreadTextBytes = 1023;
inline constexpr size_t kMySQLForeignKeyStatementBytes = 600;

// Cuts the text into lines as every parser sees them: split at "\n",
// trimmed of white space, empty lines dropped; a header's dash line that the
// server glued to the end of the line before it (MariaDB does after a
// foreign-key message) is put back on a line of its own.
std::vector<std::string_view> statusLines(std::string_view text);

}  // namespace bw::bw_mysql_metrics::innodbstatus
