#include <map>
#include <string>

#include "bw-mysql-metrics/innodbstatus/sections_internal.h"
#include "core/digest/mysql/mysql.h"
#include "core/ident/ident.h"
#include "text/number.h"

namespace bw::bw_mysql_metrics::innodbstatus {

namespace {

constexpr std::string_view kMySQLThread = "MySQL thread id ";
constexpr std::string_view kMariaDBThread = "MariaDB thread id ";

// MariaDB names itself in the thread line.
bool isThreadLine(std::string_view l) { return l.starts_with(kMySQLThread) || l.starts_with(kMariaDBThread); }

// The unsigned decimal between a prefix and a suffix of line (both known to
// be there); 0 when it does not read as one.
uint64_t numberBetween(std::string_view line, size_t prefix, size_t suffix) {
  if (line.size() < prefix + suffix) return 0;
  const std::string_view n = line.substr(prefix, line.size() - prefix - suffix);
  return text::ParseNumber<uint64_t>(n).value_or(0);
}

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

std::string join(Lines lines, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

}  // namespace

// The lines are views into one text: the bytes from the thread line's start
// to next's are what the server wrote of the two, with their line breaks.
// A line's white space trimmed away only lengthens what is measured.
bool statementCut(std::string_view thread, std::string_view next, bool foreignKey) {
  if (next.data() <= thread.data() + thread.size()) return false;
  const auto written = static_cast<size_t>(next.data() - thread.data()) - 1;  // without next's line break
  if (thread.starts_with(kMariaDBThread)) return written >= kMariaDBThreadTextBytes;
  const size_t statement = written > thread.size() ? written - thread.size() - 1 : 0;
  return written >= kMySQLThreadTextBytes || (foreignKey && statement >= kMySQLForeignKeyStatementBytes);
}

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

  constexpr std::string_view kTrxOpen = "*** (";
  constexpr std::string_view kTrxClose = ") TRANSACTION:";
  constexpr std::string_view kRollBack = "*** WE ROLL BACK TRANSACTION (";
  enum { kOutside, kBeforeThread, kInStatement } at = kOutside;
  uint64_t trx = 0;
  std::string_view thread;  // the transaction's thread line
  std::string statement;
  std::map<uint64_t, uint64_t> queryOf;  // transaction number → query identifier
  for (std::string_view line : lines) {
    if (at == kInStatement) {
      if (!line.starts_with("*** ")) {
        statement += line;
        statement += ' ';
        continue;
      }
      // The statement ends at the next "*** " line: MySQL numbers it
      // ("*** (1) WAITING FOR ..."), MariaDB does not ("*** CONFLICTING
      // WITH:"), and the lock details after it are no statement. The line
      // itself is then read like any other. A statement the server cut
      // may have held a secret word in the end left out.
      core::digest::DigestResult d = statementCut(thread, line, false)
                                         ? core::digest::mysql::DigestOfCut(std::move(statement))
                                         : core::digest::mysql::Digest(std::move(statement));
      if (!d.Verb.empty()) {
        const uint64_t id = core::ident::IDFromBytes(d.Digest);
        queryOf[trx] = id;
        out.digests.push_back({id, std::move(d.Digest)});
      }
      statement.clear();
      at = kOutside;
    }
    if (at == kBeforeThread) {
      if (isThreadLine(line)) {
        at = kInStatement;
        thread = line;
      }
      continue;
    }
    if (line.starts_with(kTrxOpen) && line.ends_with(kTrxClose)) {
      trx = numberBetween(line, kTrxOpen.size(), kTrxClose.size());
      if (trx > 0) at = kBeforeThread;
    } else if (line.starts_with(kRollBack) && line.ends_with(")")) {
      const uint64_t victimTrx = numberBetween(line, kRollBack.size(), 1);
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
  }
  return Outcome::kMalformed;
}

void extractForeignKeyError(Lines lines, Parsed& out) {
  out.fkReport = !lines.empty();
  std::optional<size_t> thread;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (!thread && isThreadLine(lines[k])) thread = k;
    const MessagePrefix* found = nullptr;
    size_t at = std::string_view::npos;
    for (const MessagePrefix& p : kInnodbMessagePrefixes) {
      at = lines[k].find(p.text);
      if (at != std::string_view::npos) {
        found = &p;
        break;
      }
    }
    if (found == nullptr) continue;
    out.fkReport = found->report;
    std::string_view message = lines[k].substr(at);
    while (!message.empty() && (message.back() == ' ' || message.back() == '\t' || message.back() == ':')) {
      message.remove_suffix(1);
    }
    out.fkShort = std::string(message);
    if (thread && *thread + 1 < k) {
      out.fkQuery = join(lines.subspan(*thread + 1, k - *thread - 1), "\n");
      out.fkQueryCut = statementCut(lines[*thread], lines[k], true);
    }
    break;
  }
  out.fkError = join(lines, "\n");
}

}  // namespace bw::bw_mysql_metrics::innodbstatus
