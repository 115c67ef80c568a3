#pragma once
// The process-wide levelled logger.
//
// Every entry point belongs to a level and writes only when the configured
// level reaches it; the value texts are built only then. A line reads
//   2026/12/12 18:03:05 [WARN] pid[4242] text        (configured level INFO or above)
//   2026/12/12 18:03:05 [WARN] text                  (configured level below INFO)
// with the local date and time first and, while the level is SOURCE, the
// caller's "file.cc:123: " after it. The choice between the two forms follows
// the configured level, not the line's.
//
//   Debug  Debugf  Debugln   written at DEBUG (6) and above, named "DEBUG"
//   Print  Printf  Println   INFO (4), named "INFO"
//   Warn   Warnf   Warnln    WARN (3), named "WARN"
//   Fatal  Fatalf  Fatalln   FATAL (1), named "FATAL"; then the process ends
//                            with status 1 (log::Exit), also when nothing was
//                            written (level DISABLED)
//   Panic  Panicf  Panicln   written at ERROR (2) and above, named "FATAL";
//                            then PanicError is thrown with the text, whatever
//                            the level
//   Write(level, values...)  plain text at the given level, with its name
// The plain, formatted and line forms are those of format.h: Print("a", "b")
// writes "ab", Println("a", "b") writes "a b", Printf("%d%%", 5) writes "5%".
// Every line ends with exactly one line break; line breaks inside the text
// are written as they are.
//
// All entry points may be called from any thread. The level is read without
// a lock, so a line logged while SetLevel runs may follow either level.
//
// This layer never logs values on its own; callers must not pass secrets.

#include <atomic>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "log/exit.h"
#include "log/format.h"
#include "log/line_writer.h"
#include "log/logfile/logfile.h"

namespace bw::log {

enum class LogLevel : int {
  kDisabled = 0,  // nothing is written; the fatal entry points still end the process
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,  // initial
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,  // DEBUG plus the caller's source location in every line
};

// "DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE";
// "LEVEL(n)" for any other value.
std::string ToString(LogLevel level);

namespace internal {
// The configured level; never kSource (stored as kDebug with the source
// location switched on).
inline std::atomic<int> level{static_cast<int>(LogLevel::kInfo)};

inline bool enabled(LogLevel threshold) {
  return level.load(std::memory_order_relaxed) >= static_cast<int>(threshold);
}

// Adds the level part to text and hands the line to the line writer.
void emit(LogLevel name, std::string_view text, const std::source_location& where);

// Writes text as a FATAL line when the level is ERROR or above, then throws.
[[noreturn]] void panic(std::string text, const std::source_location& where);
}  // namespace internal

// The configured level (never kSource: see SetLevel).
inline LogLevel GetLevel() { return static_cast<LogLevel>(internal::level.load(std::memory_order_relaxed)); }

// Sets the level, clamped to DISABLED..SOURCE. SOURCE is kept as DEBUG with
// the source location switched on; any other level switches it off.
void SetLevel(LogLevel level);
void SetLevel(int level);

// From now on lines go to the rotating log file at path (no options: never
// rotate, keep all). On failure the error is returned and lines keep going
// where they went.
Status UseLogfile(const std::string& path, std::optional<logfile::Options> options = std::nullopt);

// Not available on this platform: always fails with "syslog unsupported".
Status UseSyslog(std::string_view tag);

#define BW_LOG_LEVEL_FORMS_(Name, Level)                                            \
  template <typename... Rest>                                                       \
  void Name(ArgAt first, const Rest&... rest) {                                     \
    if (!internal::enabled(Level)) return;                                          \
    internal::emit(Level, Sprint(std::span<const Arg>(internal::pack(first, rest...))), first.where);     \
  }                                                                                 \
  template <typename... A>                                                          \
  void Name##f(FormatAt format, const A&... a) {                                    \
    if (!internal::enabled(Level)) return;                                          \
    internal::emit(Level, Sprintf(format.text, a...), format.where);                \
  }                                                                                 \
  template <typename... Rest>                                                       \
  void Name##ln(ArgAt first, const Rest&... rest) {                                 \
    if (!internal::enabled(Level)) return;                                          \
    internal::emit(Level, Sprintln(std::span<const Arg>(internal::pack(first, rest...))), first.where);   \
  }

BW_LOG_LEVEL_FORMS_(Debug, LogLevel::kDebug)
BW_LOG_LEVEL_FORMS_(Print, LogLevel::kInfo)
BW_LOG_LEVEL_FORMS_(Warn, LogLevel::kWarn)
#undef BW_LOG_LEVEL_FORMS_

template <typename... Rest>
[[noreturn]] void Fatal(ArgAt first, const Rest&... rest) {
  if (internal::enabled(LogLevel::kFatal)) {
    internal::emit(LogLevel::kFatal, Sprint(std::span<const Arg>(internal::pack(first, rest...))), first.where);
  }
  Exit(1);
}
template <typename... A>
[[noreturn]] void Fatalf(FormatAt format, const A&... a) {
  if (internal::enabled(LogLevel::kFatal)) internal::emit(LogLevel::kFatal, Sprintf(format.text, a...), format.where);
  Exit(1);
}
template <typename... Rest>
[[noreturn]] void Fatalln(ArgAt first, const Rest&... rest) {
  if (internal::enabled(LogLevel::kFatal)) {
    internal::emit(LogLevel::kFatal, Sprintln(std::span<const Arg>(internal::pack(first, rest...))), first.where);
  }
  Exit(1);
}

template <typename... Rest>
[[noreturn]] void Panic(ArgAt first, const Rest&... rest) {
  internal::panic(Sprint(std::span<const Arg>(internal::pack(first, rest...))), first.where);
}
template <typename... A>
[[noreturn]] void Panicf(FormatAt format, const A&... a) {
  internal::panic(Sprintf(format.text, a...), format.where);
}
template <typename... Rest>
[[noreturn]] void Panicln(ArgAt first, const Rest&... rest) {
  internal::panic(Sprintln(std::span<const Arg>(internal::pack(first, rest...))), first.where);
}

// The level of Write, together with the place of the call.
struct LevelAt {
  LevelAt(LogLevel l, std::source_location loc = std::source_location::current())  // NOLINT: implicit
      : level(l), where(loc) {}
  LogLevel level;
  std::source_location where;
};

// Nothing is written while the configured level is DISABLED, whatever level
// is given.
template <typename... A>
void Write(LevelAt level, const A&... a) {
  if (!internal::enabled(level.level) || !internal::enabled(LogLevel::kFatal)) return;
  internal::emit(level.level, Sprint(a...), level.where);
}

// A stateless handle on the entry points, for components that take a logger
// as a value (the API client). Copyable, usable from any thread.
class Logger {
 public:
  template <typename... A>
  void Warnf(FormatAt format, const A&... a) const {
    ::bw::log::Warnf(format, a...);
  }
  template <typename... Rest>
  void Print(ArgAt first, const Rest&... rest) const {
    ::bw::log::Print(first, rest...);
  }
  template <typename... A>
  void Printf(FormatAt format, const A&... a) const {
    ::bw::log::Printf(format, a...);
  }
  template <typename... Rest>
  void Println(ArgAt first, const Rest&... rest) const {
    ::bw::log::Println(first, rest...);
  }
  template <typename... Rest>
  [[noreturn]] void Fatal(ArgAt first, const Rest&... rest) const {
    ::bw::log::Fatal(first, rest...);
  }
  template <typename... A>
  [[noreturn]] void Fatalf(FormatAt format, const A&... a) const {
    ::bw::log::Fatalf(format, a...);
  }
  template <typename... Rest>
  [[noreturn]] void Fatalln(ArgAt first, const Rest&... rest) const {
    ::bw::log::Fatalln(first, rest...);
  }
  template <typename... Rest>
  [[noreturn]] void Panic(ArgAt first, const Rest&... rest) const {
    ::bw::log::Panic(first, rest...);
  }
  template <typename... A>
  [[noreturn]] void Panicf(FormatAt format, const A&... a) const {
    ::bw::log::Panicf(format, a...);
  }
  template <typename... Rest>
  [[noreturn]] void Panicln(ArgAt first, const Rest&... rest) const {
    ::bw::log::Panicln(first, rest...);
  }
};

}  // namespace bw::log
