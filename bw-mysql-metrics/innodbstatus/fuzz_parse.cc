// libFuzzer target for the InnoDB status parsers (not part of the CMake
// build): scripts/fuzz.sh innodb builds it with clang and runs it.
//
// The first byte of the input chooses what reads the rest: the whole-text
// parse (on a first read or a later one, with one state kept across inputs
// as the collector keeps it), one section parser on the text's lines, or the
// pattern scan of the text's first line against one of the parsers'
// patterns. Every input must end in a result; a stored metric is never
// negative or infinite; the sections found follow each other in order
// between the frame's lines.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bw-mysql-metrics/innodbstatus/events.h"
#include "bw-mysql-metrics/innodbstatus/innodb_status.h"
#include "bw-mysql-metrics/innodbstatus/scan_internal.h"
#include "bw-mysql-metrics/innodbstatus/sections_internal.h"

namespace {

using namespace bw::bw_mysql_metrics::innodbstatus;

void checkMetrics(const Metrics& m) {
  for (const auto& [key, value] : m) {
    if (!std::isfinite(value) || value < 0) std::abort();
  }
}

constexpr std::string_view kPatterns[] = {
    "Pending reads %d",
    "Pending writes: LRU %d, flush list %d single page %d",
    "Pending normal aio reads: %d, aio writes: %d,",
    "Log sequence number %d %d",
    "%d pending log %s %d pending chkp writes",
    "---TRANSACTION %x",
    "ACTIVE (PREPARED) %f",
    "------- TRX HAS BEEN WAITING %f SEC FOR THIS LOCK TO BE GRANTED:",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static ParserState state;
  const uint8_t mode = data[0] % 9;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode < 2) {
    if (const std::vector<std::string_view> lines = statusLines(text); lines.size() >= 6) {
      size_t from = 3;
      for (const SectionSpan& s : findSections(lines)) {
        if (s.begin < from || s.end < s.begin || s.end > lines.size() - 3) std::abort();
        from = s.end;
      }
    }
    const Parsed p = parseShowEngineInnodbStatus(mode == 1, text, state);
    if (p.error && !p.metrics) std::abort();
    if (p.metrics) checkMetrics(*p.metrics);
    if (p.deadlock && p.digests.empty()) std::abort();
    if (!p.fkError.empty()) (void)foreignKeyEvent(p, 0, 0);
    return 0;
  }
  const std::vector<std::string_view> lines = statusLines(text);
  Metrics m;
  Parsed out;
  switch (mode) {
    case 2:
      (void)parseBufferPoolAndMemory(lines, m);
      break;
    case 3:
      (void)parseFileIo(lines, m);
      break;
    case 4:
      (void)parseLog(lines, m);
      break;
    case 5:
      (void)parseRowOperations(lines, m);
      break;
    case 6:
      (void)parseTransactions(lines, m, state, out.warnings);
      break;
    case 7:
      (void)parseDeadlock(false, lines, state, out);
      extractForeignKeyError(lines, out);
      break;
    default: {
      const std::string_view line = lines.empty() ? std::string_view() : lines[0];
      const Scanned s = scanLine(line, kPatterns[line.size() % std::size(kPatterns)]);
      if (s.consumed > line.size() || s.filled > kMaxPlaceholders) std::abort();
      return 0;
    }
  }
  checkMetrics(m);
  return 0;
}
