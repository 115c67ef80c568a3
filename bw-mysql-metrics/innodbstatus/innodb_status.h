#pragma once
// The text of SHOW ENGINE INNODB STATUS, read into what the InnoDB status
// collector reports: gauges under short keys (sent as "mysql.innodb." + key),
// the latest foreign-key error, and a new deadlock.
//
// The text is cut into titled sections; BUFFER POOL AND MEMORY, FILE I/O,
// LOG, ROW OPERATIONS, TRANSACTIONS and LATEST DETECTED DEADLOCK each have a
// parser, and the first LATEST FOREIGN KEY ERROR section is taken apart by
// the splitter itself. MySQL 5.7 and 8.0 and MariaDB 10.x texts are read.
//
// InnoDB writes statements into three of its sections raw, line breaks and
// all; no line of a statement is read as InnoDB's (a header, a transaction
// line, a "***" line, the foreign-key message), nor quoted in a warning. A
// section that does not read fails alone.
//
// Everything here is pure: what is worth a log line comes back as text for
// the caller to write. One ParserState belongs to one collector and is used
// by one task at a time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace bw::bw_mysql_metrics::innodbstatus {

// The status text does not have the form of SHOW ENGINE INNODB STATUS.
inline constexpr errors::Sentinel kErrInnodbStatusUnparsable{"could not parse SHOW ENGINE INNODB STATUS"};
// The text is longer than kMaxStatusBytes; nothing of it is read.
inline constexpr errors::Sentinel kErrInnodbStatusTooLong{"SHOW ENGINE INNODB STATUS text too long"};
// Servers cut their status text at about 1 MB; anything much longer is not
// one.
inline constexpr size_t kMaxStatusBytes = 8 << 20;

// Metric key (one of the constants of keys.h) → value.
using Metrics = std::map<std::string_view, double>;

// A statement met in the status: its query identifier and normalised text,
// for the digest queue.
struct QueryDigest {
  uint64_t id = 0;
  std::string digest;
  friend bool operator==(const QueryDigest&, const QueryDigest&) = default;
};

// A new deadlock: the query identifier of the transaction rolled back and
// of one other transaction in it.
struct Deadlock {
  uint64_t victim = 0;
  uint64_t other = 0;
  friend bool operator==(const Deadlock&, const Deadlock&) = default;
};

// What outlives one parse: kept by the collector for the life of the
// process, so that a restarted task does not report the same deadlock
// again and section failures are described in full only once.
struct ParserState {
  // Identity of the last deadlock section seen; 0 before any.
  uint64_t lastDeadlockID = 0;
  // Failures of these sections have not been logged with their text yet.
  bool warnBufferPool = true;
  bool warnFileIo = true;
  bool warnLog = true;
  bool warnRowOperations = true;
  // An unknown transaction state has not been logged yet.
  bool warnUnknownTrxState = true;
};

struct Parsed {
  // The lines of the first LATEST FOREIGN KEY ERROR section joined with
  // "\n"; empty when there is none.
  std::string fkError;
  // The error's message cut out of one of its lines; may be empty.
  std::string fkShort;
  // The lines of the statement that caused it, joined with "\n"; may be empty.
  std::string fkQuery;
  // The reader is unsure of the statement: its end is not known (the server
  // left it out, statementCut, or no message of InnoDB's followed it: what
  // it held, a secret word among it, was never seen), or only a reading
  // other than the server's defaults ends it at the message (the session
  // ran without backslash escapes or under ANSI_QUOTES), or the message may
  // lie inside it (fkQueryUnsureAt). Its literals, in whatever reading, may
  // hold a secret.
  bool fkQueryUnsure = false;
  // Where in fkQuery the lines begin that the server's default reading takes
  // for InnoDB's and another reading (without backslash escapes,
  // ANSI_QUOTES) for the statement's literal, quoted name or comment: only
  // the text before it is the statement's words (digested as unsure), all
  // of it is shown as statement text. npos: all of fkQuery is its words.
  size_t fkQueryUnsureAt = std::string::npos;
  // Whether an error without a statement is worth an event.
  bool fkReport = false;
  // Every value the section parsers stored; absent when the text is not a
  // status text at all. A section that failed stored none.
  std::optional<Metrics> metrics;
  // A deadlock not seen before (never on the first read).
  std::optional<Deadlock> deadlock;
  // The deadlock's statements, to queue as digests.
  std::vector<QueryDigest> digests;
  // Lines for the log at WARN: sections that do not read (with their text
  // the first time, as the secret rule leaves it), an unknown transaction
  // state (once, by its line's number). None quotes a statement.
  std::vector<std::string> warnings;
  // None, kErrInnodbStatusUnparsable (the opening lines are not a status
  // text's), kErrInnodbStatusTooLong or errors::kEOF (the text ends before
  // its closing lines). A section that does not read fails no read.
  Status error;
};

// Reads one status text. firstRead: this is the collector's first read, so a
// deadlock in it predates the collector and is only remembered.
Parsed parseShowEngineInnodbStatus(bool firstRead, std::string_view text, ParserState& state);

}  // namespace bw::bw_mysql_metrics::innodbstatus
