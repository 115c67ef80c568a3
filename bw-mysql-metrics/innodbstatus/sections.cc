#include <algorithm>
#include <string>

#include "bw-mysql-metrics/innodbstatus/keys.h"
#include "log/format.h"
#include "bw-mysql-metrics/innodbstatus/scan_internal.h"
#include "bw-mysql-metrics/innodbstatus/sections_internal.h"

namespace bw::bw_mysql_metrics::innodbstatus {

namespace {

// A flush line, MySQL's or MariaDB's. MariaDB counts only the data files'
// fsyncs, which MySQL reports as the buffer pool's.
bool readFlushes(std::string_view line, Metrics& m) {
  if (Scanned s = scanLine(line, "Pending flushes (fsync) log: %d; buffer pool: %d"); s.Succeeded(2)) {
    m[keys::kPendingLogFlushes] = s[0];
    m[keys::kPendingPoolFlushes] = s[1];
    return true;
  }
  if (Scanned s = scanLine(line, "Pending flushes (fsync): %d"); s.Succeeded(1) && s.consumed == line.size()) {
    m[keys::kPendingPoolFlushes] = s[0];
    return true;
  }
  return false;
}

// P before its first "[" and after its first "]", each trimmed, joined; no
// bracket: nullopt.
std::optional<std::string> dropBrackets(std::string_view p) {
  const size_t open = p.find('[');
  const size_t close = p.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  return std::string(trimWhite(p.substr(0, open))) + std::string(trimWhite(p.substr(close + 1)));
}

}  // namespace

Outcome parseBufferPoolAndMemory(Lines lines, Metrics& m) {
  auto it = std::find_if(lines.begin(), lines.end(),
                         [](std::string_view l) { return l.starts_with('-') || l.starts_with("Pending reads "); });
  if (it == lines.end()) return Outcome::kFault;
  const Scanned reads = scanLine(*it, "Pending reads %d");
  if (!reads.Succeeded(1)) return Outcome::kMalformed;
  if (++it == lines.end()) return Outcome::kFault;
  // Alike with or without the comma before the single-page count.
  std::string writes(*it);
  if (size_t at = writes.find(", single page "); at != std::string::npos) writes.replace(at, 2, " ");
  const Scanned w3 = scanLine(writes, "Pending writes: LRU %d, flush list %d single page %d");
  const Scanned w2 = scanLine(writes, "Pending writes: LRU %d, flush list %d");
  const bool mariadb = !w3.Succeeded(3) && w2.Succeeded(2) && w2.consumed == writes.size();
  if (!w3.Succeeded(3) && !mariadb) return Outcome::kMalformed;
  const Scanned& w = mariadb ? w2 : w3;
  m[keys::kPendingReads] = reads[0];
  m[keys::kPendingLruWrites] = w[0];
  m[keys::kPendingFlushlistWrites] = w[1];
  if (!mariadb) m[keys::kPendingSinglepageWrites] = w[2];
  return Outcome::kOk;
}

Outcome parseFileIo(Lines lines, Metrics& m) {
  auto it = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return !l.starts_with("I/O thread "); });
  if (it == lines.end()) return Outcome::kFault;
  // MariaDB writes no aio lines, only the flushes.
  if (it->starts_with("Pending flushes (fsync)")) return readFlushes(*it, m) ? Outcome::kOk : Outcome::kMalformed;

  std::string pending(*it);
  if (pending.find('[') != std::string::npos) {
    // A bracketed list per thread after each count, twice.
    for (int i = 0; i < 2; ++i) {
      std::optional<std::string> cut = dropBrackets(pending);
      if (!cut) return Outcome::kFault;
      pending = std::move(*cut);
    }
  }
  pending = std::string(trimWhite(pending));
  double aioReads = 0, aioWrites = 0;
  if (pending != "Pending normal aio reads:, aio writes:,") {
    const Scanned s = scanLine(pending, "Pending normal aio reads: %d, aio writes: %d,");
    if (!s.Succeeded(2)) return Outcome::kMalformed;
    aioReads = s[0];
    aioWrites = s[1];
  }

  if (++it == lines.end()) return Outcome::kFault;
  const std::string_view q = trimWhite(*it);
  double ibuf = 0, logIo = 0, syncIo = 0;
  // Without any count (MySQL 8.0 writes only the first label).
  if (q != "ibuf aio reads:, log i/o's:, sync i/o's:" && q != "ibuf aio reads:") {
    const Scanned s = scanLine(q, "ibuf aio reads: %d, log i/o's: %d, sync i/o's: %d");
    if (!s.Succeeded(3)) return Outcome::kMalformed;
    ibuf = s[0];
    logIo = s[1];
    syncIo = s[2];
  }

  if (++it == lines.end()) return Outcome::kFault;
  Metrics flushes;
  if (!readFlushes(*it, flushes)) return Outcome::kMalformed;
  m[keys::kPendingNormalAioReads] = aioReads;
  m[keys::kPendingNormalAioWrites] = aioWrites;
  m[keys::kPendingIbufAioReads] = ibuf;
  m[keys::kPendingLogIo] = logIo;
  m[keys::kPendingSyncIo] = syncIo;
  m.insert(flushes.begin(), flushes.end());
  return Outcome::kOk;
}

namespace {

// "Log sequence number %d %d" and alike: one number, or a high and a low
// 32-bit word (old servers).
bool readLogPosition(std::string_view line, std::string_view pattern, std::string_view key, Metrics& m) {
  const Scanned s = scanLine(line, pattern);
  if ((s.error != ScanError::kNone && s.error != ScanError::kEndOfLine) || s.filled == 0) return false;
  for (int i = 0; i < s.filled; ++i) {
    if (s.values[i].Negative()) return false;
  }
  m[key] = s.filled == 1 ? s[0] : s[0] * 4294967296.0 + s[1];
  return true;
}

}  // namespace

Outcome parseLog(Lines lines, Metrics& m) {
  bool sequenceRead = false;
  for (std::string_view line : lines) {
    if (line.starts_with("Log sequence number ")) {
      if (!readLogPosition(line, "Log sequence number %d %d", keys::kLogSequence, m)) return Outcome::kMalformed;
      sequenceRead = true;
    } else if (line.starts_with("Last checkpoint at ")) {
      if (!readLogPosition(line, "Last checkpoint at %d %d", keys::kLastCheckpoint, m)) return Outcome::kMalformed;
    } else if (line.ends_with(" pending chkp writes")) {
      const Scanned s = scanLine(line, "%d pending log %s %d pending chkp writes");
      if (!s.Succeeded(3)) return Outcome::kMalformed;
      m[keys::kPendingLogWrites] = s[0];
      m[keys::kPendingCheckpointWrites] = s[2];
    } else if (line.find(" log i/o's done, ") != std::string_view::npos) {
      return Outcome::kOk;
    }
  }
  // MariaDB writes no "log i/o's done" line.
  return sequenceRead ? Outcome::kOk : Outcome::kMalformed;
}

Outcome parseRowOperations(Lines lines, Metrics& m) {
  if (lines.empty()) return Outcome::kFault;
  constexpr std::string_view kViews = "%d read views open inside InnoDB";
  if (Scanned s = scanLine(lines[0], "%d queries inside InnoDB, %d queries in queue"); s.Succeeded(2)) {
    m[keys::kProcessingQueries] = s[0];
    m[keys::kQueuedQueries] = s[1];
  } else {
    // MariaDB starts with the read views.
    const Scanned views = scanLine(lines[0], kViews);
    if (!views.Succeeded(1)) return Outcome::kMalformed;
    m[keys::kOpenViews] = views[0];
    return Outcome::kOk;
  }
  if (lines.size() < 2) return Outcome::kFault;
  const Scanned views = scanLine(lines[1], kViews);
  if (views.filled == 0) return Outcome::kOk;
  if (!views.Succeeded(1)) return Outcome::kMalformed;
  m[keys::kOpenViews] = views[0];
  return Outcome::kOk;
}

namespace {

// The states of "---TRANSACTION <id>, <state>", in the order they are told
// apart.
enum class TrxState { kNotStarted, kCommitted, kRollback, kPrepared, kActive, kOther };

struct TrxLine {
  Outcome outcome = Outcome::kOk;
  TrxState state = TrxState::kOther;
  double seconds = 0;  // prepared or active
};

// "ACTIVE 12 sec ..." and "ACTIVE (PREPARED) 3 sec": the seconds before
// " sec".
Outcome activeSeconds(std::string_view st, std::string_view pattern, double& seconds) {
  const size_t sec = st.find(" sec");
  if (sec == std::string_view::npos) return Outcome::kFault;
  const Scanned s = scanLine(st.substr(0, sec), pattern);
  if (!s.Succeeded(1)) return Outcome::kMalformed;
  seconds = s[0];
  return Outcome::kOk;
}

TrxLine readTrxLine(std::string_view line) {
  // MariaDB names a transaction that has not started by its address:
  // "---TRANSACTION (0x7f622646f680), not started".
  Scanned id = scanLine(line, "---TRANSACTION %x");
  if (id.error != ScanError::kNone || id.filled != 1) id = scanLine(line, "---TRANSACTION (0x%x)");
  if (id.error != ScanError::kNone || id.filled != 1) return {Outcome::kMalformed};
  const size_t comma = line.find(", ");
  if (comma == std::string_view::npos) return {Outcome::kFault};
  const std::string_view st = line.substr(comma + 2);
  TrxLine t;
  if (st.starts_with("not started")) {
    t.state = TrxState::kNotStarted;
  } else if (st.starts_with("COMMITTED IN MEMORY")) {
    t.state = TrxState::kCommitted;
  } else if (st.starts_with("forced rollback")) {
    t.state = TrxState::kRollback;
  } else if (st.starts_with("ACTIVE (PREPARED) ")) {
    t.state = TrxState::kPrepared;
    t.outcome = activeSeconds(st, "ACTIVE (PREPARED) %f", t.seconds);
  } else if (st.starts_with("ACTIVE ")) {
    t.state = TrxState::kActive;
    t.outcome = activeSeconds(st, "ACTIVE %f", t.seconds);
  }
  return t;
}

// A lock wait in microseconds: MySQL counts seconds, MariaDB microseconds
// (taken as they are, since a detour through seconds would not come back to
// the same whole number). Nullopt when the line does not read.
std::optional<double> readLockWait(std::string_view line) {
  if (Scanned s = scanLine(line, "------- TRX HAS BEEN WAITING %f SEC FOR THIS LOCK TO BE GRANTED:"); s.Succeeded(1)) {
    return s[0] * 1e6;
  }
  if (Scanned s = scanLine(line, "------- TRX HAS BEEN WAITING %f us FOR THIS LOCK TO BE GRANTED:"); s.Succeeded(1)) {
    return s[0];
  }
  return std::nullopt;
}

// InnoDB's line after a transaction line: its tables, its locks (MariaDB
// and MySQL always write the lock count), or, on old servers, the thread.
bool followsTrxLine(std::string_view l) {
  if (l.starts_with("mysql tables in use ") || l.starts_with("LOCK WAIT ") || isThreadLine(l)) return true;
  const Scanned s = scanLine(l, "%d lock struct(s)");
  return s.Succeeded(1);
}

// InnoDB's line after a lock-wait line: the lock waited for.
bool followsLockWait(std::string_view l) { return l.starts_with("RECORD LOCKS ") || l.starts_with("TABLE LOCK "); }

}  // namespace

Outcome parseTransactions(Lines lines, Metrics& m, ParserState& state, std::vector<std::string>& warnings) {
  double counts[6] = {};  // by TrxState
  double locks = 0, preparedMax = 0, activeMax = 0, lockMaxUs = 0;
  // A statement is written raw after its thread line: where one may stand,
  // a line counts only when it reads whole as InnoDB's and InnoDB's next
  // line follows it.
  StatementWindows windows;
  for (size_t k = 0; k < lines.size(); ++k) {
    // Lines that may be the statement's in another reading count nothing.
    if (std::optional<size_t> to = windows.ForgedUpTo(lines, k)) {
      k = *to - 1;
      continue;
    }
    const std::string_view line = lines[k];
    const bool statement = windows.Covers(line);
    // One that stands inside the statement's literal, name or comment is
    // its text.
    const bool trxLine = line.starts_with("---TRANSACTION ") || line.starts_with("------- TRX HAS BEEN WAITING ");
    if (trxLine && windows.Inside(line)) continue;
    windows.See(line);
    const std::string_view next = k + 1 < lines.size() ? lines[k + 1] : std::string_view();
    if (line.starts_with("---TRANSACTION ")) {
      const TrxLine t = readTrxLine(line);
      if (statement) {
        if (t.outcome != Outcome::kOk || t.state == TrxState::kOther || !followsTrxLine(next)) continue;
      } else if (t.outcome != Outcome::kOk) {
        return t.outcome;
      }
      ++counts[static_cast<int>(t.state)];
      if (t.state == TrxState::kPrepared) preparedMax = std::max(preparedMax, t.seconds);
      if (t.state == TrxState::kActive) activeMax = std::max(activeMax, t.seconds);
      if (t.state == TrxState::kOther && state.warnUnknownTrxState) {
        state.warnUnknownTrxState = false;
        warnings.push_back(log::Sprintf("SHOW ENGINE INNODB STATUS: unknown TRX state in section TRANSACTIONS, line %d",
                                        lineNumber(lines, k)));
      }
    } else if (line.starts_with("------- TRX HAS BEEN WAITING ")) {
      const std::optional<double> waitUs = readLockWait(line);
      if (statement && (!waitUs || !followsLockWait(next))) continue;
      if (!waitUs) return Outcome::kMalformed;
      lockMaxUs = std::max(lockMaxUs, *waitUs);
      ++locks;
    }
  }
  const double notStarted = counts[0], committed = counts[1], rollback = counts[2], prepared = counts[3],
               active = counts[4], other = counts[5];
  m[keys::kTrxCount] = notStarted + committed + rollback + prepared + active + other;
  m[keys::kTrxNotStartedCount] = notStarted;
  m[keys::kTrxCommittedCount] = committed;
  m[keys::kTrxRollbackCount] = rollback;
  m[keys::kTrxPreparedCount] = prepared;
  m[keys::kTrxPreparedTime] = preparedMax * 1e6;
  m[keys::kTrxActiveCount] = active;
  m[keys::kTrxActiveTime] = activeMax * 1e6;
  m[keys::kTrxOtherCount] = other;
  m[keys::kTrxLockCount] = locks;
  m[keys::kTrxLockTime] = lockMaxUs;
  return Outcome::kOk;
}

}  // namespace bw::bw_mysql_metrics::innodbstatus
