#include "bw-mysql-metrics/innodbstatus/innodb_status.h"

#include <algorithm>
#include <string>

#include "bw-mysql-metrics/innodbstatus/row_dumps.h"
#include "bw-mysql-metrics/innodbstatus/scan_internal.h"
#include "bw-mysql-metrics/innodbstatus/sections_internal.h"

namespace bw::bw_mysql_metrics::innodbstatus {

namespace {

enum class Section { kBufferPool, kFileIo, kLog, kRowOperations, kTransactions, kDeadlock };

struct SectionParser {
  std::string_view title;
  Section section;
};

constexpr SectionParser kSectionParsers[] = {
    {kBufferPoolTitle, Section::kBufferPool},
    {kFileIoTitle, Section::kFileIo},
    {kLogTitle, Section::kLog},
    {kRowOperationsTitle, Section::kRowOperations},
    {kTransactionsTitle, Section::kTransactions},
    {kDeadlockTitle, Section::kDeadlock},
};

// The warn-once flag of a section, or null when its failures are always
// logged without their text.
bool* warnOnceFlag(Section s, ParserState& state) {
  switch (s) {
    case Section::kBufferPool:
      return &state.warnBufferPool;
    case Section::kFileIo:
      return &state.warnFileIo;
    case Section::kLog:
      return &state.warnLog;
    case Section::kRowOperations:
      return &state.warnRowOperations;
    default:
      return nullptr;
  }
}

// One parse: the sections still to parse (a parsed title is not parsed
// again) and where the results go.
class Walk {
 public:
  Walk(bool firstRead, ParserState& state, Parsed& out) : firstRead_(firstRead), state_(state), out_(out) {}

  // Reads the section titled title. A section that does not read is logged
  // and stores nothing; the others are read all the same.
  void Read(std::string_view title, Lines lines) {
    for (size_t i = 0; i < std::size(kSectionParsers); ++i) {
      if (done_[i] || kSectionParsers[i].title != title) continue;
      Metrics read;
      const Outcome o = run(kSectionParsers[i].section, lines, read);
      if (o == Outcome::kOk) {
        done_[i] = true;
        out_.metrics->insert(read.begin(), read.end());
        return;
      }
      if (o == Outcome::kFault) {
        out_.warnings.push_back("panic parsing SHOW ENGINE INNODB STATUS section " + std::string(title));
        return;
      }
      std::string warning = "error parsing SHOW ENGINE INNODB STATUS section " + std::string(title);
      // The section's text the first time only, as it may leave the agent:
      // a row InnoDB dumps into it goes without its bytes, and a text that
      // may carry a secret without its quoted parts.
      bool* once = warnOnceFlag(kSectionParsers[i].section, state_);
      if (once != nullptr && *once) {
        *once = false;
        std::string text;
        for (std::string_view line : lines) (text += '\n') += line;
        (warning += " ") += HideSectionText(text);
      }
      out_.warnings.push_back(std::move(warning));
      return;
    }
    // Only the first foreign-key error section counts.
    if (title == kForeignKeyTitle && out_.fkError.empty()) extractForeignKeyError(lines, out_);
  }

 private:
  Outcome run(Section s, Lines lines, Metrics& m) {
    switch (s) {
      case Section::kBufferPool:
        return parseBufferPoolAndMemory(lines, m);
      case Section::kFileIo:
        return parseFileIo(lines, m);
      case Section::kLog:
        return parseLog(lines, m);
      case Section::kRowOperations:
        return parseRowOperations(lines, m);
      case Section::kTransactions:
        return parseTransactions(lines, m, state_, out_.warnings);
      case Section::kDeadlock:
        return parseDeadlock(firstRead_, lines, state_, out_);
    }
    return Outcome::kFault;
  }

  const bool firstRead_;
  ParserState& state_;
  Parsed& out_;
  bool done_[std::size(kSectionParsers)] = {};
};

}  // namespace

Parsed parseShowEngineInnodbStatus(bool firstRead, std::string_view text, ParserState& state) {
  Parsed out;
  if (text.size() > kMaxStatusBytes) {
    out.error = Fail(kErrInnodbStatusTooLong);
    return out;
  }
  const std::vector<std::string_view> lines = statusLines(text);
  const size_t n = lines.size();
  // A text cut short lacks its closing lines.
  out.error = Fail(errors::kEOF);
  if (n < 6) return out;
  if (lines[n - 3] != std::string(28, '-') || lines[n - 2] != "END OF INNODB MONITOR OUTPUT" ||
      lines[n - 1] != std::string(28, '=')) {
    return out;
  }
  out.error = Fail(kErrInnodbStatusUnparsable);
  if (lines[0] != std::string(37, '=') || !lines[1].ends_with(" INNODB MONITOR OUTPUT") || lines[2] != lines[0]) {
    return out;
  }
  out.metrics.emplace();

  Walk walk(firstRead, state, out);
  for (const SectionSpan& s : findSections(lines)) walk.Read(s.title, Lines(lines).subspan(s.begin, s.end - s.begin));
  out.error = Ok();
  return out;
}

}  // namespace bw::bw_mysql_metrics::innodbstatus
