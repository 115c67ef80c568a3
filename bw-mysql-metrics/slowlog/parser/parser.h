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
//  - in a MariaDB header, lines that go on a name, a plan or a warning are
//    skipped, header-like lines among them, and the entry is hidden so.
// A header of that shape after a ';' line always starts an entry, whatever
// the text before it left open and whatever its time: a failing statement
// ('O'Brien', a stored program without its END) followed by a real entry
// is, byte for byte, what a statement holding a forged entry shows, and
// sessions set their own clocks. So every entry counts, with the times,
// rows, user and database its header gives; only texts are at stake, and
// only where the reader is unsure (see Ends below).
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

#include <chrono>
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
// A statement so cut, one with a line the reader cut
// (text/linecut/line_cut.h), or one whose last line before a break in the
// log lacks its ';', is emitted with its literals, numbers and comment
// bodies hidden (core::sqltext::HideLiterals), digested as one that may
// carry a secret (core::digest::mysql::DigestOfCut) and marked textCut:
// the part left out may hold the word that makes it a secret's. That costs
// its own text only: the entry after it counts and reads as written. The
// first entry after a break in the log may start inside a statement never
// read: it is hidden likewise (its digest kept).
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
  // Receives every emitted event; called on the caller's thread from Line,
  // Idle and Flush.
  using Emit = std::function<void(std::shared_ptr<QueryEvent>)>;

  // logger must outlive the parser. connectionSlots: how many connections'
  // databases are remembered (at least 1).
  explicit Parser(Emit emit, Logger& logger = ProcessLog(), int64_t connectionSlots = kConnectionSlots);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // One line without its line terminator; an empty line is a discontinuity.
  void Line(std::string_view line);
  // No more lines for now (a download found the log's end): the server
  // writes each entry whole, so the last statement, once its last line
  // ends with ';', is whole too and goes out, with one that waited for its
  // text.
  void Idle();
  // The end of the input: emits the statement held, if any.
  void Flush();

 private:
  enum class State { kTime, kUser, kMeta, kQuery };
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
    // A "use" line in the warnings part, which a SET line may follow.
    std::optional<std::string> warningsUse;
    bool headerText = false;  // the header held such text over several lines
    bool warnings = false;    // the header had MariaDB's warnings part
    bool useOpen = false;     // inside a "use `...`;" line whose name holds a line break
    std::string useName;      // that line so far
    bool setSeen = false;     // the server's SET line: the statement starts on the next line
    bool ownTime = false;     // it began with a "# Time: " line
    // It had no time line to take (the first entries of a file, after a
    // break, after a time line the reader could not parse): its SET line
    // gives its time; without one it is not emitted.
    bool timeFromSet = false;
    bool begun = false;       // the statement's first line was read
    bool endsLine = false;    // the statement's last line ends with ';' (or lost its end)
    // Its end may lie inside a token the next entry's text closes.
    bool endUnsure = false;
    // Its start may lie inside a token the statement before it left open
    // (or a statement never read, after a break).
    bool startUnsure = false;
    // Of such a start: how much of the text is that token's rest, which
    // goes as one literal (npos: all of it).
    size_t inside = 0;
    // Of a hidden end: how much of the text's start stays as it is (what
    // every reading reads alike, before any token open at its end), unless
    // the statement read on through the next text may carry a secret.
    std::optional<size_t> keep;
    bool secretNearby = false;
    // It came after a statement the defaults read open, so it may lie in
    // that statement's token, even where it reads as written.
    bool wordsUnsure = false;
    // Of such an entry: the defaults' token is still open after its text,
    // opened so.
    std::optional<std::string> openAfter;
  };
  State timeState(std::string_view line);
  State userState(std::string_view line);
  State metaState(std::string_view line);
  State queryState(std::string_view line);
  State headerLine(std::string_view line);
  State statementStart(std::string_view line);
  State boundary(std::string_view line);
  bool timeFromSetLine(std::string_view line);
  void learnZone(std::string_view line);
  bool setLineFitsEntry(std::string_view line) const;
  void statementLine(std::string_view line);
  void startHold(std::string_view line);
  void confirm(std::string_view header = {});
  State reject();
  // Whether a statement's end, seen whole before a header, may lie inside
  // a token in some reading. The server writes a statement whole, so one
  // that ends inside a literal, a quoted name or a comment in some reading
  // of the session's settings
  // (core::sqltext::MayEndInside: 'O\'Brien' without backslash escapes, a
  // failing 'O'Brien' under the defaults) either ended there or holds the
  // entry after it as part of that token. Only the next entry's text can
  // tell which, once it is whole: it lies inside only where such a
  // reading, read on through the header lines, closes the token at the
  // text's own final ';'. A reading that reads on past it takes the
  // statement for one that failed, or one that holds more than one entry
  // (which counts as those entries): either way the next is an entry of
  // its own. So both texts are hidden only where some reading closes the
  // token there (or the next text's end was never read); a statement the
  // defaults read open is hidden whatever comes after it.
  static bool mayEndInside(const entry& e);
  void ended(entry& e, std::string_view header);
  static void hideEnd(entry& e);
  void tellEnds(entry* next);
  void headerFields(std::string_view line);
  bool headerGoesOn(std::string_view line);
  bool headerTextTakes(std::string_view line) const;
  void endThreadLine(std::string_view line);
  void setDatabase(std::string database);
  void applyDatabase(const entry& e);
  void adminCommand(std::string_view line);
  void cutText();
  void emit(entry& e);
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
  // The one before it: an entry that inherits the time and whose SET line
  // fits only this one takes it.
  std::optional<TimePoint> prevTime_;
  // The last "# Time: " line could not be read: the entry it starts takes
  // its time from its SET line, the later ones the last time read.
  bool untimed_ = false;
  // How far the server's time lines lie from UTC (MariaDB writes local
  // time), learnt from entries that show both a time line and a SET line;
  // an entry without a time line is stamped as the server would have.
  std::chrono::seconds zoneOffset_{0};
  bool zoneKnown_ = false;
  TimePoint zoneSeenAt_{};  // the time line the zone was last learnt from
  // Holding: the entry whose statement ended with a ';' line before a
  // header (pending_) waits until the entry that header starts shows the
  // server's shape up to its statement (cur_); else the lines held since
  // the header (held_) are the statement's own. heldTime_: lastTime_ at the
  // header; bannerHeld_: the header was the start-up banner.
  bool holding_ = false;
  bool bannerHeld_ = false;
  entry pending_;
  std::string held_;
  std::optional<TimePoint> heldTime_, heldPrevTime_;
  bool rejected_ = false;  // the line just read went back to the pending statement
  // The next entry starts after a break in the log.
  bool startUnsure_ = false;
  // A statement whose end only the next entry's text can tell (waiting_)
  // waits for that text; header: the lines between the two, as the server
  // wrote them (collected while collecting_; lost where they grew past the
  // bound on a text).
  entry waiting_;
  std::string header_;
  bool collecting_ = false;
  bool headerLost_ = false;
  bool textCutLogged_ = false;
  // A token a statement the defaults read open opened is still open after
  // the entries emitted since (opened so): the next may lie inside it.
  std::optional<std::string> openToken_;
  size_t openBudget_ = 0;  // of the bytes such a token may still hold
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
// An empty batch says the log has no more lines for now (it follows the
// events of an idle block): the feed may close the log's last second.
using EventQueue = chan::Queue<EventBatch>;
inline constexpr size_t kEventQueueBatches = 4;

// The parser task's body: parses every block until lines is closed and
// drained, handing the events of each block on as one batch (a blocking
// send; closing out ends that wait). When stop fires it parses only the
// blocks already queued. At its end it emits the statement held, closes
// lines (a reader still sending gives up) and closes out.
void Run(LineQueue& lines, EventQueue& out, const chan::Signal& stop);

}  // namespace bw::bw_mysql_metrics::slowlog::parser
