#pragma once
// The line writer: puts the date-and-time header (and, when switched on, the
// caller's source location) before a text and writes the whole line to its
// sink with one write, under its own lock, so lines of concurrent tasks never
// interleave.
//
// The process has one, StandardLineWriter(), which every logging entry point
// uses; it writes to standard error until the log file is set up. Other
// components may write through it directly: such lines carry the header but no
// level name and no process id, and are written whatever the log level.
//
// Thread safety: every member may be called from any thread.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "errors/errors.h"
#include "log/exit.h"
#include "log/format.h"

namespace bw::log {

// Where whole lines go.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one whole line. Called with the line writer's lock held, one line
  // at a time.
  virtual Status Write(std::string_view line) = 0;
};

// A sink writing to standard error with write(2).
std::shared_ptr<Sink> StderrSink();

// The failure raised by the Panic entry points; what() is the built text.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first value of a plain or line entry point, together with the place of
// the call (recorded implicitly at the call site).
struct ArgAt {
  template <typename T>
    requires Loggable<T>
  ArgAt(const T& v, std::source_location loc = std::source_location::current())  // NOLINT: implicit
      : arg(v), where(loc) {}
  Arg arg;
  std::source_location where;
};

// The format of a formatted entry point, together with the place of the call.
struct FormatAt {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  FormatAt(const S& f, std::source_location loc = std::source_location::current())  // NOLINT: implicit
      : text(f), where(loc) {}
  std::string_view text;
  std::source_location where;
};

namespace internal {
template <typename... Rest>
std::array<Arg, 1 + sizeof...(Rest)> pack(const ArgAt& first, const Rest&... rest) {
  return {first.arg, Arg(rest)...};
}
}  // namespace internal

class LineWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // No clock means the system clock.
  explicit LineWriter(std::shared_ptr<Sink> sink, Clock clock = {});

  void SetSink(std::shared_ptr<Sink> sink);
  std::shared_ptr<Sink> GetSink() const;
  void SetClock(Clock clock);
  // The "file:line: " part after the date and time.
  void SetSourceLocation(bool on);
  bool SourceLocation() const;

  // While it lives, only the thread that made it writes through w; every
  // other thread's lines are dropped. For the process's last words: the
  // exit line stays the last line of the log although other tasks go on
  // until the process ends (an exit does not return, so the scope lasts).
  // One at a time.
  class LastWords {
   public:
    explicit LastWords(LineWriter& w);
    ~LastWords();
    LastWords(const LastWords&) = delete;
    LastWords& operator=(const LastWords&) = delete;

   private:
    LineWriter& w_;
  };

  // Writes "YYYY/MM/DD hh:mm:ss " (local time), the source location when
  // switched on (base name of where's file), the text and a line break unless
  // the text ends with one. A write error is dropped: there is nowhere left
  // to report it.
  void Output(std::string_view text, const std::source_location& where = std::source_location::current());

  // Direct forms: plain, formatted and line texts (see format.h).
  template <typename... Rest>
  void Print(ArgAt first, const Rest&... rest) {
    Output(Sprint(std::span<const Arg>(internal::pack(first, rest...))), first.where);
  }
  void Print(std::source_location where = std::source_location::current()) { Output("", where); }
  template <typename... A>
  void Printf(FormatAt format, const A&... a) {
    Output(Sprintf(format.text, a...), format.where);
  }
  template <typename... Rest>
  void Println(ArgAt first, const Rest&... rest) {
    Output(Sprintln(std::span<const Arg>(internal::pack(first, rest...))), first.where);
  }
  void Println(std::source_location where = std::source_location::current()) { Output("\n", where); }

  // Write the line, then end the process with status 1.
  template <typename... Rest>
  [[noreturn]] void Fatal(ArgAt first, const Rest&... rest) {
    Print(first, rest...);
    Exit(1);
  }
  template <typename... A>
  [[noreturn]] void Fatalf(FormatAt format, const A&... a) {
    Printf(format, a...);
    Exit(1);
  }
  template <typename... Rest>
  [[noreturn]] void Fatalln(ArgAt first, const Rest&... rest) {
    Println(first, rest...);
    Exit(1);
  }

  // Write the line, then raise PanicError with the text.
  template <typename... Rest>
  [[noreturn]] void Panic(ArgAt first, const Rest&... rest) {
    raise(Sprint(std::span<const Arg>(internal::pack(first, rest...))), first.where);
  }
  template <typename... A>
  [[noreturn]] void Panicf(FormatAt format, const A&... a) {
    raise(Sprintf(format.text, a...), format.where);
  }
  template <typename... Rest>
  [[noreturn]] void Panicln(ArgAt first, const Rest&... rest) {
    raise(Sprintln(std::span<const Arg>(internal::pack(first, rest...))), first.where);
  }

 private:
  [[noreturn]] void raise(std::string text, const std::source_location& where);

  mutable std::mutex mu_;
  std::shared_ptr<Sink> sink_;  // guarded by mu_
  Clock clock_;                 // guarded by mu_
  bool source_ = false;         // guarded by mu_
  // The only thread written for while a LastWords lives.
  std::optional<std::thread::id> only_;  // guarded by mu_
};

// The process-wide line writer (standard error at start). Never destroyed, so
// it may be used until the very end of the process.
LineWriter& StandardLineWriter();

}  // namespace bw::log
