#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bw-mysql-metrics/innodbstatus/sections_internal.h"
#include "core/digest/mysql/mysql.h"
#include "core/ident/ident.h"
#include "text/number.h"

namespace bw::bw_mysql_metrics::innodbstatus {

namespace {

struct MessagePrefix {
  std::string_view text;
  // Whether an error without a statement is worth an event.
  bool report;
};

constexpr MessagePrefix kInnodbMessagePrefixes[] = {
    {"Error in foreign key constraint creation for ", true},
    {"Error in dropping of a foreign key constraint of ", true},
    {"Syntax error in dropping of a foreign key constraint of ", true},
    {"Foreign key constraint fails for ", true},
    {"Cannot DISCARD table ", false},
    {"Cannot drop table ", false},
    {"Cannot truncate table ", false},
    {"InnoDB: Renaming table ", false},
};

// The unsigned decimal between a prefix and a suffix of line (both known to
// be there); 0 when it does not read as one.
uint64_t numberBetween(std::string_view line, size_t prefix, size_t suffix) {
  if (line.size() < prefix + suffix) return 0;
  const std::string_view n = line.substr(prefix, line.size() - prefix - suffix);
  return text::ParseNumber<uint64_t>(n).value_or(0);
}

// The first of innodbMessagePrefixes found in line: its message (from the
// prefix to the line's end, without trailing blanks and ':') and report
// flag into out. False when there is none.
bool takeMessage(std::string_view line, Parsed& out) {
  for (const MessagePrefix& p : kInnodbMessagePrefixes) {
    const size_t at = line.find(p.text);
    if (at == std::string_view::npos) continue;
    std::string_view message = line.substr(at);
    while (!message.empty() && (message.back() == ' ' || message.back() == '\t' || message.back() == ':')) {
      message.remove_suffix(1);
    }
    out.fkShort = std::string(message);
    out.fkReport = p.report;
    return true;
  }
  return false;
}

std::string join(Lines lines, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

}  // namespace

Outcome parseDeadlock(bool firstRead, Lines lines, ParserState& state, Parsed& out) {
  const uint64_t identity = core::ident::IDFromString(join(lines, ""));
  // A deadlock that predates the collector is only remembered.
  if (firstRead) {
    state.lastDeadlockID = identity;
    return Outcome::kOk;
  }
  if (identity == state.lastDeadlockID) return Outcome::kOk;
  // Remembered before anything can fail, so a deadlock that cannot be
  // reported fails one parse only.
  state.lastDeadlockID = identity;

  std::map<uint64_t, uint64_t> queryOf;  // transaction number → query identifier
  std::vector<bool> statement(lines.size());
  for (const DeadlockStatement& s : deadlockStatements(lines)) {
    std::fill(statement.begin() + static_cast<std::ptrdiff_t>(s.begin),
              statement.begin() + static_cast<std::ptrdiff_t>(s.reach), true);
    // A statement that runs to the end of the section never ended.
    if (!s.ended) continue;
    std::string text;
    for (std::string_view line : lines.subspan(s.begin, s.end - s.begin)) (text += line) += ' ';
    // One whose end is unknown (the server cut it, or a line of its own may
    // have passed for InnoDB's, or may in another reading) may have held a
    // secret word past that end. (One that ran under another reading, which
    // puts its literals and comments elsewhere, is digested with theirs
    // hidden: core::digest::mysql.)
    core::digest::DigestResult d =
        s.unsure ? core::digest::mysql::DigestOfCut(std::move(text)) : core::digest::mysql::Digest(std::move(text));
    if (d.Verb.empty()) continue;
    const uint64_t id = core::ident::IDFromBytes(d.Digest);
    queryOf[s.trx] = id;
    out.digests.push_back({id, std::move(d.Digest)});
  }
  // InnoDB's roll-back line ends the section: the last one outside the
  // statements.
  std::optional<std::string_view> rollBack;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (!statement[k] && isRollBack(lines[k])) rollBack = lines[k];
  }
  if (!rollBack) return Outcome::kMalformed;
  const uint64_t victimTrx = numberBetween(*rollBack, kRollBack.size(), 1);
  auto victim = queryOf.find(victimTrx);
  if (victim == queryOf.end() || victim->second == 0) return Outcome::kMalformed;
  for (const auto& [number, id] : queryOf) {
    if (number != victimTrx && id != 0) {
      out.deadlock = Deadlock{victim->second, id};
      return Outcome::kOk;
    }
  }
  return Outcome::kMalformed;
}

void extractForeignKeyError(Lines lines, Parsed& out) {
  out.fkReport = !lines.empty();
  out.fkError = join(lines, "\n");
  const ForeignKeyStatement fk = foreignKeyStatement(lines, lines.size());
  // InnoDB's own lines: those before the thread line (without one, the
  // first: MySQL may quote the statement on the lines after it).
  const size_t own = fk.thread ? *fk.thread : std::min<size_t>(lines.size(), 1);
  for (size_t k = 0; k < own; ++k) {
    if (takeMessage(lines[k], out)) return;
  }
  if (!fk.thread) return;
  const std::string_view thread = lines[*fk.thread];
  size_t end = *fk.thread + 1;
  if (fk.otherMessage) {
    // The message the defaults read may lie inside the statement: the
    // statement runs to the other reading's message, InnoDB's own, and only
    // what lies before the first is taken as its words.
    takeMessage(lines[*fk.otherMessage], out);
    end = *fk.otherMessage;
    out.fkQueryUnsure = true;
    out.fkQueryUnsureAt = join(lines.subspan(*fk.thread + 1, *fk.message - *fk.thread - 1), "\n").size();
  } else if (fk.message) {
    takeMessage(lines[*fk.message], out);
    end = *fk.message;
    // Cut, or read closed up to InnoDB's message only in another reading
    // than the defaults: it ran under that one.
    out.fkQueryUnsure = statementCut(thread, lines[end], true) ||
                        closedOnlyInAnotherReading(lines, thread, end, StatementSection::kForeignKey);
  } else {
    // No message after it: the statement may reach as far as the server's
    // bound, its end unknown.
    while (end < lines.size() && mayBeStatementOf(thread, lines[end], true)) ++end;
    out.fkQueryUnsure = true;
  }
  if (end > *fk.thread + 1) out.fkQuery = join(lines.subspan(*fk.thread + 1, end - *fk.thread - 1), "\n");
}

}  // namespace bw::bw_mysql_metrics::innodbstatus
