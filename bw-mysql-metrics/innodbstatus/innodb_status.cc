#include "bw-mysql-metrics/innodbstatus/innodb_status.h"

#include <algorithm>
#include <string>

#include "bw-mysql-metrics/innodbstatus/row_dumps.h"
#include "bw-mysql-metrics/innodbstatus/scan_internal.h"
#include "bw-mysql-metrics/innodbstatus/sections_internal.h"

namespace bw::bw_mysql_metrics::innodbstatus {

namespace {

constexpr std::string_view kForeignKeyTitle = "LATEST FOREIGN KEY ERROR";

enum class Section { kBufferPool, kFileIo, kLog, kRowOperations, kTransactions, kDeadlock };

struct SectionParser {
  std::string_view title;
  Section section;
};

constexpr SectionParser kSectionParsers[] = {
    {"BUFFER POOL AND MEMORY", Section::kBufferPool},
    {"FILE I/O", Section::kFileIo},
    {"LOG", Section::kLog},
    {"ROW OPERATIONS", Section::kRowOperations},
    {"TRANSACTIONS", Section::kTransactions},
    {"LATEST DETECTED DEADLOCK", Section::kDeadlock},
};

bool allOf(std::string_view s, char c) {
  return std::all_of(s.begin(), s.end(), [c](char x) { return x == c; });
}

bool isUpper(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// A header: a line of dashes, an upper-case title, and a line of the same
// length that begins with '-' or '='.
bool headerAt(const std::vector<std::string_view>& lines, size_t i) {
  if (i + 2 >= lines.size()) return false;
  const std::string_view open = lines[i];
  const std::string_view close = lines[i + 2];
  return open.starts_with("---") && allOf(open, '-') && isUpper(lines[i + 1]) && close.size() == open.size() &&
         (close[0] == '-' || close[0] == '=');
}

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

// The length of the run of '-' that ends s.
size_t trailingDashes(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '-') ++n;
  return n;
}

}  // namespace

std::vector<std::string_view> statusLines(std::string_view text) {
  std::vector<std::string_view> raw;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (std::string_view line = trimWhite(text.substr(start, end - start)); !line.empty()) raw.push_back(line);
    start = end + 1;
  }
  // A header is a dash line, an upper-case title and a closing line of the
  // dash line's length. The dash line is put back on a line of its own when
  // it ends a line of other text and the two lines after it match.
  std::vector<std::string_view> lines;
  lines.reserve(raw.size());
  for (size_t k = 0; k < raw.size(); ++k) {
    const std::string_view line = raw[k];
    const size_t dashes = trailingDashes(line);
    if (dashes >= 3 && dashes < line.size() && k + 2 < raw.size() && isUpper(raw[k + 1]) &&
        raw[k + 2].size() == dashes && (raw[k + 2][0] == '-' || raw[k + 2][0] == '=')) {
      lines.push_back(trimWhite(line.substr(0, line.size() - dashes)));
      lines.push_back(line.substr(line.size() - dashes));
    } else {
      lines.push_back(line);
    }
  }
  return lines;
}

namespace {

// One parse: the sections still to parse (a parsed title is not parsed
// again) and where the results go.
class Walk {
 public:
  Walk(bool firstRead, ParserState& state, Parsed& out) : firstRead_(firstRead), state_(state), out_(out) {}

  // Finishes the section titled title; false when the parse must end (out's
  // error then says why).
  bool Finish(std::string_view title, Lines lines) {
    if (title.empty()) return true;
    for (size_t i = 0; i < std::size(kSectionParsers); ++i) {
      if (done_[i] || kSectionParsers[i].title != title) continue;
      const Outcome o = run(kSectionParsers[i].section, lines);
      if (o == Outcome::kOk) {
        done_[i] = true;
        return true;
      }
      if (o == Outcome::kFault) {
        out_.warnings.push_back("panic parsing SHOW ENGINE INNODB STATUS section " + std::string(title));
        out_.error = Fail(errors::kEOF);
        return false;
      }
      std::string warning = "error parsing SHOW ENGINE INNODB STATUS section " + std::string(title);
      // The section's text the first time only.
      bool* once = warnOnceFlag(kSectionParsers[i].section, state_);
      if (once != nullptr && *once) {
        *once = false;
        std::string text;
        for (std::string_view line : lines) (text += '\n') += line;
        // Whatever the section, a row InnoDB dumps into it goes without its
        // bytes.
        (warning += " ") += HideRowDumps(text);
      }
      out_.warnings.push_back(std::move(warning));
      out_.error = Fail(kErrInnodbStatusUnparsable);
      return false;
    }
    // Only the first foreign-key error section counts.
    if (title == kForeignKeyTitle && out_.fkError.empty()) extractForeignKeyError(lines, out_);
    return true;
  }

 private:
  Outcome run(Section s, Lines lines) {
    Metrics& m = *out_.metrics;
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

  // The closing lines are the last header: they finish the last section.
  Walk walk(firstRead, state, out);
  std::string_view title;
  size_t start = 3;
  for (size_t i = 3; i < n;) {
    if (!headerAt(lines, i)) {
      ++i;
      continue;
    }
    if (!walk.Finish(title, Lines(lines).subspan(start, i - start))) return out;
    title = lines[i + 1];
    start = i + 3;
    i += 3;
  }
  out.error = Ok();
  return out;
}

}  // namespace bw::bw_mysql_metrics::innodbstatus
