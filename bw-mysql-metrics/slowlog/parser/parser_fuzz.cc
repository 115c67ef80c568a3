// libFuzzer target for the slow-log parser (not part of the CMake build):
// scripts/fuzz.sh slowlog builds it with clang and runs it.
//
// The input is a slow log: its lines (split at line feeds, empty lines
// included) go through one parser, then the end of the input. Whatever the
// bytes, the parser must not crash, and every event it emits must hold
// what the rest of the agent relies on, and a "# Query_time:" or
// "# User@Host:" line read without its pattern must read as the pattern
// reads it; a broken promise aborts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <re2/re2.h>

#include "bw-mysql-metrics/slowlog/parser/parser.h"
#include "bw-mysql-metrics/slowlog/parser/parser_internal.h"
#include "core/sqltext/secrets.h"

namespace {

namespace parser = bw::bw_mysql_metrics::slowlog::parser;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkEvent(const parser::QueryEvent& e) {
  using namespace std::chrono;
  check(!e.Text().empty() && e.Text().size() <= parser::kMaxTextBytes);
  // Every statement the server logged counts, whatever its verb (comments
  // alone, a statement that failed on its first word): the verb may be
  // empty.
  check(e.Duration() >= nanoseconds(0) && e.Duration() <= seconds(31536000));
  check(e.LockTime() >= nanoseconds(0) && (e.LockTime() <= e.Duration() || e.LockTime() == microseconds(1)));
  check(e.Timestamp() == e.CompletionTimestamp() - e.Duration());
  check(e.CompletionTimestamp() > parser::TimePoint(seconds(946688461)));
  check(!e.Database().empty() || e.ConnectionId().empty());
}

// A Query_time line split without the pattern must give the pattern's
// very groups.
void checkQueryTimeSplit(std::string_view line) {
  auto split = parser::internal::splitQueryTimeLine(line);
  if (!split) return;
  static const RE2 re(parser::kQueryTimePattern);
  re2::StringPiece g[5];
  check(re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_BOTH, g, 5));
  for (size_t i = 0; i < 4; ++i) check((*split)[i] == std::string_view(g[i + 1].data(), g[i + 1].size()));
}

// A user line split without the pattern must give the pattern's groups.
void checkUserLineSplit(std::string_view line) {
  auto split = parser::internal::splitUserLine(line);
  if (!split) return;
  static const RE2 re(parser::kUserHostPattern);
  re2::StringPiece g[8];
  check(re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_BOTH, g, 8));
  auto group = [&](int i) { return std::string_view(g[i].data(), g[i].size()); };
  check(split->usr1 == group(1) && split->usr2 == group(2) && split->host == group(3) && split->addr == group(5) &&
        split->id == group(7));
}

// Formats every line the parser logs, and drops it.
class nullLog final : public parser::Logger {
 public:
  bool Enabled(parser::LogLevel) const override { return true; }
  void Write(parser::LogLevel, const std::string& text) override { check(!text.empty()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static nullLog log;
  // A few connection slots, so that evictions happen too.
  parser::Parser p([](std::shared_ptr<parser::QueryEvent> e) { checkEvent(*e); }, log, 4);
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    checkQueryTimeSplit(text.substr(0, nl));
    checkUserLineSplit(text.substr(0, nl));
    p.Line(text.substr(0, nl));
    // A line ending in a carriage return stands for a pause of the source
    // after it (the readers drop the return itself).
    if (text.substr(0, nl).ends_with('\r')) p.Idle();
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  p.Flush();
  return 0;
}
