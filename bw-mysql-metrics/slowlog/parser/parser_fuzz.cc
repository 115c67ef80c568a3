// libFuzzer target for the slow-log parser (not part of the CMake build):
// scripts/fuzz.sh slowlog builds it with clang and runs it.
//
// The input is a slow log: its lines (split at line feeds, empty lines
// included) go through one parser, then the end of the input. Whatever the
// bytes, the parser must not crash, and every event it emits must hold
// what the rest of the agent relies on; a broken promise aborts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "bw-mysql-metrics/slowlog/parser/parser.h"

namespace {

namespace parser = bw::bw_mysql_metrics::slowlog::parser;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkEvent(const parser::QueryEvent& e) {
  using namespace std::chrono;
  check(!e.Text().empty() && e.Text().size() <= parser::kMaxTextBytes);
  check(!e.Verb().empty());
  check(e.Duration() >= nanoseconds(0) && e.Duration() <= seconds(31536000));
  check(e.LockTime() >= nanoseconds(0) && (e.LockTime() <= e.Duration() || e.LockTime() == microseconds(1)));
  check(e.Timestamp() == e.CompletionTimestamp() - e.Duration());
  check(e.CompletionTimestamp() > parser::TimePoint(seconds(946688461)));
  check(!e.Database().empty() || e.ConnectionId().empty());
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
    p.Line(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  p.Flush();
  return 0;
}
