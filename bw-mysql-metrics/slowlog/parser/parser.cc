#include "bw-mysql-metrics/slowlog/parser/parser.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/digest/mysql/mysql.h"
#include "core/sqltext/raw_tokens.h"
#include "core/sqltext/secrets.h"
#include "core/ident/ident.h"
#include "bw-mysql-metrics/slowlog/parser/open_token.h"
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
constexpr int64_t kZones = 15 * 3600;  // the farthest a zone lies from UTC, and more

// The statement's start a SET line gives, in Unix seconds.
std::optional<int64_t> setLineStart(std::string_view line) {
  constexpr std::string_view kKey = "timestamp=";
  const size_t at = line.rfind(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(at + kKey.size());
  digits.remove_suffix(1);  // ';'
  const auto start = text::ParseNumber<int64_t>(digits);
  if (!start) return std::nullopt;
  return *start;
}

bool setLineFits(std::string_view line, TimePoint completion, nanoseconds duration) {
  const auto start = setLineStart(line);
  if (!start) return false;
  const int64_t end = duration_cast<seconds>(completion.time_since_epoch()).count();
  const int64_t ran = duration_cast<seconds>(duration).count();
  return *start >= end - ran - kZones - 2 && *start <= end + kZones + 2;
}

// Whether a backquoted name that runs to the end of the line, before a
// final ';', is closed there: in it "``" stands for one backquote, so an odd
// run of backquotes closes it.
bool closesName(std::string_view line) {
  if (!line.ends_with("`;")) return false;
  size_t run = 0;
  while (run + 1 < line.size() && line[line.size() - 2 - run] == '`') ++run;
  return run % 2 == 1;
}

// A "use" line that names its database whole; one whose backquoted name
// holds a line break (or a ';' and a line break) goes on.
bool isUseLine(std::string_view line) {
  if (!line.starts_with("use ") || !line.ends_with(";")) return false;
  if (!line.starts_with("use `")) return true;
  const std::string_view name = line.substr(5, line.size() - 6);
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '`') continue;
    if (i + 1 < name.size() && name[i + 1] == '`') {
      ++i;
      continue;
    }
    return i + 1 == name.size();
  }
  return false;
}

std::string useDatabase(std::string_view line) {
  std::string_view db = line.substr(4, line.size() - 5);
  if (db.size() >= 2 && db.front() == '`' && db.back() == '`') {
    // The server quotes the name as a name: "``" stands for one backquote.
    std::string name;
    for (size_t i = 1; i + 1 < db.size(); ++i) {
      name += db[i];
      if (db[i] == '`' && db[i + 1] == '`') ++i;
    }
    return name;
  }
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
    prevTime_.reset();
    startUnsure_ = true;
    openToken_.reset();
    return;
  }
  if (holding_ && !cur_.setSeen && held_.ends_with(';') && (startsEntry(line) || isStartupHeader(line)) &&
      !headerTextTakes(line)) {
    // Before its SET line, the entry held showed a line the server ends
    // only a statement with (or its "use" line, which the SET line
    // follows), where no name runs on: it was the pending statement's text
    // (a literal quoting a header), and this line starts the next entry.
    // So every entry keeps its own header.
    reject();
    state_ = State::kQuery;
  }
  if (holding_) {
    if (held_.size() + 1 + line.size() > kMaxTextBytes) {
      confirm();  // lines held as long as a statement's text may be: taken for the server's
    } else {
      held_ += '\n';
      held_ += line;
    }
  }
  const bool wasCollecting = collecting_;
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
  if (wasCollecting && collecting_) {
    // The lines up to the first of the next statement.
    if (cur_.begun) {
      collecting_ = false;
    } else if (header_.size() + 1 + line.size() > kMaxTextBytes) {
      collecting_ = false;
      headerLost_ = true;
    } else {
      (header_ += '\n') += line;
    }
  }
}

void Parser::Idle() {
  // The server writes an entry at once, so nothing more of this statement
  // is coming: the next line is another entry's header.
  if (holding_ || state_ != State::kQuery || !cur_.ev || !cur_.begun || !cur_.endsLine) return;
  tellEnds(&cur_);
  emit(cur_);
  cur_ = entry{};
  state_ = State::kTime;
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
  }
  const bool statement = inStatement && cur_.ev && !cur_.ev->text.empty();
  tellEnds(statement ? &cur_ : nullptr);
  if (statement) {
    // Its end is the end of what was read: nothing after it can lie inside.
    emit(cur_);
  }
  cur_ = entry{};
}

Parser::State Parser::timeState(std::string_view line) {
  std::optional<TimePoint> t;
  if (line.starts_with(kTimePrefix)) {
    t = internal::parseTime(line.substr(kTimePrefix.size()));
    if (!t && holding_) return reject();
    if (!t || *t <= internal::minTime()) {
      // A time the server wrote (a session's own timestamp), or a line a
      // name in the header held: it costs at most the entry it starts,
      // which takes its time from its SET line; the entries after it keep
      // the last time read.
      if (holding_) confirm();
      logf(LogLevel::kWarn, kCannotParseTime, shown(line));
      untimed_ = true;
      return State::kTime;
    }
    prevTime_ = std::exchange(lastTime_, t);
    untimed_ = false;
  } else if (line.starts_with(kUserPrefix)) {
    // MariaDB writes a time line only when the second changes: a file
    // begun in the second of the last entry of the one before starts
    // without one, and so does what follows a break.
    if (lastTime_ && !untimed_) t = lastTime_;
  } else {
    // After the banner the server writes its two lines, then entries.
    if (holding_ && !(bannerHeld_ && isBannerLine(line))) return reject();
    return State::kTime;
  }
  cur_ = entry{};
  cur_.ev = std::make_shared<QueryEvent>();
  if (t) cur_.ev->completionTs = *t;
  cur_.timeFromSet = !t;
  untimed_ = untimed_ && !cur_.timeFromSet;
  cur_.ownTime = line.starts_with(kTimePrefix);
  cur_.startUnsure = std::exchange(startUnsure_, false);
  if (line.starts_with(kUserPrefix)) return userState(line);
  return State::kUser;
}

// An entry without a time line to take: its time is what the server's
// time line would read, the statement's start plus its Query_time in the
// server's zone, in whole seconds. A SET line that gives no time later
// than the log's bound is a warning's text, not the server's.
bool Parser::timeFromSetLine(std::string_view line) {
  QueryEvent& e = *cur_.ev;
  const auto start = setLineStart(line);
  if (!start || *start > duration_cast<seconds>(TimePoint::max().time_since_epoch()).count() / 2) return false;
  const TimePoint end = floor<seconds>(TimePoint(seconds(*start) + zoneOffset_) + e.duration);
  if (end <= internal::minTime()) return false;
  e.completionTs = end;
  e.timestamp = end - e.duration;
  cur_.timeFromSet = false;
  cur_.setSeen = true;
  return true;
}

// Whether a SET line gives the current entry's start: in the server's zone
// where its time lines showed it (its time line reads the start plus the
// Query_time, to within a second or two), else in any zone.
bool Parser::setLineFitsEntry(std::string_view line) const {
  const QueryEvent& e = *cur_.ev;
  if (!zoneKnown_) return setLineFits(line, e.completionTs, e.duration);
  const auto start = setLineStart(line);
  if (!start) return false;
  const int64_t end = duration_cast<seconds>(e.completionTs.time_since_epoch()).count() - zoneOffset_.count();
  const int64_t ran = duration_cast<seconds>(e.duration).count();
  return *start >= end - ran - 2 && *start <= end + 2;
}

// The server's zone, from an entry whose time line and SET line are both
// its own: zones lie whole quarter hours from UTC, and the time line reads
// the start plus the Query_time to within a second.
void Parser::learnZone(std::string_view line) {
  const QueryEvent& e = *cur_.ev;
  // Once per time line is enough: the entries after it in its second say
  // the same.
  if (zoneKnown_ && zoneSeenAt_ == e.completionTs) return;
  zoneSeenAt_ = e.completionTs;
  const auto start = setLineStart(line);
  if (!start || !setLineFits(line, e.completionTs, e.duration)) return;
  constexpr int64_t kQuarter = 900;
  const int64_t off = duration_cast<seconds>(e.completionTs.time_since_epoch()).count() - *start -
                      duration_cast<seconds>(e.duration).count();
  const int64_t zone = (off >= 0 ? off + kQuarter / 2 : off - kQuarter / 2) / kQuarter * kQuarter;
  if (std::abs(off - zone) > 2 || std::abs(zone) > kZones) return;
  zoneOffset_ = seconds(zone);
  zoneKnown_ = true;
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
  bool underflowed = false;
  if (*queryTime > kMaxQueryTime) {
    if (*queryTime > kUnderflowLow && *queryTime < kUnderflowHigh) {
      queryTime = kOneMicrosecond;
      underflowed = true;
    } else {
      logf(LogLevel::kWarn, kInvalidQueryTime, shown(v[0]), shown(v[0]), kMaxQueryTime, shown(line));
      return State::kTime;
    }
  }
  QueryEvent& e = *cur_.ev;
  e.duration = underflowed ? microseconds(1) : nanoseconds(internal::secondsToNanoseconds(v[0], *queryTime));
  e.timestamp = e.completionTs - e.duration;

  if (!lockTime || *lockTime < 0) {
    logf(LogLevel::kWarn, kCannotParseLockTime, shown(line));
    return State::kTime;
  }
  e.lockTime = *lockTime > *queryTime ? microseconds(1) : nanoseconds(internal::secondsToNanoseconds(v[1], *lockTime));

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
    if (c.useName.size() <= kMaxTextBytes) (c.useName += '\n') += line;
    c.useOpen = !closesName(line);
    // (past a text's bound it is no name of the server's: unknown)
    if (!c.useOpen) {
      const std::string name = std::exchange(c.useName, {});
      setDatabase(name.size() > kMaxTextBytes ? std::string() : useDatabase(name));
    }
    return State::kQuery;
  }
  // A "use" line in MariaDB's warnings part is the entry's only where the
  // server's SET line follows it.
  std::optional<std::string> use = std::exchange(c.warningsUse, std::nullopt);
  if (isSetLine(line)) {
    QueryEvent& e = *c.ev;
    if (c.timeFromSet) {
      if (!timeFromSetLine(line)) {
        c.headerText = true;  // not the server's: a warning's text
      } else if (use) {
        setDatabase(std::move(*use));
      }
      return State::kQuery;
    }
    if (!c.ownTime && prevTime_ && !setLineFits(line, e.completionTs, e.duration) &&
        setLineFits(line, *prevTime_, e.duration)) {
      // The entry's time is the last "# Time: " line's, and its SET line
      // the statement's start: where that fits only the line before, the
      // last one was a statement's text (a literal that held an entry), and
      // the server's own last line is the one before.
      e.completionTs = *prevTime_;
      e.timestamp = e.completionTs - e.duration;
      lastTime_ = prevTime_;
    }
    if (c.open == entry::Open::kWarnings && !setLineFitsEntry(line)) {
      c.headerText = true;  // a warning that quotes such a line
      return State::kQuery;
    }
    c.setSeen = true;
    if (use) setDatabase(std::move(*use));
    learnZone(line);
    return State::kQuery;
  }
  if (isUseLine(line)) {
    if (c.open == entry::Open::kWarnings) {
      c.warningsUse = useDatabase(line);
    } else {
      setDatabase(useDatabase(line));
    }
    return State::kQuery;
  }
  if (line.starts_with("use `")) {
    // A database whose name holds a line break.
    c.open = entry::Open::kNone;
    c.useOpen = c.headerText = true;
    c.useName = line;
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

// Whether the line is sure to go on a name, a plan or warnings MariaDB
// printed raw in the entry's header, whose lines may end with ';': a plan
// or warnings take any line, a name only the line that ends it (the
// thread line's "  QC_hit:" field).
bool Parser::headerTextTakes(std::string_view line) const {
  switch (cur_.open) {
    case entry::Open::kExplain:
    case entry::Open::kWarnings: return true;
    case entry::Open::kThread: return threadLineEnds(line);
    case entry::Open::kNone: return cur_.useOpen;
  }
  return false;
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
  if (c.open == entry::Open::kThread) {
    // The database's name holds a line break: it runs to the field after it.
    const bool ends = threadLineEnds(line);
    if (c.threadSchema && c.threadSchema->size() <= kMaxTextBytes) {
      (*c.threadSchema += '\n') += ends ? line.substr(0, line.find("  ")) : line;
    }
    if (ends) {
      c.open = entry::Open::kNone;
      // A name past a text's bound is none of the server's: unknown.
      if (c.threadSchema) setDatabase(c.threadSchema->size() > kMaxTextBytes ? std::string() : *c.threadSchema);
      c.threadSchema.reset();
    }
  }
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
  if (c.threadSchema) setDatabase(c.threadSchema->size() > kMaxTextBytes ? std::string() : *c.threadSchema);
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
  // The statement is whole up to here: the end before it that waited for
  // this text is told now, before this end.
  tellEnds(&cur_);
  if (cur_.setSeen) {
    // The server wrote a SET line before this statement, so it writes one
    // before the next: until the entry the header starts shows it, the
    // header may be the statement's own.
    startHold(line);
    return State::kTime;
  }
  ended(cur_, line);
  return State::kTime;
}

void Parser::startHold(std::string_view line) {
  pending_ = std::move(cur_);
  cur_ = entry{};
  holding_ = true;
  bannerHeld_ = isStartupHeader(line);
  held_.assign(line);
  heldTime_ = lastTime_;
  heldPrevTime_ = prevTime_;
}

// The entry after the pending one has the server's shape: the pending
// statement ended at the header.
void Parser::confirm(std::string_view header) {
  holding_ = bannerHeld_ = false;
  if (header.empty()) header = held_;
  ended(pending_, header);
  held_.clear();
  pending_ = entry{};
  if (cur_.database) applyDatabase(cur_);
}

// The lines since the header are not an entry the server wrote: they go
// on the pending statement.
Parser::State Parser::reject() {
  holding_ = bannerHeld_ = false;
  cur_ = std::move(pending_);
  pending_ = entry{};
  lastTime_ = heldTime_;
  prevTime_ = heldPrevTime_;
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

bool Parser::mayEndInside(const entry& e) {
  return !e.lineCut && !e.textCut && e.endsLine && core::sqltext::MayEndInside(e.ev->text);
}

// The statement e ended at a header (header: the lines from it up to the
// next statement, as far as they are read yet). One whose end may lie
// inside a token waits for the next statement's text; the rest goes out.
void Parser::ended(entry& e, std::string_view header) {
  if (!mayEndInside(e)) {
    emit(e);
    return;
  }
  waiting_ = std::move(e);
  e = entry{};
  header_.assign(header);
  headerLost_ = false;
  collecting_ = true;
}

// Of a statement whose end is hidden, what stays: what every reading reads
// alike of its start, up to the first token some reading leaves open at
// its end (the token's bytes are a literal's whatever the statement was).
void Parser::hideEnd(entry& e) {
  e.endUnsure = true;
  const std::string_view text = e.ev->text;
  size_t keep = core::sqltext::ReadAlikeUpTo(text);
  const auto readings = core::sqltext::SentTextReadings(text);
  if (!readings) keep = 0;
  for (const core::sqltext::RawReading& r : readings ? *readings : std::vector<core::sqltext::RawReading>{}) {
    if (auto open = internal::OpenAtEnd(text, r)) keep = std::min(keep, open->begin);
  }
  e.keep = keep;
}

// Tells the end of the waiting statement by the text after it (next; null
// where none came): next lies inside the statement only where a reading
// that leaves the statement open, read on through the header lines and
// next, closes it at next's own final ';' (the server writes a statement
// whole). A reading that reads on past next takes the statement for one
// that failed, or one that holds more than one entry: either way next is
// an entry of its own. Where some reading closes it there, or next's end
// was never read, the reader cannot tell: the statement keeps only its
// start, and what of next lies inside the token goes as one literal, the
// rest of next hidden likewise. Either way both count.
void Parser::tellEnds(entry* next) {
  if (!waiting_.ev) return;
  entry w = std::move(waiting_);
  waiting_ = entry{};
  collecting_ = false;
  const bool headerLost = std::exchange(headerLost_, false);
  std::string header = std::move(header_);
  header_.clear();
  const std::string_view own = w.ev->text;
  const std::string_view text = next != nullptr && next->ev ? std::string_view(next->ev->text) : std::string_view();
  // A statement the server ran under its defaults cannot end inside a
  // token of theirs: one that does failed, or holds the header after it
  // and more (a literal that holds whole entries), whose start may be a
  // secret's. Either way its text is not what ran.
  bool unsure = core::sqltext::EndsInside(own, core::sqltext::RawReading{});
  // Read as written or not, the next text may then lie inside that token.
  if (unsure && next != nullptr && next->ev) next->wordsUnsure = true;
  if (!text.empty()) {
    const bool seen = !headerLost && next->endsLine && !next->lineCut && !next->textCut;
    std::string before;
    before.reserve(own.size() + header.size() + 1);
    ((before += own) += '\n') += header;
    std::string joined;
    joined.reserve(before.size() + text.size() + 1);
    ((joined += before) += '\n') += text;
    if (next->wordsUnsure) {
      // Where the defaults' token is still open after the next text, the
      // entries after it may lie inside it too, until one closes it.
      if (auto open = internal::OpenAtEnd(joined, core::sqltext::RawReading{})) next->openAfter = open->opener;
    }
    size_t inside = 0;
    // Where the first token such a reading leaves open begins.
    size_t opened = own.size();
    const auto readings = core::sqltext::SentTextReadings(joined);
    bool inToken = !readings;
    if (!readings) inside = std::string_view::npos;
    for (const core::sqltext::RawReading& r : readings ? *readings : std::vector<core::sqltext::RawReading>{}) {
      if (!core::sqltext::EndsInside(own, r) || (seen && core::sqltext::EndsInside(joined, r))) continue;
      inToken = true;
      const auto open = internal::OpenAtEnd(before, r);
      inside = std::max(inside, open ? internal::ContinuedEnd(*open, text) : std::string_view::npos);
      if (const auto end = internal::OpenAtEnd(own, r)) opened = std::min(opened, end->begin);
    }
    if (inToken) {
      unsure = true;
      next->startUnsure = true;
      // What may lie inside the token goes as one literal, where the rest
      // reads as it does alone. Where that part ends inside a token of the
      // text's own readings (the quote that closes one opens another), each
      // reading takes the other's literals for words: a text that reads
      // whole alone under the defaults is hidden by its own readings, as
      // the statement of its own it most likely is (an escaped quote after
      // an escaped quote), and any other is hidden whole.
      if (inside != 0 && inside != std::string_view::npos && core::sqltext::MayEndInside(text.substr(0, inside))) {
        inside = core::sqltext::EndsInside(text, core::sqltext::RawReading{}) ? std::string_view::npos : 0;
      }
      next->inside = std::max(next->inside, inside);
      w.secretNearby = core::sqltext::MayCarrySecrets(joined);
      // Where the next text may begin inside the token, the statement's
      // own text ends where the token opens: what follows may be the
      // token's, in the digest too.
      if (inside != 0 && opened < own.size()) {
        w.ev->text.resize(opened);
        w.ev->text += core::sqltext::kSecretPlaceholder;
      }
    }
  }
  if (unsure) hideEnd(w);
  emit(w);
}

// A line of the statement: kept within the text's bound, and noted where
// the reader may have cut it (it keeps the first kMaxLineBytes of a longer
// line, so a whole line of that length is taken for one that was).
void Parser::statementLine(std::string_view line) {
  entry& c = cur_;
  c.begun = true;
  // A SET line of the entry's time in the statement of an entry with
  // warnings: either of the two may be a warning's text quoting the
  // statement, so the reader cannot tell where the statement starts.
  if (c.warnings && isSetLine(line) && setLineFitsEntry(line)) c.headerText = true;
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
  c.warnings = c.warnings || c.open == entry::Open::kWarnings;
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

// Every statement the server logged counts, whatever its verb: one that is
// only a comment ran too ("Query was empty"), and took its time.
void Parser::emit(entry& en) {
  if (!en.ev || en.ev->text.empty() || en.timeFromSet) return;
  if (openToken_ && !en.wordsUnsure) {
    en.wordsUnsure = true;
    // The token is a statement's, and a statement's text is read within
    // kMaxTextBytes: past that many bytes no entry lies inside it.
    openBudget_ -= std::min(openBudget_, en.ev->text.size() + 1);
    const auto open = openBudget_ == 0 ? std::nullopt
                                       : internal::OpenAtEnd(*openToken_ + "\n" + en.ev->text, core::sqltext::RawReading{});
    if (open) {
      openToken_ = open->opener;
    } else {
      openToken_.reset();
    }
  }
  if (en.openAfter) {
    openToken_ = std::move(en.openAfter);
    openBudget_ = kMaxTextBytes;
  }
  const size_t inside = en.startUnsure ? en.inside : 0;
  std::shared_ptr<QueryEvent> e = std::move(en.ev);
  // What may be the rest of a token the statement before left open goes
  // as one literal, in the digest too.
  if (inside > 0) {
    e->text = inside >= e->text.size() ? std::string(core::sqltext::kSecretPlaceholder)
                                       : std::string(core::sqltext::kSecretPlaceholder) + e->text.substr(inside);
  }
  if (e->text.back() == ';') e->text.pop_back();
  if (e->text.empty()) return;  // nothing but the ';' the server ends it with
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
  if ((e->textCut || en.wordsUnsure) && core::sqltext::MayCarrySecrets(e->text)) {
    // Where the reader cannot tell a text's literals from its words, a
    // password may stand as a bare word: the value after a secret word
    // goes as a literal would, in the digest too (whose words are the
    // text's).
    std::string text = core::sqltext::HideValuesAfterSecretWords(e->text, core::sqltext::kSecretPlaceholder);
    if (text != e->text) {
      e->text = std::move(text);
      e->textCut = true;
    }
    std::string digest = core::sqltext::HideValuesAfterSecretWords(e->digest, "?");
    if (digest != e->digest) {
      e->digest = std::move(digest);
      e->id = core::ident::IDFromBytes(e->digest);
    }
  }
  if (!e->tags.empty() && ((e->textCut && !keepStart) || secret)) keepAgentMarkOnly(e->tags);
  e->digestTrunc = d.Truncated;
  if (!e->connectionId.empty()) {
    auto it = connDatabases_.find(e->connectionId);
    e->database = it == connDatabases_.end() || it->second.empty() ? kNullDatabase : it->second;
  } else {
    e->database = en.database && !en.database->empty() ? *en.database : kUnknownDatabase;
  }
  emit_(std::move(e));
}

}  // namespace bw::bw_mysql_metrics::slowlog::parser