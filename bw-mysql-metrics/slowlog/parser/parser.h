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
// fatal. A log line names what it refused by its label and length, never
// by its bytes: the line may be a statement's, read from inside a literal.
//
// The server writes a statement as it ran, line breaks and all, then ';'
// and a line break, and right before it its SET line ("SET timestamp=N;");
// MariaDB prints names, plans and warnings raw in the header. So a line
// that looks like the log's own is read as such only where the server
// could have written it:
//  - a "# Time: ", "# User@Host:" or banner line ends a statement only
//    after a line ending with ';' (or one a reader cut);
//  - the line after the SET line is the statement's first, whatever it is;
//  - where the statement had a SET line, the entry such a header starts
//    must show the server's shape up to its statement (the header lines,
//    then its SET line): until it does, the statement is held, and if it
//    does not, every line since the header goes on the statement;
//  - where the statement so far ends inside a literal, a quoted name or a
//    comment under the server's default settings, or its end was never
//    seen (a line cut, the bound on a text), the statement most likely goes
//    on (a statement that ran under the defaults cannot end there): both
//    texts, the one ended and the one started, are emitted hidden as texts
//    that may carry a secret (textCut), their digests kept, and a header
//    whose time goes back, or whose SET line's time is not its own, is the
//    statement's (elsewhere the server's own entries go back in time too:
//    sessions that set their timestamp, replication, replays);
//  - where it ends inside one only in another reading of the settings
//    (core::sqltext::MayEndInside: 'O\'Brien' without backslash escapes),
//    or inside a block of a stored program's body (core::sqltext::ReadBlocks),
//    only the text the header starts can tell, once it is whole: the
//    server writes a statement whole, so that text lies inside the
//    statement only where the reading, read on through the header lines,
//    closes every literal, name, comment and block at the text's own final
//    ';'. A body so reaching its END takes the header and the text as its
//    own; in another reading the reader cannot tell, and both texts are
//    hidden, but for what every reading reads alike of the statement's
//    start; otherwise each is what the defaults read. A header in a body
//    whose time goes back is the body's too;
//  - the text such a header starts may begin inside the token the
//    statement left open (a literal holding a whole entry): under the
//    server's default reading, what of it lies before the token closes
//    goes as one literal (a text wholly inside hands the token on); under
//    another reading only where the text, read on inside the token,
//    closes it and reads whole after it, yet does not read whole alone
//    under the defaults, and then the statement before it loses its end
//    from where the token opened;
//  - in a MariaDB header, lines that go on a name, a plan or a warning are
//    skipped, header-like lines among them, and the entry is hidden so.
//
// Beyond MySQL's own layout it takes:
//  - "# " header lines between the user line and the statement (MariaDB's
//    "# Thread_id: 3  Schema: d1  QC_hit: No", its "# Rows_affected:",
//    "# Pages_accessed:", "# Full_scan:" ..., Percona's "# Schema:" and
//    "# Thread_id: 3  Schema: d1  Last_errno: 0  Killed: 0", MySQL 5.1's
//    "# Thread_id: 3  Schema: d1"): they are skipped, their "Schema:" gives
//    the database and their "Thread_id:"/"Id:" the connection when the user
//    line named none;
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
#include "bw-mysql-metrics/slowlog/parser/open_token.h"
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
// A statement so cut, one with a line the reader cut
// (text/linecut/line_cut.h), or one whose last line before a break in the
// log lacks its ';', is emitted with its literals, numbers and comment
// bodies hidden (core::sqltext::HideLiterals), digested as one that may
// carry a secret (core::digest::mysql::DigestOfCut) and marked textCut:
// the part left out may hold the word that makes it a secret's. The entry
// after it, and the first after a break, may start inside it: they are
// hidden likewise (their digests kept).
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
  // A token a text may begin inside, which the statement before it left
  // open (the entry is then one of the log's only as far as the reader can
  // tell): under the server's default reading whatever the text holds
  // (sure), under another only where the text reads as the rest of such a
  // token.
  struct carry {
    std::vector<internal::OpenToken> tokens;
    bool sure = false;
    // Under another reading: the text before it, whose tokens open at its
    // end are read only where the text reads open alone.
    std::string from;
    bool withDefaults = false;  // the defaults' reading among them
    // Keeps the storage, which the next entry's carry may reuse.
    void clear() {
      tokens.clear();
      sure = withDefaults = false;
      from.clear();
    }
  };
  // One entry as read so far.
  struct entry {
    std::shared_ptr<QueryEvent> ev;
    // Its own database ("use" line or Schema field), if it named one.
    std::optional<std::string> database;
    bool textCut = false;  // later lines of the statement are left out
    bool lineCut = false;  // a line of it may have lost its end
    // The header line MariaDB prints a name, a plan or warnings in, raw
    // (line breaks and all), whose text may go on on the next line: a
    // "# Thread_id:" line whose Schema runs on, "# explain:" lines, the
    // "# Warnings" part (which runs to the SET line).
    enum class Open : uint8_t { kNone, kThread, kExplain, kWarnings };
    Open open = Open::kNone;
    // The database a "# Thread_id:" line names when it ends at the name.
    std::optional<std::string> threadSchema;
    bool headerText = false;  // the header held such text over several lines
    bool useOpen = false;     // inside a "use `...`;" line whose name holds a line break
    bool setSeen = false;     // the server's SET line: the statement starts on the next line
    bool begun = false;       // the statement's first line was read
    bool endsLine = false;    // the statement's last line ends with ';' (or lost its end)
    // Its end, or its start, is where the reader cannot tell a statement
    // that goes on from the next entry.
    bool endUnsure = false;
    bool startUnsure = false;
    // Of such an end: the statement most likely goes on (runsOn).
    bool runsOn = false;
    // Its end, before a header, is one only the text after that header can
    // tell (tellEnd): the statement ends inside a literal, a quoted name or
    // a comment only in a reading other than the server's defaults, or
    // inside a block of a stored program's body (blockOpen).
    bool pair = false;
    bool blockOpen = false;
    // Of an end that text left unsure: how much of the text's start every
    // reading reads alike, which stays as it is, unless the statement read
    // on through that text may carry a secret (secretNearby).
    std::optional<size_t> keep;
    bool secretNearby = false;
    // The token the text may begin inside.
    carry carried;
    // How much of the text's start is that token's: 0 none, npos all.
    std::optional<size_t> inside;
    // Of the carried tokens, the one the text was taken to begin inside.
    int taken = -1;
  };
  State timeState(std::string_view line);
  State userState(std::string_view line);
  State metaState(std::string_view line);
  State queryState(std::string_view line);
  State headerLine(std::string_view line);
  State statementStart(std::string_view line);
  State boundary(std::string_view line);
  void statementLine(std::string_view line);
  void startHold(std::string_view line);
  void confirm(std::string_view header = {});
  State reject();
  void classifyEnd(entry& e);
  bool runsOn(entry& e);
  size_t startInside(entry& e);
  void carryAfter(entry& e, std::string_view header);
  void takeCarry(entry& e) const;
  void headerFields(std::string_view line);
  bool headerGoesOn(std::string_view line);
  void endThreadLine(std::string_view line);
  void setDatabase(std::string database);
  void applyDatabase(const entry& e);
  void adminCommand(std::string_view line);
  void cutText();
  void emit(entry& e);
  void defer(entry& e, std::string_view header, std::optional<TimePoint> time);
  void resolveDeferred(entry& next);
  bool tellEnd(entry& e, std::string_view header, entry& next);
  template <typename... A>
  void logf(LogLevel level, std::string_view format, const A&... a);

  Emit emit_;
  Logger& log_;
  State state_ = State::kTime;
  entry cur_;
  // The time of the last "# Time: " line, inherited by entries that start
  // with their user line; forgotten at an empty line, kept across the
  // server's start-up banner.
  std::optional<TimePoint> lastTime_;
  // Holding: the entry whose statement ended with a ';' line before a
  // header (pending_) waits until the entry that header starts shows the
  // server's shape up to its statement (cur_); else the lines held since
  // the header (held_) are the statement's own. heldTime_: lastTime_ at the
  // header; bannerHeld_: the header was the start-up banner.
  bool holding_ = false;
  bool bannerHeld_ = false;
  entry pending_;
  std::string held_;
  std::optional<TimePoint> heldTime_;
  bool rejected_ = false;  // the line just read went back to the pending statement
  // The next entry starts where the reader could not tell it from the one
  // before (after an unsure end, a break in the log).
  bool startUnsure_ = false;
  // Of such a start in a log without SET lines: the token it may begin in.
  carry nextCarried_;
  // An entry whose end only the text after it can tell (pair), or after
  // which that text may begin inside a token of another reading, waits for
  // that text (whose event deferredFor_ is; deferredWaits_: the next entry
  // to start). deferredHeader_: the lines between the two, as the server
  // wrote them (collected while collecting_; lost where they grew past the
  // bound on a text).
  entry deferred_;
  const QueryEvent* deferredFor_ = nullptr;
  bool deferredWaits_ = false;
  std::string deferredHeader_;
  bool collecting_ = false;
  bool deferredHeaderLost_ = false;
  // lastTime_ before the header after the deferred entry.
  std::optional<TimePoint> deferredTime_;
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
