#pragma once
// The slow-log parser: MySQL's classic text slow log (and MariaDB's and
// Percona's richer headers) in, one QueryEvent per statement out.
//
// An entry is a "# Time: " line, a "# User@Host:" line, optional further
// "# " header lines, a "# Query_time:" line, more optional header lines,
// optional "SET timestamp=...;" and "use db;" lines, then the statement
// text over one or more lines. The parser is a four-state machine (time,
// user, meta, query); a line a later state refuses is read again as a
// possible "# Time: " line, and bad input is logged and skipped, never
// fatal. A log line quotes what it refused with every literal hidden
// (core::sqltext::HideLiterals), whatever words the line holds.
//
// Beyond MySQL's own layout it takes:
//  - "# " header lines between the user line and the statement (MariaDB's
//    "# Thread_id: 3  Schema: d1  QC_hit: No", its "# Rows_affected:",
//    "# Pages_accessed:", "# Full_scan:" ..., Percona's "# Schema:"): they
//    are skipped, their "Schema:" gives the database and their
//    "Thread_id:"/"Id:" the connection when the user line named none;
//  - a "# User@Host:" line starts a new entry with the time of the last
//    "# Time: " (MariaDB writes "# Time: " only when the second changes);
//  - further fields after the Rows_examined number (MySQL 8's
//    log_slow_extra);
//  - the server's start-up header ("..., Version: ... started with:"),
//    which ends the entry held;
//  - an optional fraction in the two-digit-year time form.
//
// An empty line marks a discontinuity of the input (a new start, a skipped
// stretch): the entry held is emitted and the next entry must begin with a
// "# Time: " line.
//
// Threads: a Parser belongs to one task.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bw-mysql-metrics/slowlog/parser/event.h"
#include "chan/queue.h"
#include "chan/signal.h"
#include "text/line_block.h"

namespace bw::proto::utils::stringlru {
class Lru;
}

namespace bw::bw_mysql_metrics::slowlog::parser {

// The log lines, each one as logged.
inline constexpr char kCannotParseTime[] = "cannot parse time: %q";
inline constexpr char kCannotParseUserLine[] = "cannot parse user line: %q";
inline constexpr char kCannotParseMetaLine[] = "cannot parse meta line: %q";
inline constexpr char kCannotParseQueryTime[] = "cannot parse Query_time: %q";
inline constexpr char kInvalidQueryTime[] = "invalid Query_time %q %v > %v : %q";
inline constexpr char kCannotParseLockTime[] = "cannot parse Lock_time: %q";
inline constexpr char kCannotParseRowsSent[] = "cannot parse Rows_sent: %q";
inline constexpr char kCannotParseRowsExamined[] = "cannot parse Rows_examined: %q";
inline constexpr char kAdminCommand[] = "ADMIN CMD %q: %q";
inline constexpr char kTextCut[] = "slow-log statement longer than %d bytes; the rest is left out of its text";

// The two header patterns (leftmost-first submatches).
inline constexpr char kUserHostPattern[] =
    R"(^# User@Host:\s+(?P<usr1>[^\[]*)\[(?P<usr2>.*)\]\s+@\s+(?P<host>.+?)(\s*\[(?P<addr>[^\s]*)\])(\s*Id:\s*(?P<id>.+))?$)";
inline constexpr char kQueryTimePattern[] =
    R"(^# Query_time:\s+(?P<queryTime>[^\s]+)\s+Lock_time:\s+(?P<lockTime>[^\s]+)\s+Rows_sent:\s+(?P<rowsSent>[^\s]+)\s+Rows_examined:\s+(?P<rowsExamined>.+)$)";

// Connections whose database the parser remembers, and administrator
// commands it names once each.
inline constexpr int64_t kConnectionSlots = 32000;
inline constexpr size_t kMaxAdminCommandsNamed = 256;
// A statement's text keeps at most this much; later lines are left out.
// A statement so cut, or one with a line the reader cut
// (text/linecut/line_cut.h), is emitted with its literals, numbers and
// comment bodies hidden (core::sqltext::HideLiterals), digested as one that
// may carry a secret (core::digest::mysql::DigestOfCut) and marked
// textCut: the part left out may hold the word that makes it a secret's.
inline constexpr size_t kMaxTextBytes = 1 << 20;

// Where the parser's log lines go. The agent's is the process log
// (ProcessLog); the parser itself does not depend on it.
enum class LogLevel { kDebug, kInfo, kWarn };
class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Write(LogLevel level, const std::string& text) = 0;
};
// The process log; lives for the whole process.
Logger& ProcessLog();

class Parser {
 public:
  // Receives every emitted event; called on the caller's thread from Line
  // and Flush.
  using Emit = std::function<void(std::shared_ptr<QueryEvent>)>;

  // logger must outlive the parser. connectionSlots: how many connections'
  // databases are remembered (at least 1).
  explicit Parser(Emit emit, Logger& logger = ProcessLog(), int64_t connectionSlots = kConnectionSlots);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // One line without its line terminator; an empty line is a discontinuity.
  void Line(std::string_view line);
  // The end of the input: emits the statement held, if any.
  void Flush();

 private:
  enum class State { kTime, kUser, kMeta, kQuery };
  State timeState(std::string_view line);
  State userState(std::string_view line);
  State metaState(std::string_view line);
  State queryState(std::string_view line);
  void headerFields(std::string_view line);
  void setDatabase(std::string database);
  void adminCommand(std::string_view line);
  void cutText();
  void noteLineCut(std::string_view line);
  void emit();
  template <typename... A>
  void logf(LogLevel level, std::string_view format, const A&... a);

  Emit emit_;
  Logger& log_;
  State state_ = State::kTime;
  std::shared_ptr<QueryEvent> cur_;
  // The time of the last "# Time: " line, inherited by entries that start
  // with their user line; forgotten at an empty line, kept across the
  // server's start-up banner.
  std::optional<TimePoint> lastTime_;
  // The entry's own database ("use" line or Schema field), if it named one.
  std::optional<std::string> entryDatabase_;
  bool textCut_ = false;  // later lines of the statement are left out
  bool lineCut_ = false;  // a line of it may have lost its end
  bool textCutLogged_ = false;
  std::unordered_map<std::string, std::string> connDatabases_;
  std::unique_ptr<proto::utils::stringlru::Lru> connLRU_;
  std::unordered_set<std::string> adminCommandsSeen_;
};

// The log's lines cross to the parser in blocks (text/line_block.h), the
// events out of it in batches: one hand-over per block, not per line. The
// line queue holds at most kLineQueueBlocks blocks of at most
// text::kLineBlockBytes each (a line is at most 64 KiB and its '\n'), so
// about 1 MiB in all, whatever the lines' lengths.
using LineQueue = chan::Queue<text::LineBlock>;
inline constexpr size_t kLineQueueBlocks = 16;
// The events of one line block, in the log's order.
using EventBatch = std::vector<std::shared_ptr<const QueryEvent>>;
using EventQueue = chan::Queue<EventBatch>;
inline constexpr size_t kEventQueueBatches = 4;

// The parser task's body: parses every block until lines is closed and
// drained, handing the events of each block on as one batch (a blocking
// send; closing out ends that wait). When stop fires it parses only the
// blocks already queued. At its end it emits the statement held, closes
// lines (a reader still sending gives up) and closes out.
void Run(LineQueue& lines, EventQueue& out, const chan::Signal& stop);

}  // namespace bw::bw_mysql_metrics::slowlog::parser
