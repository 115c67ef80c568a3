#include "bw-mysql-metrics/slowlog/parser/parser.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/digest/mysql/mysql.h"
#include "core/sqltext/blocks.h"
#include "core/sqltext/raw_tokens.h"
#include "core/sqltext/secrets.h"
#include "core/ident/ident.h"
#include "bw-mysql-metrics/slowlog/parser/parser_internal.h"
#include "queryagent/filter/agent_tag.h"
#include "log/format.h"
#include "proto/utils/stringlru.h"
#include "text/linecut/line_cut.h"
#include "text/number.h"

namespace bw::bw_mysql_metrics::slowlog::parser {

namespace {

using namespace std::chrono;

constexpr std::string_view kTimePrefix = "# Time: ";
constexpr std::string_view kUserPrefix = "# User@Host:";
constexpr std::string_view kQueryTimePrefix = "# Query_time:";
constexpr std::string_view kAdminPrefix = "# administrator command: ";
constexpr std::string_view kSetSkipPrefixes[] = {"SET timestamp=", "SET last_insert_id=", "SET insert_id="};

// Query_time is at most a year; the one larger value the server writes by
// mistake (an unsigned underflow) stands for a microsecond.
constexpr double kMaxQueryTime = 31536000;
constexpr double kUnderflowLow = 18446744073709;
constexpr double kUnderflowHigh = 18446744073710;
constexpr double kOneMicrosecond = 0.000001;

const RE2& userHostRegexp() {
  static const RE2 re(kUserHostPattern);
  return re;
}
const RE2& queryTimeRegexp() {
  static const RE2 re(kQueryTimePattern);
  return re;
}

std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view firstToken(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  size_t n = 0;
  while (n < s.size() && !isSpace(s[n])) ++n;
  return s.substr(0, n);
}

// A header line the statement part may carry before its text: "#" alone or
// "# " and more (MariaDB's "# Rows_affected: ...", "# explain: ...").
bool isHeaderLine(std::string_view line) { return line == "#" || line.starts_with("# "); }

// The server's start-up banner: "/usr/sbin/mysqld, Version: 8.0.35 (...).
// started with:", followed by two lines a time state drops anyway.
bool isStartupHeader(std::string_view line) {
  return line.ends_with("started with:") && line.find(", Version: ") != std::string_view::npos;
}

// The banner, and the two lines after it: "Tcp port: 3306  Unix socket:
// ..." and "Time                 Id Command    Argument".
bool isBannerLine(std::string_view line) {
  return isStartupHeader(line) || line.starts_with("Tcp port: ") ||
         (line.starts_with("Time") &&
          (line.ends_with("Id Command\tArgument") || line.ends_with("Id Command    Argument")));
}

// The value after "key" at a word start in a header line, up to the next
// blank; nullopt when the key is absent.
std::optional<std::string_view> headerToken(std::string_view line, std::string_view key) {
  for (size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
    if (at > 0 && !isSpace(line[at - 1]) && line[at - 1] != '#') continue;
    return firstToken(line.substr(at + key.size()));
  }
  return std::nullopt;
}

// The names the servers give their commands ("# administrator command:
// Binlog Dump;"): words of the server's, which a log line may name.
constexpr std::string_view kCommandNames[] = {
    "Sleep",          "Quit",           "Init DB",         "Query",           "Field List",
    "Create DB",      "Drop DB",        "Refresh",         "Shutdown",        "Statistics",
    "Processlist",    "Connect",        "Kill",            "Debug",           "Ping",
    "Time",           "Delayed insert", "Change user",     "Binlog Dump",     "Table Dump",
    "Connect Out",    "Register Slave", "Register Replica", "Prepare",        "Execute",
    "Long Data",      "Close stmt",     "Reset stmt",      "Set option",      "Fetch",
    "Daemon",         "Binlog Dump GTID", "Reset Connection", "Reset connection", "Clone",
    "Group Replication Data Stream subscription", "Error", "Bulk_execute", "Slave_worker",
    "Slave_IO",       "Slave_SQL",      "Unimpl get tid",
};

// A line quoted in the log: only the label the parser reads it by, and the
// length of the rest. Where the file is not what the parser expects, the
// line it refuses may be a statement's, read from the middle of a literal
// it cannot see the start of, so none of its own bytes is shown.
std::string shown(std::string_view line) {
  for (std::string_view label : {kTimePrefix, kUserPrefix, kQueryTimePrefix, kAdminPrefix}) {
    if (!line.starts_with(label)) continue;
    std::string_view name = label;
    if (name.ends_with(' ')) name.remove_suffix(1);
    return std::string(name) + " <" + std::to_string(line.size() - label.size()) + " bytes>";
  }
  return "<" + std::to_string(line.size()) + " bytes>";
}

bool isCommandName(std::string_view name) {
  return std::find(std::begin(kCommandNames), std::end(kCommandNames), name) != std::end(kCommandNames);
}

// The tags of a statement whose text may carry a secret: its sample loses
// its comments' contents, and its tags would carry them on as metric names,
// so only the agent's own mark stays (it tells the agent's statements
// apart and never becomes a name).
void keepAgentMarkOnly(std::vector<core::digest::Tag>& tags) {
  std::erase_if(tags, [](const core::digest::Tag& t) {
    return t.Name != queryagent::filter::kAgentTagName || t.Value != queryagent::filter::kAgentTagValue;
  });
}

// A line that starts an entry.
bool startsEntry(std::string_view line) { return line.starts_with(kTimePrefix) || line.starts_with(kUserPrefix); }

// The line the server writes right before a statement: "SET timestamp=N;",
// or MySQL's "SET last_insert_id=...,insert_id=...,timestamp=N;".
bool isSetLine(std::string_view line) {
  if (!line.starts_with("SET ") || !line.ends_with(";")) return false;
  for (std::string_view prefix : kSetSkipPrefixes) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

// Whether the time of a SET line fits the entry's: a warning may quote a
// literal that holds such a line. The server's is the statement's start in
// Unix seconds; its "# Time: " line the end, in the server's time zone
// (MariaDB's two-digit form is local time, read as UTC).
bool setLineFits(std::string_view line, const QueryEvent& e) {
  constexpr std::string_view kKey = "timestamp=";
  const size_t at = line.rfind(kKey);
  if (at == std::string_view::npos) return false;
  std::string_view digits = line.substr(at + kKey.size());
  digits.remove_suffix(1);  // ';'
  const auto start = text::ParseNumber<int64_t>(digits);
  if (!start) return false;
  constexpr int64_t kZones = 15 * 3600;  // the farthest a zone lies from UTC, and more
  const int64_t end = duration_cast<seconds>(e.completionTs.time_since_epoch()).count();
  const int64_t ran = duration_cast<seconds>(e.duration).count();
  return *start >= end - ran - kZones - 2 && *start <= end + kZones + 2;
}

bool isUseLine(std::string_view line) { return line.starts_with("use ") && line.ends_with(";"); }

std::string useDatabase(std::string_view line) {
  std::string_view db = line.substr(4, line.size() - 5);
  while (!db.empty() && db.front() == '`') db.remove_prefix(1);
  while (!db.empty() && db.back() == '`') db.remove_suffix(1);
  return std::string(db);
}

// Whether a "# Thread_id:" line ends with a field the server writes after
// the database's name: MariaDB's "# Thread_id: 4  Schema: d1  QC_hit: No",
// Percona's "# Thread_id: 4  Schema: d1  Last_errno: 0  Killed: 0". Before
// that field MariaDB may have printed a name that holds a line break; a
// line without one is either the start of such a name or a line of a
// format that ends with the name ("# Thread_id: 4  Schema: d1", MySQL 5.1's
// and early Percona's), which the next line tells.
bool threadLineEnds(std::string_view line) {
  if (line.ends_with("  QC_hit: No") || line.ends_with("  QC_hit: Yes")) return true;
  size_t digits = 0;
  while (digits < line.size() && line[line.size() - 1 - digits] >= '0' && line[line.size() - 1 - digits] <= '9') {
    ++digits;
  }
  return digits > 0 && line.substr(0, line.size() - digits).ends_with("  Killed: ");
}

}  // namespace

template <typename... A>
void Parser::logf(LogLevel level, std::string_view format, const A&... a) {
  if (log_.Enabled(level)) log_.Write(level, log::Sprintf(format, a...));
}

Parser::Parser(Emit emit, Logger& logger, int64_t connectionSlots) : emit_(std::move(emit)), log_(logger) {
  auto lru = proto::utils::stringlru::New(std::max<int64_t>(1, std::min(connectionSlots, kConnectionSlots)));
  connLRU_ = std::move(*lru);  // a capacity within bounds
}

Parser::~Parser() = default;

// The server writes each statement as it ran, line breaks and all, and
// ends it with ';' and a line break; names, plans and warnings in
// MariaDB's header likewise. So a line that looks like one of the log's
// own is the log's only where the server could have written it there.
void Parser::Line(std::string_view line) {
  if (line.empty()) {
    // A break in the log: what comes next may be any line of an entry.
    Flush();
    state_ = State::kTime;
    lastTime_.reset();
    startUnsure_ = true;
    nextCarried_.clear();
    return;
  }
  if (holding_) {
    if (held_.size() + 1 + line.size() > kMaxTextBytes) {
      confirm();  // lines held as long as a statement's text may be: taken for the server's
    } else {
      held_ += '\n';
      held_ += line;
    }
  }
  const bool wasFirst = state_ == State::kTime;
  rejected_ = false;
  State next = State::kTime;
  switch (state_) {
    case State::kTime: next = timeState(line); break;
    case State::kUser: next = userState(line); break;
    case State::kMeta: next = metaState(line); break;
    case State::kQuery: next = queryState(line); break;
  }
  // A header that ended one entry, or that a later state refused, may begin
  // the next one; a user line the user state refused would only be refused
  // (and warned) again.
  const bool userLineRefused = state_ == State::kUser && line.starts_with(kUserPrefix);
  if (!rejected_ && next == State::kTime && !wasFirst && !userLineRefused) next = timeState(line);
  state_ = rejected_ ? State::kQuery : next;
  if (collecting_) {
    // The lines up to the first of the text after the deferred statement.
    if (deferredFor_ != nullptr && deferredFor_ == cur_.ev.get() && cur_.begun) {
      collecting_ = false;
    } else if (deferredHeader_.size() + 1 + line.size() > kMaxTextBytes) {
      collecting_ = false;
      deferredHeaderLost_ = true;
    } else {
      if (!deferredHeader_.empty()) deferredHeader_ += '\n';
      deferredHeader_ += line;
    }
  }
}

void Parser::Flush() {
  bool inStatement = state_ == State::kQuery;
  if (holding_) {
    // The entry after the pending one never reached its statement.
    holding_ = bannerHeld_ = false;
    held_.clear();
    cur_ = std::move(pending_);
    pending_ = entry{};
    inStatement = true;
  } else if (inStatement && cur_.ev) {
    // Its end is the end of what was read.
    cur_.endUnsure = cur_.lineCut || cur_.textCut || !cur_.endsLine;
  }
  if (inStatement && cur_.ev && !cur_.ev->text.empty()) {
    if (deferredFor_ != nullptr && deferredFor_ == cur_.ev.get()) resolveDeferred(cur_);
    startUnsure_ = cur_.endUnsure;
    emit(cur_);
  }
  if (deferredFor_ != nullptr || deferredWaits_) {
    entry none;
    resolveDeferred(none);  // the text after it never came
  }
  cur_ = entry{};
}

Parser::State Parser::timeState(std::string_view line) {
  std::optional<TimePoint> t;
  if (line.starts_with(kTimePrefix)) {
    t = internal::parseTime(line.substr(kTimePrefix.size()));
    if (!t && holding_) return reject();
    if (!t || *t <= internal::minTime()) {
      // A time the server wrote (a session's own timestamp): the entry is
      // one, and dropped.
      if (holding_) confirm();
      logf(LogLevel::kWarn, kCannotParseTime, shown(line));
      lastTime_.reset();
      return State::kTime;
    }
    // After an end where the statement most likely goes on, a time before
    // the statement's is a literal's. (Elsewhere it is no sign: the server
    // writes a session's own time, which may be set back.)
    if (holding_ && pending_.runsOn && *t < pending_.ev->completionTs) return reject();
    lastTime_ = t;
  } else if (line.starts_with(kUserPrefix) && lastTime_) {
    t = lastTime_;
  } else {
    // After the banner the server writes its two lines, then entries.
    if (holding_ && !(bannerHeld_ && isBannerLine(line))) return reject();
    return State::kTime;
  }
  // An entry dropped before its statement hands the wait of the entry
  // deferred for it on to this one, which takes the same carry.
  const bool deferredForDropped = deferredFor_ != nullptr && deferredFor_ == cur_.ev.get();
  cur_ = entry{};
  cur_.ev = std::make_shared<QueryEvent>();
  if (deferredForDropped || std::exchange(deferredWaits_, false)) deferredFor_ = cur_.ev.get();
  cur_.ev->completionTs = *t;
  cur_.startUnsure = startUnsure_;
  takeCarry(cur_);
  if (line.starts_with(kUserPrefix)) return userState(line);
  return State::kUser;
}

Parser::State Parser::userState(std::string_view line) {
  if (!line.starts_with(kUserPrefix)) {
    if (holding_) return reject();
    if (!isStartupHeader(line)) logf(LogLevel::kDebug, kCannotParseUserLine, shown(line));
    return State::kTime;
  }
  // usr1, usr2, host, addr, id: the pattern's groups, found without it for
  // the usual forms of the line.
  internal::UserLine u;
  if (auto split = internal::splitUserLine(line)) {
    u = *split;
  } else {
    // Groups: usr1, usr2, host, the bracket group, addr, the Id group, id.
    re2::StringPiece g[8];
    if (!userHostRegexp().Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_BOTH, g, 8)) {
      if (holding_) return reject();
      logf(LogLevel::kWarn, kCannotParseUserLine, shown(line));
      return State::kTime;
    }
    u = {view(g[1]), view(g[2]), view(g[3]), view(g[5]), view(g[7])};
  }
  QueryEvent& e = *cur_.ev;
  e.user = std::string(u.usr1.empty() ? u.usr2 : u.usr1);
  std::string_view origin = trimSpace(u.host);
  if (origin.empty()) origin = trimSpace(u.addr);
  e.origin = std::string(origin);
  e.connectionId = std::string(trimSpace(u.id));
  return State::kMeta;
}

Parser::State Parser::metaState(std::string_view line) {
  if (cur_.open == entry::Open::kThread) endThreadLine(line);
  if (!line.starts_with(kQueryTimePrefix)) {
    if (headerGoesOn(line)) return State::kMeta;
    if (isHeaderLine(line) && !startsEntry(line)) {
      headerFields(line);
      return State::kMeta;
    }
    if (holding_) return reject();
    if (!isStartupHeader(line)) logf(LogLevel::kDebug, kCannotParseMetaLine, shown(line));
    return State::kTime;
  }
  // queryTime, lockTime, rowsSent, rowsExamined: the pattern's groups, found
  // without it for the usual form of the line.
  std::array<std::string_view, 4> v;
  if (auto split = internal::splitQueryTimeLine(line)) {
    v = *split;
  } else {
    re2::StringPiece g[5];
    if (!queryTimeRegexp().Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_BOTH, g,
                                 5)) {
      if (holding_) return reject();
      logf(LogLevel::kWarn, kCannotParseMetaLine, shown(line));
      return State::kTime;
    }
    v = {view(g[1]), view(g[2]), view(g[3]), view(g[4])};
  }
  // Values that are no numbers are no server's; numbers out of range are
  // (the entry is then dropped).
  auto queryTime = internal::parseSeconds(v[0]);
  auto lockTime = internal::parseSeconds(v[1]);
  auto rowsSent = internal::parseCount(v[2]);
  // MySQL 8 may log further fields after the number (log_slow_extra).
  auto rowsExamined = internal::parseCount(firstToken(v[3]));
  if (holding_) {
    if (!queryTime || !lockTime || !rowsSent || !rowsExamined) return reject();
    const bool underflow = *queryTime > kUnderflowLow && *queryTime < kUnderflowHigh;
    if (*queryTime < 0 || *lockTime < 0 || (*queryTime > kMaxQueryTime && !underflow)) confirm();
  }
  if (!queryTime || *queryTime < 0) {
    logf(LogLevel::kWarn, kCannotParseQueryTime, shown(line));
    return State::kTime;
  }
  if (*queryTime > kMaxQueryTime) {
    if (*queryTime > kUnderflowLow && *queryTime < kUnderflowHigh) {
      queryTime = kOneMicrosecond;
    } else {
      logf(LogLevel::kWarn, kInvalidQueryTime, shown(v[0]), shown(v[0]), kMaxQueryTime, shown(line));
      return State::kTime;
    }
  }
  QueryEvent& e = *cur_.ev;
  e.duration = nanoseconds(static_cast<int64_t>(*queryTime * 1e9));
  e.timestamp = e.completionTs - e.duration;

  if (!lockTime || *lockTime < 0) {
    logf(LogLevel::kWarn, kCannotParseLockTime, shown(line));
    return State::kTime;
  }
  if (*lockTime > *queryTime) lockTime = kOneMicrosecond;
  e.lockTime = nanoseconds(static_cast<int64_t>(*lockTime * 1e9));

  if (!rowsSent) {
    logf(LogLevel::kWarn, kCannotParseRowsSent, shown(line));
    return State::kTime;
  }
  e.rowsAffected = *rowsSent;
  if (!rowsExamined) {
    logf(LogLevel::kWarn, kCannotParseRowsExamined, shown(line));
    return State::kTime;
  }
  e.rowsExamined = *rowsExamined;
  return State::kQuery;
}

Parser::State Parser::queryState(std::string_view line) {
  if (cur_.begun) {
    // The server ends each statement with ';' and a line break: a header
    // after any other line is the statement's own.
    if (cur_.endsLine && (startsEntry(line) || isStartupHeader(line))) return boundary(line);
    statementLine(line);
    return State::kQuery;
  }
  if (cur_.setSeen) return statementStart(line);
  return headerLine(line);
}

// A line between the meta line and the statement.
Parser::State Parser::headerLine(std::string_view line) {
  entry& c = cur_;
  if (c.useOpen) {
    c.useOpen = !line.ends_with("`;");
    return State::kQuery;
  }
  if (isSetLine(line)) {
    const bool warnings = c.open == entry::Open::kWarnings;
    if ((warnings || (holding_ && pending_.runsOn)) && !setLineFits(line, *c.ev)) {
      if (warnings) {
        c.headerText = true;  // a warning that quotes such a line
        return State::kQuery;
      }
      // After an end where the statement most likely goes on, a SET line
      // whose time is not the entry's is a literal's.
      return reject();
    }
    c.setSeen = true;
    return State::kQuery;
  }
  if (isUseLine(line)) {
    setDatabase(useDatabase(line));
    return State::kQuery;
  }
  if (line.starts_with("use `")) {
    // A database whose name holds a line break; the entry keeps none.
    c.open = entry::Open::kNone;
    c.useOpen = c.headerText = true;
    return State::kQuery;
  }
  if (headerGoesOn(line)) return State::kQuery;
  const bool entryStart = startsEntry(line) || isStartupHeader(line);
  if (isHeaderLine(line) && !entryStart && !line.starts_with(kAdminPrefix)) {
    headerFields(line);
    return State::kQuery;
  }
  if (holding_) return reject();  // a server's entry shows its SET line first
  if (line.starts_with(kAdminPrefix)) {
    // A log without SET lines: the command is the entry's statement.
    c.begun = c.endsLine = true;
    adminCommand(line);
    return State::kQuery;
  }
  if (entryStart) {
    emit(c);  // an entry without a statement
    return State::kTime;
  }
  statementLine(line);  // a log without SET lines
  return State::kQuery;
}

// Whether the line is the rest of a header line MariaDB printed a name, a
// plan or a warning in: any line that is not one of the header's own goes
// on it, a line that looks like an entry's start too (the server starts
// none before this entry's statement).
bool Parser::headerGoesOn(std::string_view line) {
  entry& c = cur_;
  if (c.open == entry::Open::kNone) return false;
  // The warnings run to the SET line; a plan's row ends at a header line.
  if (isHeaderLine(line) && !startsEntry(line) && !line.starts_with(kAdminPrefix)) {
    return c.open == entry::Open::kWarnings;
  }
  c.headerText = true;
  c.threadSchema.reset();
  if (c.open == entry::Open::kThread && threadLineEnds(line)) c.open = entry::Open::kNone;
  return true;
}

// The "# Query_time:" line right after a "# Thread_id:" line that ended
// with no field after the name: every format writes that line next, and
// MariaDB, whose name may hold a line break, its "  QC_hit:" first (a name
// may hold such lines only where the server's user made one so). So the
// thread line ended where it was written, with the name.
void Parser::endThreadLine(std::string_view line) {
  entry& c = cur_;
  if (!line.starts_with(kQueryTimePrefix)) return;
  c.open = entry::Open::kNone;
  if (c.threadSchema) setDatabase(std::move(*c.threadSchema));
  c.threadSchema.reset();
}

// The line after the server's SET line: the statement's first, whatever it
// looks like.
Parser::State Parser::statementStart(std::string_view line) {
  if (holding_) {
    // The lines held: the header up to the SET line, then this one.
    const std::string_view held = held_;
    confirm(held.substr(0, held.rfind('\n')));
  }
  entry& c = cur_;
  c.begun = c.endsLine = true;
  if (isSetLine(line)) return State::kQuery;
  if (isUseLine(line)) {
    setDatabase(useDatabase(line));
    return State::kQuery;
  }
  if (line.starts_with(kAdminPrefix)) {
    adminCommand(line);
    return State::kQuery;
  }
  statementLine(line);
  return State::kQuery;
}

// A header after a statement line that ends with ';'.
Parser::State Parser::boundary(std::string_view line) {
  // The statement is whole up to here: an end before it that only this
  // text could tell is told now, before this end.
  if (deferredFor_ != nullptr && deferredFor_ == cur_.ev.get()) resolveDeferred(cur_);
  classifyEnd(cur_);
  if (cur_.setSeen) {
    // The server wrote a SET line before this statement, so it writes one
    // before the next: until the entry the header starts shows it, the
    // header may be the statement's own.
    startHold(line);
    return State::kTime;
  }
  const bool unsure = cur_.endUnsure;
  carryAfter(cur_, {});
  if (cur_.pair || !nextCarried_.from.empty()) {
    defer(cur_, {}, lastTime_);
    deferredWaits_ = collecting_ = true;
  } else {
    emit(cur_);
  }
  startUnsure_ = unsure;
  return State::kTime;
}

// How sure the statement's end before a header is. Unsure where its end was
// never seen (a line the reader cut, lines past the bound), where its start
// lies in a token it never closed, or where it ends inside a literal, a
// quoted name or a comment under the server's default settings: a
// statement that ran under them cannot end there (runsOn). A statement
// that ends inside one only in another reading (without backslash escapes,
// ANSI_QUOTES, a client's character set: 'O\'Brien'), or inside a block
// of a stored program's body, most likely ended there where it ran
// under the defaults, and failed where it left a block open: only the text
// after the header can tell (pair, tellEnd).
void Parser::classifyEnd(entry& e) {
  e.pair = e.blockOpen = false;
  const size_t inside = e.lineCut || e.textCut || !e.endsLine ? std::string_view::npos : startInside(e);
  if (inside == std::string_view::npos) {
    e.endUnsure = e.runsOn = true;
    return;
  }
  const std::string_view own = std::string_view(e.ev->text).substr(inside);
  // Some reading, the defaults' among them, ends it inside a token.
  const bool open = core::sqltext::MayEndInside(own);
  if (open && runsOn(e)) {
    e.endUnsure = e.runsOn = true;
    return;
  }
  e.endUnsure = false;
  e.blockOpen =
      core::sqltext::MayHoldStatements(own) && core::sqltext::ReadBlocks(own, core::sqltext::RawReading{}).open > 0;
  // A header in a body that has not reached its END is its own where the
  // header's time goes back, as where the defaults read the end open.
  e.runsOn = e.blockOpen;
  e.pair = e.blockOpen || open;
}

// Of an unsure end, whether the statement most likely goes on: a statement
// the server ran under its default settings cannot end inside a literal,
// name or comment of theirs, and one whose end was never seen may go on
// anywhere. One that ends inside only in another reading ('O\'Brien'
// without backslash escapes) most likely ended. A text that began inside a
// token and closed it goes on only where it ends inside read both alone
// and from where that token closed: a statement after a failing one that
// left a literal open reads whole alone, and one whose literal held a
// whole entry reads whole from its close.
bool Parser::runsOn(entry& e) {
  if (e.lineCut || e.textCut || !e.endsLine) return true;
  const size_t inside = startInside(e);
  if (inside == std::string_view::npos) return true;
  const std::string_view text = e.ev->text;
  const core::sqltext::RawReading defaults;
  return core::sqltext::EndsInside(text, defaults) &&
         (inside == 0 || core::sqltext::EndsInside(text.substr(inside), defaults));
}

// How much of the text's start may be the rest of a token the statement
// before it left open: under the server's default reading, up to where the
// token closes, whatever that is (a statement the server ran under them
// cannot end inside one: only a failing statement leaves one open, so this
// costs the entries after it up to the one that closes it); under another
// reading only where the text closes the token and reads whole after it,
// as a literal's rest does, and does not read whole alone under the
// defaults, as a statement after 'O\'Brien' does.
size_t Parser::startInside(entry& e) {
  if (e.inside) return *e.inside;
  size_t n = 0;
  const std::string_view text = e.ev->text;
  std::vector<internal::OpenToken>& tokens = e.carried.tokens;
  if (e.carried.sure && !tokens.empty()) {
    n = internal::ContinuedEnd(tokens.front(), text);
  } else if (!e.carried.from.empty() && core::sqltext::EndsInside(text, core::sqltext::RawReading{})) {
    // Read only where the text reads open alone: most texts after such an
    // end are statements of their own.
    tokens = internal::OpenAtEndAnywhere(e.carried.from, e.carried.withDefaults);
    for (size_t i = 0; i < tokens.size(); ++i) {
      const internal::OpenToken& open = tokens[i];
      const size_t end = internal::ContinuedEnd(open, text);
      if (end == std::string_view::npos || end == 0 || end <= n) continue;
      if (!core::sqltext::EndsInside(text.substr(end), open.reading)) {
        n = end;
        e.taken = static_cast<int>(i);
      }
    }
  }
  e.inside = n;
  return n;
}

// The token the next entry's text may begin inside, after e's statement
// and the header lines before that text: read as the server would read
// them all as one statement. Where e most likely goes on (runsOn), from
// where its own text stops being a token's; otherwise as e reads alone.
void Parser::carryAfter(entry& e, std::string_view header) {
  nextCarried_.clear();
  if (!e.ev || !e.endUnsure || e.lineCut || e.textCut || !e.endsLine) return;
  const size_t inside = startInside(e);
  std::string text;
  if (inside == std::string_view::npos) {
    (text = e.carried.tokens.front().opener) += '\n';
    text += e.ev->text;
  } else {
    text = e.ev->text.substr(e.runsOn ? inside : 0);
  }
  if (!header.empty()) (text += '\n') += header;
  // Open under every reading, no setting of a session's read it whole: the
  // statement failed, or the text goes on inside the token. (A client's
  // character set may read open under the defaults what it ran whole.)
  if (e.runsOn && internal::OpenEverywhere(text)) {
    if (auto open = internal::OpenAtEnd(text, core::sqltext::RawReading{})) {
      nextCarried_.tokens.push_back(std::move(*open));
      nextCarried_.sure = true;
      return;
    }
  }
  // The defaults' token only where the statement most likely goes on.
  nextCarried_.withDefaults = e.runsOn;
  nextCarried_.from = std::move(text);
}

void Parser::takeCarry(entry& e) const {
  e.carried = nextCarried_;
  e.inside.reset();
  e.taken = -1;
}

void Parser::startHold(std::string_view line) {
  pending_ = std::move(cur_);
  cur_ = entry{};
  holding_ = true;
  bannerHeld_ = isStartupHeader(line);
  held_.assign(line);
  heldTime_ = lastTime_;
}

// The entry after the pending one has the server's shape: the pending
// statement ended at the header.
void Parser::confirm(std::string_view header) {
  holding_ = bannerHeld_ = false;
  if (header.empty()) header = held_;
  carryAfter(pending_, header);
  takeCarry(cur_);
  const bool unsure = pending_.endUnsure;
  if ((pending_.pair || !nextCarried_.from.empty()) && pending_.ev && cur_.ev) {
    defer(pending_, header, heldTime_);
    deferredFor_ = cur_.ev.get();
    // Should the entry not reach its statement, the lines up to the next
    // one's are the header too.
    collecting_ = true;
  } else {
    emit(pending_);
  }
  held_.clear();
  pending_ = entry{};
  cur_.startUnsure = startUnsure_ = unsure;
  if (cur_.database) applyDatabase(cur_);
}

// The lines since the header are not an entry the server wrote: they go
// on the pending statement.
Parser::State Parser::reject() {
  holding_ = bannerHeld_ = false;
  cur_ = std::move(pending_);
  cur_.endUnsure = cur_.runsOn = cur_.pair = cur_.blockOpen = false;
  cur_.inside.reset();
  pending_ = entry{};
  lastTime_ = heldTime_;
  std::string_view held = held_;
  while (!held.empty()) {
    const size_t nl = held.find('\n');
    statementLine(held.substr(0, nl));
    held.remove_prefix(nl == std::string_view::npos ? held.size() : nl + 1);
  }
  held_.clear();
  rejected_ = true;
  return State::kQuery;
}

// A line of the statement: kept within the text's bound, and noted where
// the reader may have cut it (it keeps the first kMaxLineBytes of a longer
// line, so a whole line of that length is taken for one that was).
void Parser::statementLine(std::string_view line) {
  entry& c = cur_;
  c.begun = true;
  c.inside.reset();
  const bool lineCut = line.size() >= text::linecut::kMaxLineBytes;
  c.endsLine = lineCut || line.ends_with(';');
  std::string& text = c.ev->text;
  if (c.textCut || (!text.empty() && text.size() + 1 + line.size() > kMaxTextBytes)) {
    cutText();
    return;
  }
  if (text.empty()) {
    if (line.size() > kMaxTextBytes) cutText();
    text.assign(line.substr(0, kMaxTextBytes));
  } else {
    text += '\n';
    text += line;
  }
  c.lineCut = c.lineCut || lineCut;
}

// The rest of an overlong statement is left out; said once per parser.
void Parser::cutText() {
  if (!textCutLogged_) logf(LogLevel::kWarn, kTextCut, kMaxTextBytes);
  cur_.textCut = textCutLogged_ = true;
}

// The fields of a skipped header line the parser uses: the connection
// ("Thread_id:" or "Id:") when the user line named none, and the database
// ("Schema:", written "Schema: d1  QC_hit: No", empty as "Schema:   QC_hit").
// Fields are read only from a header that held no name, plan or warning
// over several lines before.
void Parser::headerFields(std::string_view line) {
  entry& c = cur_;
  const bool thread = line.starts_with("# Thread_id:");
  c.open = thread && !threadLineEnds(line) ? entry::Open::kThread
           : line.starts_with("# explain:")  ? entry::Open::kExplain
           : line == "# Warnings"            ? entry::Open::kWarnings
                                             : entry::Open::kNone;
  if (c.headerText) return;
  QueryEvent& e = *c.ev;
  if (e.connectionId.empty()) {
    auto id = headerToken(line, "Thread_id:");
    if (!id) id = headerToken(line, "Id:");
    if (id) e.connectionId = std::string(*id);
  }
  constexpr std::string_view kSchema = "Schema:";
  const size_t at = line.find(kSchema);
  if (at == std::string_view::npos || (at > 0 && !isSpace(line[at - 1]))) return;
  std::string_view rest = line.substr(at + kSchema.size());
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  rest = rest.substr(0, rest.find("  "));
  std::string database(trimSpace(rest));
  // The name may run on: its database waits for the line after.
  if (c.open == entry::Open::kThread) {
    c.threadSchema = std::move(database);
  } else {
    setDatabase(std::move(database));
  }
}

// The entry's database; its connection's too, once the entry is one the
// server wrote.
void Parser::setDatabase(std::string database) {
  cur_.database = std::move(database);
  if (!holding_) applyDatabase(cur_);
}

void Parser::applyDatabase(const entry& e) {
  const std::string& id = e.ev->connectionId;
  if (id.empty()) return;
  auto [evicted, status] = connLRU_->Push(id);
  if (status == proto::utils::stringlru::PushStatus::kEvicted) connDatabases_.erase(evicted);
  connDatabases_[id] = *e.database;
}

void Parser::adminCommand(std::string_view line) {
  QueryEvent& e = *cur_.ev;
  while (line.ends_with(';')) line.remove_suffix(1);
  std::string_view rest = line.substr(kAdminPrefix.size());
  const std::string_view command = rest.substr(0, rest.find(' '));
  if (command == "Ping") return;
  if (command == "Quit") {
    connDatabases_.erase(e.connectionId);
    connLRU_->Evict(e.connectionId);
    return;
  }
  if (command == "Prepare") {
    e.action = "prepare";
    return;
  }
  if (adminCommandsSeen_.size() < kMaxAdminCommandsNamed && adminCommandsSeen_.emplace(command).second) {
    // The server's names for its commands are shown; anything else may be
    // a statement's line.
    if (isCommandName(rest)) {
      logf(LogLevel::kInfo, kAdminCommand, command, line);
    } else {
      logf(LogLevel::kInfo, kAdminCommand, shown(command), shown(line));
    }
  }
}

// The entry waits for the text after it; header: the lines between, as
// far as they are known yet; time: lastTime_ before them.
void Parser::defer(entry& e, std::string_view header, std::optional<TimePoint> time) {
  deferred_ = std::move(e);
  e = entry{};
  deferredHeader_.assign(header);
  deferredHeaderLost_ = false;
  deferredTime_ = time;
}

// The text after the deferred entry is whole (next; an entry without an
// event where none came): the deferred entry's end is told, the entry
// emitted before it, or, where next is the rest of its statement, next
// becomes that statement.
void Parser::resolveDeferred(entry& next) {
  entry d = std::move(deferred_);
  deferred_ = entry{};
  deferredFor_ = nullptr;
  deferredWaits_ = collecting_ = false;
  std::string header = std::move(deferredHeader_);
  deferredHeader_.clear();
  const bool headerLost = std::exchange(deferredHeaderLost_, false);
  if (!d.ev) return;
  if (d.pair) {
    if (headerLost) {
      d.endUnsure = next.startUnsure = true;  // the lines between were too many to read
    } else if (tellEnd(d, header, next)) {
      return;
    }
  }
  // Where next's text was taken to begin inside a token of another
  // reading, the deferred text ends inside that token, which goes as one
  // literal.
  if (next.ev) startInside(next);
  // (A statement wholly inside a token carried its opener before its own
  // text: no offset of that reading is one of its text.)
  const size_t own = startInside(d);
  const size_t begin = next.taken < 0 || own == std::string_view::npos
                           ? std::string::npos
                           : own + next.carried.tokens[static_cast<size_t>(next.taken)].begin;
  if (begin < d.ev->text.size()) {
    d.ev->text.resize(begin);
    d.ev->text += core::sqltext::kSecretPlaceholder;
  }
  emit(d);
}

// Tells the end of a statement that ends inside a token only in a reading
// other than the defaults, or inside a block of a stored program's body,
// by the text the header after it started (next): the server writes a
// statement whole, then ';', so next lies inside the statement only where
// that reading, read on through the header lines and next, closes every
// literal, name, comment and block at next's own final ';'. A stored
// program's body that so reaches its END is the statement's, header and
// all: next becomes the statement (true). Where another reading reads so,
// the reader cannot tell: both texts are hidden, all but what every
// reading reads alike of the statement's start, and next may begin inside
// the token (startInside). Otherwise each text is what the defaults read.
bool Parser::tellEnd(entry& e, std::string_view header, entry& next) {
  const size_t inside = startInside(e);
  const std::string_view own = std::string_view(e.ev->text).substr(inside);
  const std::string_view text = next.ev ? std::string_view(next.ev->text) : std::string_view();
  if (text.empty()) return false;  // no statement came after it
  const bool seen = next.endsLine && !next.lineCut && !next.textCut;
  std::string joined;
  joined.reserve(own.size() + header.size() + text.size() + 2);
  ((((joined += own) += '\n') += header) += '\n') += text;
  const core::sqltext::RawReading defaults;
  if (e.blockOpen && seen && core::sqltext::ReadBlocks(joined, defaults).closeAtEnd &&
      !core::sqltext::EndsInside(joined, defaults)) {
    if (e.ev->text.size() + 2 + header.size() + text.size() > kMaxTextBytes) {
      e.textCut = true;
    } else {
      e.ev->text.append(joined, own.size());
    }
    e.endsLine = true;
    e.lineCut = e.lineCut || next.lineCut;
    e.pair = e.blockOpen = false;
    lastTime_ = deferredTime_;  // the header's time was the body's text
    next = std::move(e);
    e = entry{};
    return true;
  }
  bool unsure = !seen;
  if (!unsure) {
    const auto readings = core::sqltext::SentTextReadings(joined);
    unsure = !readings || std::any_of(readings->begin(), readings->end(), [&](const core::sqltext::RawReading& r) {
               return core::sqltext::EndsInside(own, r) && !core::sqltext::EndsInside(joined, r);
             });
  }
  if (!unsure) return false;
  e.endUnsure = next.startUnsure = true;
  if (inside == 0) e.keep = core::sqltext::ReadAlikeUpTo(own);
  e.secretNearby = core::sqltext::MayCarrySecrets(joined);
  // The token next may begin inside, read on from the statement through the
  // header lines.
  next.carried.clear();
  ((next.carried.from.assign(own) += '\n') += header);
  next.inside.reset();
  next.taken = -1;
  return false;
}

void Parser::emit(entry& en) {
  // An entry without a statement hands the wait on to the next one.
  if (deferredFor_ != nullptr && en.ev.get() == deferredFor_ && !en.ev->text.empty()) resolveDeferred(en);
  if (!en.ev || en.ev->text.empty()) return;
  const size_t inside = startInside(en);
  std::shared_ptr<QueryEvent> e = std::move(en.ev);
  // What may be the rest of a token the statement before left open goes
  // as one literal, in the digest too.
  if (inside > 0) {
    e->text = inside >= e->text.size() ? std::string(core::sqltext::kSecretPlaceholder)
                                       : std::string(core::sqltext::kSecretPlaceholder) + e->text.substr(inside);
  }
  if (e->text.back() == ';') e->text.pop_back();
  // A statement whose end was never seen may hold its secret word there,
  // unseen: the rule takes it for one that holds it, in its digest too. One
  // whose end or start the reader could not tell from the entry beside it
  // may hold the other's, or be part of it: its text is hidden the same
  // way, its digest kept (a statement with a backslash before a quote, as
  // in 'O\'Brien', reads open in some reading, and its digest and query
  // identifier must not change for that). The text is hidden here, once,
  // so the sample, the query log and everything after the parser see only
  // what the rule leaves of it. Of a statement whose end only the text
  // after it left unsure, what every reading reads alike of its start stays,
  // comment tags and all, unless the statement, read on through that text,
  // may carry a secret.
  const bool endUnseen = en.textCut || en.lineCut || !en.endsLine;
  e->textCut = endUnseen || en.endUnsure || en.startUnsure || en.headerText;
  core::digest::DigestResult d =
      endUnseen ? core::digest::mysql::DigestOfCut(e->text) : core::digest::mysql::Digest(e->text);
  if (d.Verb.empty()) return;
  e->id = core::ident::IDFromBytes(d.Digest);
  e->digest = std::move(d.Digest);
  e->verb = std::move(d.Verb);
  e->tags = std::move(d.Tags);
  // Judged before hiding, and only where it matters (the rule reads the
  // whole text).
  const bool mayKeep =
      e->textCut && en.keep && !endUnseen && !en.startUnsure && !en.headerText && inside == 0 && !en.secretNearby;
  const bool secret = (mayKeep || (!e->textCut && !e->tags.empty())) && core::sqltext::MayCarrySecrets(e->text);
  const bool keepStart = mayKeep && !secret;
  if (keepStart) {
    const std::string_view text = e->text;
    const std::string_view start = text.substr(0, *en.keep);
    e->tags = core::digest::mysql::Digest(std::string(start)).Tags;
    e->text = std::string(start) + core::sqltext::HideLiterals(text.substr(start.size()));
  } else if (e->textCut) {
    e->text = core::sqltext::HideLiterals(e->text);
  }
  if (!e->tags.empty() && ((e->textCut && !keepStart) || secret)) keepAgentMarkOnly(e->tags);
  e->digestTrunc = d.Truncated;
  if (!e->connectionId.empty()) {
    auto it = connDatabases_.find(e->connectionId);
    e->database = it == connDatabases_.end() || it->second.empty() ? kNullDatabase : it->second;
  } else {
    e->database = en.database ? *en.database : kUnknownDatabase;
  }
  emit_(std::move(e));
}

}  // namespace bw::bw_mysql_metrics::slowlog::parser
