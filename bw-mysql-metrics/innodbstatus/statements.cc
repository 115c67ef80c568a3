#include "bw-mysql-metrics/innodbstatus/statements_internal.h"

#include <algorithm>

#include "core/sqltext/raw_tokens.h"
#include "text/number.h"

namespace bw::bw_mysql_metrics::innodbstatus {

namespace {

constexpr std::string_view kTrxOpen = "*** (";
constexpr std::string_view kTrxClose = ") TRANSACTION:";

// The lines are views into one text: where b starts, counted in bytes from
// where a starts (negative when b starts first).
std::ptrdiff_t distance(std::string_view a, std::string_view b) {
  return static_cast<std::ptrdiff_t>(reinterpret_cast<std::uintptr_t>(b.data()) -
                                     reinterpret_cast<std::uintptr_t>(a.data()));
}

// Whether line starts after the thread line and less than limit bytes
// from the thread line's start.
bool startsBefore(std::string_view thread, std::string_view line, size_t limit) {
  const std::ptrdiff_t d = distance(thread, line);
  return d > static_cast<std::ptrdiff_t>(thread.size()) && d < static_cast<std::ptrdiff_t>(limit);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the run of digits at the start of s.
size_t digits(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  return n;
}

// "12 lock struct(s), ..." and "LOCK WAIT 12 lock struct(s), ...".
bool isLockStructLine(std::string_view l) {
  if (l.starts_with("LOCK WAIT ")) l.remove_prefix(10);
  const size_t n = digits(l);
  return n > 0 && l.substr(n).starts_with(" lock struct(s)");
}

// A field of a dumped row: "0: len 4; hex 80000001; asc     ;;", "1: SQL NULL;".
bool isFieldDump(std::string_view l) {
  const size_t n = digits(l);
  return n > 0 && (l.substr(n).starts_with(": len ") || l.substr(n).starts_with(": SQL NULL"));
}

bool allOf(std::string_view s, char c) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [c](char x) { return x == c; });
}

// A line InnoDB writes after a deadlock's statement: its lock lines and
// rows, the next transaction's lines, and, after the deadlock, the start of
// TRANSACTIONS up to the first statement of its list.
bool readsAsInnodbLine(std::string_view l) {
  static constexpr std::string_view kPrefixes[] = {
      "TRANSACTION ",
      "mysql tables in use ",
      "RECORD LOCKS ",
      "TABLE LOCK ",
      "Record lock, ",
      "PHYSICAL RECORD",
      "TOO DEEP OR LONG SEARCH",
      "Trx id counter ",
      "Purge done for trx's ",
      "History list length ",
      "Total number of lock structs in row lock hash table",
      "LIST OF TRANSACTIONS FOR EACH SESSION:",
      "---TRANSACTION ",
      "Trx read view ",
      "------- TRX HAS BEEN WAITING ",
      kTruncatedMark,
  };
  return isDeadlockMark(l) || isThreadLine(l) || isLockStructLine(l) || isFieldDump(l) ||
         (l.size() >= 3 && allOf(l, '-')) || l == "TRANSACTIONS" ||
         std::any_of(std::begin(kPrefixes), std::end(kPrefixes), [l](std::string_view p) { return l.starts_with(p); });
}

// The statement's bytes from after its thread line up to end.
std::string_view statementUpTo(std::string_view thread, const char* end) {
  const char* from = thread.data() + thread.size();
  return std::string_view(from, static_cast<size_t>(end - from));
}

// The readings the statement's bytes may be read in; where they cannot be
// listed, those of the backslash and the double quote.
std::vector<core::sqltext::RawReading> readingsOf(std::string_view text) {
  if (std::optional<std::vector<core::sqltext::RawReading>> r = core::sqltext::RawReadings(text)) return *r;
  return {{.backslashEscapes = false}, {.ansiQuotes = true}, {.backslashEscapes = false, .ansiQuotes = true}};
}

// The readings of every byte the statement after thread may hold, from line
// from on.
std::vector<core::sqltext::RawReading> statementReadings(Lines lines, std::string_view thread, size_t from,
                                                         bool foreignKey) {
  size_t last = from;
  while (last + 1 < lines.size() && mayFollowStatementOf(thread, lines[last + 1], foreignKey)) ++last;
  return readingsOf(statementUpTo(thread, lines[last].data() + lines[last].size()));
}

// Whether a reading of the statement after thread (readings) other than
// the defaults, which read it open there, reads it closed right before
// line.
bool closedInAnother(std::string_view thread, std::string_view line,
                     const std::vector<core::sqltext::RawReading>& readings) {
  const std::string_view upTo = statementUpTo(thread, line.data());
  return std::any_of(readings.begin(), readings.end(), [upTo](const core::sqltext::RawReading& r) {
    return r != core::sqltext::RawReading{} && !core::sqltext::EndsInside(upTo, r);
  });
}

// The first of InnoDB's "***" lines after the thread line at t, up to the
// one after the server's bound, before which the statement reads closed
// under the server's defaults (not runsOn), or, with anyReading, in any of
// its readings.
std::optional<size_t> closedAtMark(Lines lines, size_t t, bool anyReading) {
  const std::string_view thread = lines[t];
  std::optional<std::vector<core::sqltext::RawReading>> readings;
  for (size_t j = t + 1; j < lines.size() && mayFollowStatementOf(thread, lines[j], false); ++j) {
    if (!isDeadlockMark(lines[j])) continue;
    if (!runsOn(thread, lines[j], false)) return j;
    if (!anyReading) continue;
    // Read only for a statement the defaults read open at such a line.
    if (!readings) readings = statementReadings(lines, thread, j, false);
    if (closedInAnother(thread, lines[j], *readings)) return j;
  }
  return std::nullopt;
}

// Where the statement after the thread line at t ends (the index of the
// first line after it) and whether that end is sure.
// trx: the transaction's number; whole: InnoDB's whole transaction lines
// lead to the thread lines; own: the first "***" line the statement is
// taken to end before (closedAtMark). The lines before it are the
// statement's, whatever they look like. Without one (t + 1: a statement cut
// inside a literal), the rules below alone.
size_t deadlockStatementEnd(Lines lines, size_t t, uint64_t trx, bool whole, size_t own, bool& unsure) {
  const std::string_view thread = lines[t];
  // Past stop nothing is the statement's: the server's bound, or the next
  // thread line that InnoDB's own lines lead to (the next transaction's, in
  // the deadlock or in the transaction list after it). Only in a text
  // without InnoDB's whole lines, the next transaction's opener alone does.
  size_t stop = t + 1;
  std::optional<size_t> opened;
  for (bool opener = false; stop < lines.size(); ++stop) {
    const std::string_view l = lines[stop];
    if (!mayFollowStatementOf(thread, l, false)) break;
    if (stop < own) continue;
    if (uint64_t n = 0; isTrxOpener(l, &n) && n == trx + 1) opener = true;
    if (!isThreadLine(l)) continue;
    const ThreadKind kind = threadKind(lines, stop);
    if (kind == ThreadKind::kDeadlock || kind == ThreadKind::kTransactionList) break;
    if (opener && !opened) opened = stop;
  }
  if (!whole && opened) stop = *opened;
  std::optional<size_t> sure, first;
  bool restReads = true;  // every line after j, up to stop, reads as InnoDB's
  for (size_t j = stop; j-- > t + 1;) {
    if (isDeadlockMark(lines[j]) && j >= own) {
      first = j;
      if (restReads) sure = j;
    }
    restReads = restReads && readsAsInnodbLine(lines[j]);
  }
  if (sure) {
    unsure = statementCut(thread, lines[*sure], false);
    return *sure;
  }
  unsure = true;
  return first ? *first : stop;
}

// Where reading r, which reads the statement after thread open at line l,
// ends it: at the first line after l that looks like InnoDB's and before
// which r reads it closed, or at the line after the cut where the server
// cut it at its bound; there InnoDB must have written a line it writes
// right after a statement of the section.
std::optional<size_t> endIn(Lines lines, std::string_view thread, size_t l, StatementSection section,
                            const core::sqltext::RawReading& r) {
  const bool foreignKey = section == StatementSection::kForeignKey;
  size_t j = l + 1;
  for (; j < lines.size() && mayBeStatementOf(thread, lines[j], foreignKey); ++j) {
    const std::string_view line = lines[j];
    if (!readsAsInnodbLine(line) && !line.starts_with(kForeignKeyFails)) continue;
    if (core::sqltext::EndsInside(statementUpTo(thread, line.data()), r)) continue;
    return followsStatement(section, line) ? std::optional<size_t>(j) : std::nullopt;
  }
  if (j == lines.size()) {
    // The transaction list ends after its last statement.
    const std::string_view last = lines.back();
    if (section != StatementSection::kTransactionList ||
        core::sqltext::EndsInside(statementUpTo(thread, last.data() + last.size()), r)) {
      return std::nullopt;
    }
    return j;
  }
  // Open up to the bound: the server cut the statement there, ending what
  // it kept with a line break, or it did not end so.
  const bool cut = thread.data()[statementBound(thread, foreignKey)] == '\n' ||
                   !core::sqltext::EndsInside(statementUpTo(thread, lines[j].data()), r);
  return cut && followsStatement(section, lines[j]) ? std::optional<size_t>(j) : std::nullopt;
}

// Whether the lines [l, end] (end: lines.size() for the list's end), read
// as the defaults read them, are what InnoDB writes after a statement of
// the section (forgedUpTo).
bool ordinaryAfter(Lines lines, size_t l, size_t end, StatementSection section, uint64_t nextOpener) {
  // InnoDB writes one message, and the other reading's end is another.
  if (section == StatementSection::kForeignKey) return false;
  std::string_view thread;  // of a statement the lines hold
  for (size_t j = l; j <= end && j < lines.size(); ++j) {
    const std::string_view line = lines[j];
    if (!thread.empty() && mayBeStatementOf(thread, line, false) &&
        (!followsStatement(section, line) || runsOn(thread, line, false))) {
      // The other reading's end, InnoDB's line there, is not the
      // statement's.
      if (j == end) return false;
      continue;
    }
    thread = {};
    if (!readsAsInnodbLine(line) || (isRollBack(line) && j != end)) return false;
    if (uint64_t n = 0; section == StatementSection::kDeadlock && isTrxOpener(line, &n)) {
      if (n != nextOpener) return false;
      ++nextOpener;
    }
    if (line.starts_with(kTruncatedMark)) thread = line;
    if (isThreadLine(line)) {
      if (threadKind(lines, j) == ThreadKind::kUnknown) return false;
      thread = line;
    }
  }
  return true;
}

}  // namespace

bool isThreadLine(std::string_view l) { return l.starts_with(kMySQLThread) || l.starts_with(kMariaDBThread); }

size_t statementBound(std::string_view thread, bool foreignKey) {
  if (!thread.starts_with(kMySQLThread)) return kMariaDBThreadTextBytes;
  return foreignKey ? std::min(kMySQLThreadTextBytes, thread.size() + 1 + kMySQLForeignKeyStatementBytes)
                    : kMySQLThreadTextBytes;
}

bool mayBeStatementOf(std::string_view thread, std::string_view line, bool foreignKey) {
  return startsBefore(thread, line, statementBound(thread, foreignKey));
}

bool runsOn(std::string_view thread, std::string_view line, bool foreignKey) {
  return mayBeStatementOf(thread, line, foreignKey) &&
         core::sqltext::EndsInside(statementUpTo(thread, line.data()), core::sqltext::RawReading{});
}

bool mayFollowStatementOf(std::string_view thread, std::string_view line, bool foreignKey) {
  return startsBefore(thread, line, statementBound(thread, foreignKey) + 2);
}

bool followsStatement(StatementSection section, std::string_view line) {
  switch (section) {
    case StatementSection::kForeignKey:
      return line.starts_with(kForeignKeyFails);
    case StatementSection::kDeadlock:
      return isDeadlockMark(line);
    case StatementSection::kTransactionList:
      return line.starts_with("---TRANSACTION ") || line.starts_with("------- TRX HAS BEEN WAITING ") ||
             line.starts_with("Trx read view ") || line.starts_with("TABLE LOCK ") ||
             line.starts_with("RECORD LOCKS ") || line.starts_with(kTruncatedMark);
  }
  return false;
}

std::optional<size_t> forgedUpTo(Lines lines, std::string_view thread, size_t l, StatementSection section,
                                 uint64_t nextOpener) {
  const bool foreignKey = section == StatementSection::kForeignKey;
  if (l >= lines.size() || !mayBeStatementOf(thread, lines[l], foreignKey)) return std::nullopt;
  const std::string_view upToLine = statementUpTo(thread, lines[l].data());
  // Most statements read closed in every reading; one the defaults read
  // open there holds the line by runsOn.
  if (!core::sqltext::MayEndInside(upToLine) || core::sqltext::EndsInside(upToLine, core::sqltext::RawReading{})) {
    return std::nullopt;
  }
  std::optional<size_t> out;
  for (const core::sqltext::RawReading& r : statementReadings(lines, thread, l, foreignKey)) {
    if (!core::sqltext::EndsInside(upToLine, r)) continue;
    const std::optional<size_t> end = endIn(lines, thread, l, section, r);
    if (end && !ordinaryAfter(lines, l, *end, section, nextOpener)) out = std::max(out.value_or(0), *end);
  }
  return out;
}

bool closedOnlyInAnotherReading(Lines lines, std::string_view thread, size_t l, StatementSection section) {
  const bool foreignKey = section == StatementSection::kForeignKey;
  return l < lines.size() && runsOn(thread, lines[l], foreignKey) &&
         closedInAnother(thread, lines[l], statementReadings(lines, thread, l, foreignKey));
}

bool defaultsMayEndAfter(Lines lines, std::string_view thread, size_t l, StatementSection section) {
  const bool foreignKey = section == StatementSection::kForeignKey;
  size_t j = l + 1;
  for (; j < lines.size() && mayBeStatementOf(thread, lines[j], foreignKey); ++j) {
    if (followsStatement(section, lines[j]) && !runsOn(thread, lines[j], foreignKey)) return true;
  }
  const core::sqltext::RawReading defaults;
  if (j == lines.size()) {
    const std::string_view last = lines.back();
    return section == StatementSection::kTransactionList &&
           !core::sqltext::EndsInside(statementUpTo(thread, last.data() + last.size()), defaults);
  }
  // Open up to the bound: the server cut it there, ending what it kept with
  // a line break, or it did not end so.
  const bool cut = thread.data()[statementBound(thread, foreignKey)] == '\n' ||
                   !core::sqltext::EndsInside(statementUpTo(thread, lines[j].data()), defaults);
  return cut && followsStatement(section, lines[j]);
}

// A line's white space trimmed away only lengthens what is measured.
bool statementCut(std::string_view thread, std::string_view next, bool foreignKey) {
  const std::ptrdiff_t d = distance(thread, next);
  if (d <= static_cast<std::ptrdiff_t>(thread.size())) return false;
  // Without next's line break.
  return static_cast<size_t>(d) - 1 >= statementBound(thread, foreignKey);
}

bool StatementWindows::Covers(std::string_view line) const {
  return end_ != nullptr && reinterpret_cast<std::uintptr_t>(line.data()) < reinterpret_cast<std::uintptr_t>(end_);
}

bool StatementWindows::Inside(std::string_view line) {
  if (ended_ || !Covers(line)) return false;
  if (runsOn(thread_, line, false)) return true;
  ended_ = true;
  return false;
}

std::optional<size_t> StatementWindows::ForgedUpTo(Lines lines, size_t k) {
  const std::string_view line = lines[k];
  if (ended_ || !Covers(line) || !followsStatement(StatementSection::kTransactionList, line) || looked_) {
    return std::nullopt;
  }
  if (runsOn(thread_, line, false)) {
    if (lookedOther_) return std::nullopt;
    // Those of every byte it may hold: the same from any of its lines.
    if (!readings_) readings_ = statementReadings(lines, thread_, k, false);
    // Looked at up to the first line another reading ends it at.
    if (closedInAnother(thread_, line, *readings_)) {
      lookedOther_ = true;
      ended_ = !defaultsMayEndAfter(lines, thread_, k, StatementSection::kTransactionList);
    }
    return std::nullopt;
  }
  looked_ = true;
  std::optional<size_t> to = forgedUpTo(lines, thread_, k, StatementSection::kTransactionList);
  // The other reading ends the statement there.
  if (to) ended_ = true;
  return to;
}

void StatementWindows::See(std::string_view line) {
  const bool mark = line.starts_with(kTruncatedMark);
  if ((!isThreadLine(line) && !mark) || Inside(line)) return;
  thread_ = mark ? std::string_view() : line;
  ended_ = mark;
  looked_ = mark;
  lookedOther_ = mark;
  readings_.reset();
  // Kept as a number: the bound may lie past the text's end.
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(line.data()) + statementBound(line, false);
  if (end_ == nullptr || end > reinterpret_cast<std::uintptr_t>(end_)) end_ = reinterpret_cast<const char*>(end);
}

ThreadKind threadKind(Lines lines, size_t thread) {
  // InnoDB writes at most three lines between the two.
  for (size_t j = thread; j-- > 0 && thread - j <= 4;) {
    const std::string_view l = lines[j];
    if (l.starts_with("---TRANSACTION ")) return ThreadKind::kTransactionList;
    if (l.starts_with("TRANSACTION ")) {
      if (j > 0 && isTrxOpener(lines[j - 1])) return ThreadKind::kDeadlock;
      if (j > 0 && lines[j - 1].ends_with(" Transaction:")) return ThreadKind::kForeignKey;
      return ThreadKind::kUnknown;
    }
    if (isThreadLine(l) || l.starts_with("***")) break;
  }
  return ThreadKind::kUnknown;
}

std::vector<bool> transactionListStatements(Lines lines, const std::vector<bool>& within) {
  std::vector<bool> inside(lines.size());
  std::uintptr_t end = 0;
  for (size_t k = 0; k < lines.size(); ++k) {
    const std::string_view l = lines[k];
    inside[k] = reinterpret_cast<std::uintptr_t>(l.data()) < end;
    if (k < within.size() && within[k]) continue;
    if ((isThreadLine(l) && threadKind(lines, k) == ThreadKind::kTransactionList) || l.starts_with(kTruncatedMark)) {
      end = std::max(end, reinterpret_cast<std::uintptr_t>(l.data()) + statementBound(l, false));
    }
  }
  return inside;
}

bool isTrxOpener(std::string_view line, uint64_t* n) {
  if (!line.starts_with(kTrxOpen) || !line.ends_with(kTrxClose) || line.size() < kTrxOpen.size() + kTrxClose.size()) {
    return false;
  }
  const std::string_view number = line.substr(kTrxOpen.size(), line.size() - kTrxOpen.size() - kTrxClose.size());
  const uint64_t v = digits(number) == number.size() ? text::ParseNumber<uint64_t>(number).value_or(0) : 0;
  if (n != nullptr) *n = v;
  return v > 0;
}

bool isRollBack(std::string_view line) { return line.starts_with(kRollBack) && line.ends_with(")"); }

bool isDeadlockMark(std::string_view line) {
  if (isTrxOpener(line) || isRollBack(line) || line == "*** WAITING FOR THIS LOCK TO BE GRANTED:" ||
      line == "*** CONFLICTING WITH:") {
    return true;
  }
  // MySQL numbers the lock lists by their transaction.
  if (!line.starts_with(kTrxOpen)) return false;
  std::string_view rest = line.substr(kTrxOpen.size());
  const size_t n = digits(rest);
  if (n == 0 || !rest.substr(n).starts_with(") ")) return false;
  rest.remove_prefix(n + 2);
  return rest == "HOLDS THE LOCK(S):" || rest == "WAITING FOR THIS LOCK TO BE GRANTED:";
}

namespace {

// The statements of a deadlock section (deadlockStatements), read so: a
// statement that only a reading other than the server's defaults reads
// closed at an earlier "***" line (closedAtMark) ends there with early, and
// runs on as the defaults read it otherwise, its words taken up to that
// line only (otherReading: there is such a statement).
std::vector<DeadlockStatement> readDeadlockStatements(Lines lines, bool early, bool& otherReading) {
  std::vector<DeadlockStatement> out;
  // Whether InnoDB's whole transaction lines lead to the thread lines
  // (they always do, but for texts cut down to their "***" lines).
  bool whole = false;
  for (size_t k = 0; k < lines.size() && !whole; ++k) {
    whole = isThreadLine(lines[k]) && threadKind(lines, k) != ThreadKind::kUnknown;
  }
  uint64_t next = 1, trx = 0;
  bool beforeThread = false;
  for (size_t k = 0; k < lines.size(); ++k) {
    // A transaction's opener comes in InnoDB's order; one out of it is a
    // statement's.
    if (uint64_t n = 0; isTrxOpener(lines[k], &n)) {
      if (n == next) {
        trx = n;
        ++next;
        beforeThread = true;
      }
      continue;
    }
    if (!beforeThread || !isThreadLine(lines[k])) continue;
    beforeThread = false;
    const std::string_view thread = lines[k];
    DeadlockStatement s{.trx = trx, .begin = k + 1};
    // Most statements read closed in every reading at the first "***"
    // line, which the defaults' end then is.
    const std::optional<size_t> anyOwn = closedAtMark(lines, k, true);
    const bool otherOnly = anyOwn && runsOn(thread, lines[*anyOwn], false);
    const std::optional<size_t> own = otherOnly ? closedAtMark(lines, k, false) : anyOwn;
    s.end = deadlockStatementEnd(lines, k, trx, whole, own.value_or(k + 1), s.unsure);
    s.reach = s.end;
    if (otherOnly) {
      bool earlyUnsure = false;  // it is unsure anyway
      if (const size_t first = deadlockStatementEnd(lines, k, trx, whole, *anyOwn, earlyUnsure); first < s.end) {
        otherReading = true;
        s.end = first;
        if (early) s.reach = first;
      }
    }
    s.ended = s.end < lines.size();
    // Read closed up to its end only in another reading: it ran under that
    // one.
    if (s.ended && closedOnlyInAnotherReading(lines, thread, s.end, StatementSection::kDeadlock)) s.unsure = true;
    if (std::optional<size_t> to = s.reach < lines.size()
                                       ? forgedUpTo(lines, thread, s.reach, StatementSection::kDeadlock, next)
                                       : std::nullopt) {
      s.reach = *to;
    }
    if (s.reach > s.end) s.unsure = true;
    out.push_back(s);
    // The line that ends it is read like any other.
    k = s.reach - 1;
  }
  return out;
}

// Whether the deadlock can be told from the statements: InnoDB's roll-back
// line (the last one outside them) names a transaction whose statement
// ended, and another transaction's statement ended.
bool attributable(Lines lines, const std::vector<DeadlockStatement>& statements) {
  std::optional<size_t> rollBack;
  size_t s = 0;
  for (size_t k = 0; k < lines.size(); ++k) {
    while (s < statements.size() && statements[s].reach <= k) ++s;
    const bool inside = s < statements.size() && statements[s].begin <= k;
    if (!inside && isRollBack(lines[k])) rollBack = k;
  }
  if (!rollBack) return false;
  const std::string_view line = lines[*rollBack];
  const std::string_view number = line.substr(kRollBack.size(), line.size() - kRollBack.size() - 1);
  const uint64_t victim = text::ParseNumber<uint64_t>(number).value_or(0);
  bool victimEnded = false, otherEnded = false;
  for (const DeadlockStatement& st : statements) {
    if (!st.ended) continue;
    (st.trx == victim ? victimEnded : otherEnded) = true;
  }
  return victimEnded && otherEnded;
}

}  // namespace

std::vector<DeadlockStatement> deadlockStatements(Lines lines) {
  bool otherReading = false;
  std::vector<DeadlockStatement> out = readDeadlockStatements(lines, false, otherReading);
  // A session of the default settings writes what the defaults read: its
  // deadlock reads whole so. Where it does not, a statement ended earlier
  // in the reading of its session.
  if (!otherReading || attributable(lines, out)) return out;
  std::vector<DeadlockStatement> early = readDeadlockStatements(lines, true, otherReading);
  return attributable(lines, early) ? early : out;
}

ForeignKeyStatement foreignKeyStatement(Lines lines, size_t stop) {
  ForeignKeyStatement out;
  for (size_t k = 0; k < std::min(stop, lines.size()); ++k) {
    if (isThreadLine(lines[k])) {
      out.thread = k;
      break;
    }
  }
  if (!out.thread) return out;
  const std::string_view thread = lines[*out.thread];
  for (size_t k = *out.thread + 1; k < lines.size(); ++k) {
    const std::string_view l = lines[k];
    if (!mayFollowStatementOf(thread, l, true)) break;
    const bool fails = l.starts_with(kForeignKeyFails);
    if (!fails && !isThreadLine(l)) continue;
    // Within the statement, read so far, a line of InnoDB's cannot stand.
    const bool own = runsOn(thread, l, true);
    // The next section's statements come after its own thread lines.
    if (isThreadLine(l) && !own) {
      const ThreadKind kind = threadKind(lines, k);
      if (kind == ThreadKind::kDeadlock || kind == ThreadKind::kTransactionList) break;
    }
    if (!fails) continue;
    out.message = k;
    // The statement ended before it: it is InnoDB's.
    if (!own) break;
  }
  if (out.message) out.otherMessage = forgedUpTo(lines, thread, *out.message, StatementSection::kForeignKey);
  return out;
}

size_t lineNumber(Lines lines, size_t k) {
  if (lines.empty() || k >= lines.size()) return 0;
  const std::ptrdiff_t d = distance(lines[0], lines[k]);
  if (d <= 0) return 1;
  const std::string_view span(lines[0].data(), static_cast<size_t>(d));
  return 1 + static_cast<size_t>(std::count(span.begin(), span.end(), '\n'));
}

}  // namespace bw::bw_mysql_metrics::innodbstatus
