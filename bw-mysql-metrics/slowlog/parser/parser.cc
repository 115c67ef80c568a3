#include "bw-mysql-metrics/slowlog/parser/parser.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "core/digest/mysql/mysql.h"
#include "core/sqltext/secrets.h"
#include "core/ident/ident.h"
#include "bw-mysql-metrics/slowlog/parser/parser_internal.h"
#include "queryagent/filter/agent_tag.h"
#include "log/format.h"
#include "proto/utils/stringlru.h"
#include "text/linecut/line_cut.h"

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

// The value after "key" at a word start in a header line, up to the next
// blank; nullopt when the key is absent.
std::optional<std::string_view> headerToken(std::string_view line, std::string_view key) {
  for (size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
    if (at > 0 && !isSpace(line[at - 1]) && line[at - 1] != '#') continue;
    return firstToken(line.substr(at + key.size()));
  }
  return std::nullopt;
}

// A line quoted in the log: where the file is not what the parser expects,
// the line it refuses may be a statement's, literals and all, and the word
// that makes the statement a secret's may stand on another of its lines,
// so no line is judged alone: every quoted line loses its literals.
std::string shown(std::string_view line) {
  // A header line is a comment to the secret rule, which would hide it
  // whole; its words say what went wrong, so only its literals go.
  if (line.starts_with('#')) return "#" + core::sqltext::HideLiterals(line.substr(1));
  return core::sqltext::HideLiterals(line);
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

void Parser::Line(std::string_view line) {
  if (line.empty() || isStartupHeader(line)) {
    Flush();
    state_ = State::kTime;
    // The banner is written again each time FLUSH SLOW LOGS reopens the
    // file, and MariaDB writes no new time line for the entries of the
    // second it was already in: their time is still the last one. After a
    // real restart the first entry carries its own time line.
    if (line.empty()) lastTime_.reset();
    return;
  }
  const bool wasFirst = state_ == State::kTime;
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
  if (next == State::kTime && !wasFirst && !userLineRefused) next = timeState(line);
  state_ = next;
}

void Parser::Flush() {
  if (state_ == State::kQuery && cur_ && !cur_->text.empty()) emit();
  cur_.reset();
}

Parser::State Parser::timeState(std::string_view line) {
  std::optional<TimePoint> t;
  if (line.starts_with(kTimePrefix)) {
    t = internal::parseTime(line.substr(kTimePrefix.size()));
    if (!t || *t <= internal::minTime()) {
      logf(LogLevel::kWarn, kCannotParseTime, shown(line));
      lastTime_.reset();
      return State::kTime;
    }
    lastTime_ = t;
  } else if (line.starts_with(kUserPrefix) && lastTime_) {
    t = lastTime_;
  } else {
    return State::kTime;
  }
  cur_ = std::make_shared<QueryEvent>();
  cur_->completionTs = *t;
  entryDatabase_.reset();
  textCut_ = false;
  lineCut_ = false;
  if (line.starts_with(kUserPrefix)) return userState(line);
  return State::kUser;
}

Parser::State Parser::userState(std::string_view line) {
  if (!line.starts_with(kUserPrefix)) {
    logf(LogLevel::kDebug, kCannotParseUserLine, shown(line));
    return State::kTime;
  }
  // Groups: usr1, usr2, host, the bracket group, addr, the Id group, id.
  re2::StringPiece g[8];
  if (!userHostRegexp().Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_BOTH, g, 8)) {
    logf(LogLevel::kWarn, kCannotParseUserLine, shown(line));
    return State::kTime;
  }
  cur_->user = std::string(view(g[1].empty() ? g[2] : g[1]));
  std::string_view origin = trimSpace(view(g[3]));
  if (origin.empty()) origin = trimSpace(view(g[5]));
  cur_->origin = std::string(origin);
  cur_->connectionId = std::string(trimSpace(view(g[7])));
  return State::kMeta;
}

Parser::State Parser::metaState(std::string_view line) {
  if (!line.starts_with(kQueryTimePrefix)) {
    if (isHeaderLine(line) && !line.starts_with(kTimePrefix) && !line.starts_with(kUserPrefix)) {
      headerFields(line);
      return State::kMeta;
    }
    logf(LogLevel::kDebug, kCannotParseMetaLine, shown(line));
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
      logf(LogLevel::kWarn, kCannotParseMetaLine, shown(line));
      return State::kTime;
    }
    v = {view(g[1]), view(g[2]), view(g[3]), view(g[4])};
  }
  auto queryTime = internal::parseSeconds(v[0]);
  if (!queryTime || *queryTime < 0) {
    logf(LogLevel::kWarn, kCannotParseQueryTime, shown(line));
    return State::kTime;
  }
  if (*queryTime > kMaxQueryTime) {
    if (*queryTime > kUnderflowLow && *queryTime < kUnderflowHigh) {
      queryTime = kOneMicrosecond;
    } else {
      logf(LogLevel::kWarn, kInvalidQueryTime, shown(v[0]), *queryTime, kMaxQueryTime, shown(line));
      return State::kTime;
    }
  }
  cur_->duration = nanoseconds(static_cast<int64_t>(*queryTime * 1e9));
  cur_->timestamp = cur_->completionTs - cur_->duration;

  auto lockTime = internal::parseSeconds(v[1]);
  if (!lockTime || *lockTime < 0) {
    logf(LogLevel::kWarn, kCannotParseLockTime, shown(line));
    return State::kTime;
  }
  if (*lockTime > *queryTime) lockTime = kOneMicrosecond;
  cur_->lockTime = nanoseconds(static_cast<int64_t>(*lockTime * 1e9));

  auto rowsSent = internal::parseCount(v[2]);
  if (!rowsSent) {
    logf(LogLevel::kWarn, kCannotParseRowsSent, shown(line));
    return State::kTime;
  }
  cur_->rowsAffected = *rowsSent;
  // MySQL 8 may log further fields after the number (log_slow_extra).
  auto rowsExamined = internal::parseCount(firstToken(v[3]));
  if (!rowsExamined) {
    logf(LogLevel::kWarn, kCannotParseRowsExamined, shown(line));
    return State::kTime;
  }
  cur_->rowsExamined = *rowsExamined;
  return State::kQuery;
}

Parser::State Parser::queryState(std::string_view line) {
  if (line.starts_with(kTimePrefix) || line.starts_with(kUserPrefix)) {
    emit();
    return State::kTime;
  }
  QueryEvent& e = *cur_;
  if (!e.text.empty()) {
    if (textCut_ || e.text.size() + 1 + line.size() > kMaxTextBytes) {
      cutText();
      return State::kQuery;
    }
    e.text += '\n';
    e.text += line;
    noteLineCut(line);
    return State::kQuery;
  }
  if (line.starts_with("SET ") && line.ends_with(";")) {
    for (std::string_view prefix : kSetSkipPrefixes) {
      if (line.starts_with(prefix)) return State::kQuery;
    }
  }
  if (line.starts_with("use ") && line.ends_with(";")) {
    std::string_view db = line.substr(4, line.size() - 5);
    while (!db.empty() && db.front() == '`') db.remove_prefix(1);
    while (!db.empty() && db.back() == '`') db.remove_suffix(1);
    setDatabase(std::string(db));
    return State::kQuery;
  }
  if (line.starts_with(kAdminPrefix)) {
    adminCommand(line);
    return State::kQuery;
  }
  if (isHeaderLine(line)) {
    headerFields(line);
    return State::kQuery;
  }
  if (line.size() > kMaxTextBytes) cutText();
  e.text.assign(line.substr(0, kMaxTextBytes));
  noteLineCut(line);
  return State::kQuery;
}

// The readers keep the first kMaxLineBytes of a longer line and drop the
// rest: a line of that length may have lost its end (a whole line of
// exactly that length is taken for one that did).
void Parser::noteLineCut(std::string_view line) {
  if (line.size() >= text::linecut::kMaxLineBytes) lineCut_ = true;
}

// The rest of an overlong statement is left out; said once per parser.
void Parser::cutText() {
  if (!textCutLogged_) logf(LogLevel::kWarn, kTextCut, kMaxTextBytes);
  textCut_ = textCutLogged_ = true;
}

// The fields of a skipped header line the parser uses: the connection
// ("Thread_id:" or "Id:") when the user line named none, and the database
// ("Schema:", written "Schema: d1  QC_hit: No", empty as "Schema:   QC_hit").
void Parser::headerFields(std::string_view line) {
  if (cur_->connectionId.empty()) {
    auto id = headerToken(line, "Thread_id:");
    if (!id) id = headerToken(line, "Id:");
    if (id) cur_->connectionId = std::string(*id);
  }
  constexpr std::string_view kSchema = "Schema:";
  const size_t at = line.find(kSchema);
  if (at == std::string_view::npos || (at > 0 && !isSpace(line[at - 1]))) return;
  std::string_view rest = line.substr(at + kSchema.size());
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  rest = rest.substr(0, rest.find("  "));
  setDatabase(std::string(trimSpace(rest)));
}

void Parser::setDatabase(std::string database) {
  const std::string& id = cur_->connectionId;
  if (!id.empty()) {
    auto [evicted, status] = connLRU_->Push(id);
    if (status == proto::utils::stringlru::PushStatus::kEvicted) connDatabases_.erase(evicted);
    connDatabases_[id] = database;
  }
  entryDatabase_ = std::move(database);
}

void Parser::adminCommand(std::string_view line) {
  while (line.ends_with(';')) line.remove_suffix(1);
  std::string_view rest = line.substr(kAdminPrefix.size());
  const std::string_view command = rest.substr(0, rest.find(' '));
  if (command == "Ping") return;
  if (command == "Quit") {
    connDatabases_.erase(cur_->connectionId);
    connLRU_->Evict(cur_->connectionId);
    return;
  }
  if (command == "Prepare") {
    cur_->action = "prepare";
    return;
  }
  if (adminCommandsSeen_.size() < kMaxAdminCommandsNamed && adminCommandsSeen_.emplace(command).second) {
    logf(LogLevel::kInfo, kAdminCommand, shown(command), shown(line));
  }
}

void Parser::emit() {
  std::shared_ptr<QueryEvent> e = std::move(cur_);
  if (!e || e->text.empty()) return;
  if (e->text.back() == ';') e->text.pop_back();
  // A statement whose end was left out may hold its secret word there,
  // unseen: the rule takes it for one that holds it, in its digest too. Its
  // text is hidden here, once, so the sample, the query log and everything
  // after the parser see only what the rule leaves of it.
  e->textCut = textCut_ || lineCut_;
  core::digest::DigestResult d =
      e->textCut ? core::digest::mysql::DigestOfCut(e->text) : core::digest::mysql::Digest(e->text);
  if (d.Verb.empty()) return;
  e->id = core::ident::IDFromBytes(d.Digest);
  e->digest = std::move(d.Digest);
  e->verb = std::move(d.Verb);
  e->tags = std::move(d.Tags);
  if (e->textCut) e->text = core::sqltext::HideLiterals(e->text);
  if (!e->tags.empty() && (e->textCut || core::sqltext::MayCarrySecrets(e->text))) keepAgentMarkOnly(e->tags);
  e->digestTrunc = d.Truncated;
  if (!e->connectionId.empty()) {
    auto it = connDatabases_.find(e->connectionId);
    e->database = it == connDatabases_.end() || it->second.empty() ? kNullDatabase : it->second;
  } else {
    e->database = entryDatabase_ ? *entryDatabase_ : kUnknownDatabase;
  }
  emit_(std::move(e));
}

}  // namespace bw::bw_mysql_metrics::slowlog::parser
