/*
 * Adapts the process-wide log to the parser's Logger interface through one shared instance that
 * ProcessLog hands out.
 */
#include "bw-mysql-metrics/slowlog/parser/parser.h"
#include "log/log.h"

namespace bw::bw_mysql_metrics::slowlog::parser {

namespace {

// Maps the parser's levels onto the process log's; kWarn, and any value the switch does not name,
// fall through to kWarn.
log::LogLevel toLog(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return log::LogLevel::kDebug;
    case LogLevel::kInfo: return log::LogLevel::kInfo;
    case LogLevel::kWarn: break;
  }
  return log::LogLevel::kWarn;
}

class processLog final : public Logger {
 public:
  bool Enabled(LogLevel level) const override {
    // A level is enabled when the process log's current level, compared as an integer, is at or
    // above the mapped level.
    return static_cast<int>(log::GetLevel()) >= static_cast<int>(toLog(level));
  }
  void Write(LogLevel level, const std::string& text) override { log::Write(toLog(level), text); }
};

}  // namespace

Logger& ProcessLog() {
  static processLog* l = new processLog;  // never destroyed: parsers may log during exit
  return *l;
}

}  // namespace bw::bw_mysql_metrics::slowlog::parser
