/*
 * Implements the level functions declared in log.h: level names and lookup, setting the level,
 * sending the standard line writer's output to a rotating log file, and adding the level and pid
 * part to each line. SetLevel stores the level in internal::level and switches the source location
 * on StandardLineWriter. emit reads that same level to decide whether to add the pid part, so both
 * choices follow the configured level rather than the line's own. panic writes through emit, and
 * only then throws.
 */
#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "log/levels.h"
#include "text/strings.h"

namespace bw::log {
namespace {

// Indexed by the LogLevel value, so the order must match the enum: ToString and LevelByName both
// take position i to be level i.
constexpr std::string_view kLevelNames[] = {"DISABLED", "FATAL", "ERROR", "WARN",
                                            "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

// Keeps one SetLevel call's source switch and stored level from interleaving with another call's;
// readers of the level never take it.
std::mutex setLevelMu;

// Lines of the log file go through the rotating writer; its errors are the
// line writer's to drop.
class logFileSink : public Sink {
 public:
  explicit logFileSink(std::unique_ptr<logfile::logFileWriter> w) : w_(std::move(w)) {}
  Status Write(std::string_view line) override {
    // The writer's byte count is discarded and only its error is passed on, which the line writer
    // then drops.
    if (auto n = w_->Write(line); !n) return Fail(n.error());
    return Ok();
  }

 private:
  std::unique_ptr<logfile::logFileWriter> w_;
};

}  // namespace

std::string ToString(LogLevel level) {
  const int v = static_cast<int>(level);
  // Any value outside 0..7, e.g. 9, falls through to "LEVEL(9)".
  if (v >= 0 && v < static_cast<int>(std::size(kLevelNames))) return std::string(kLevelNames[v]);
  return "LEVEL(" + std::to_string(v) + ")";
}

std::optional<LogLevel> LevelByName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
    // ASCII case is ignored, so "warn" gives kWarn; "source" gives kSource, which SetLevel later
    // stores as kDebug.
    if (text::EqualFoldASCII(name, kLevelNames[i])) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

void SetLevel(int level) {
  // Clamping comes first, so SetLevel(9) becomes SOURCE (DEBUG with locations) and SetLevel(-1)
  // becomes DISABLED.
  level = std::clamp(level, static_cast<int>(LogLevel::kDisabled), static_cast<int>(LogLevel::kSource));
  std::lock_guard lock(setLevelMu);
  const bool source = level == static_cast<int>(LogLevel::kSource);
  StandardLineWriter().SetSourceLocation(source);
  internal::level.store(source ? static_cast<int>(LogLevel::kDebug) : level, std::memory_order_relaxed);
}

void SetLevel(LogLevel level) { SetLevel(static_cast<int>(level)); }

Status UseLogfile(const std::string& path, std::optional<logfile::Options> options) {
  // A failed open returns before SetSink, so lines keep going to the previous sink.
  auto w = logfile::New(path, options.value_or(logfile::Options{}));
  if (!w) return Fail(w.error());
  StandardLineWriter().SetSink(std::make_shared<logFileSink>(std::move(*w)));
  return Ok();
}

Status UseSyslog(std::string_view /*tag*/) { return Fail("syslog unsupported"); }

namespace internal {

void emit(LogLevel name, std::string_view text, const std::source_location& where) {
  std::string line = "[" + ToString(name) + "] ";
  // A WARN line logged at level INFO carries the pid, while the same line at level WARN does not.
  if (level.load(std::memory_order_relaxed) >= static_cast<int>(LogLevel::kInfo)) {
    line += "pid[" + std::to_string(::getpid()) + "] ";
  }
  line += text;
  StandardLineWriter().Output(line, where);
}

void panic(std::string text, const std::source_location& where) {
  // The threshold is ERROR but the line is named FATAL; the throw happens at every level, DISABLED
  // included.
  if (enabled(LogLevel::kError)) emit(LogLevel::kFatal, text, where);
  throw PanicError(text);
}

}  // namespace internal
}  // namespace bw::log
