#pragma once
// Test support for code that logs or ends the process through log/ (linked
// by tests only, never by the agent).
//
// A test typically holds, for its whole length,
//   auto sink = std::make_shared<logtest::CaptureSink>();
//   logtest::SinkScope logs(sink, log::LogLevel::kDebug);
//   logtest::ExitScope exits;  // log::Exit now throws ExitCalled
// and reads sink->Take() after each step. Scopes nest: each puts back what
// it found, so they must end in the reverse order of their start (as
// locals and fixture members do).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "log/exit.h"
#include "log/line_writer.h"
#include "log/log.h"

namespace bw::log::logtest {

// Turns a written line into the form a CaptureSink keeps.
using LineShape = std::function<std::string(std::string_view line)>;

// The line without its date and time ("YYYY/MM/DD hh:mm:ss "), e.g.
// "[WARN] pid[42] text\n".
std::string WithoutTime(std::string_view line);

// Only the text after "[LEVEL] pid[N] ", without the final line break. For
// lines logged while the level is INFO or above (they carry the pid).
std::string TextOnly(std::string_view line);

// Keeps every line written to it, in order, reshaped when a shape is given.
// Every member may be called from any thread.
class CaptureSink : public Sink {
 public:
  CaptureSink() = default;
  explicit CaptureSink(LineShape shape) : shape_(std::move(shape)) {}

  Status Write(std::string_view line) override;

  // The lines kept so far.
  std::vector<std::string> Lines() const;
  // The lines kept so far, which are then forgotten.
  std::vector<std::string> Take();
  // The lines kept so far that contain part.
  std::vector<std::string> LinesWith(std::string_view part) const;
  // Whether any line kept so far contains part.
  bool Contains(std::string_view part) const;
  // The lines kept so far, one after the other.
  std::string Text() const;

 private:
  const LineShape shape_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// While it lives, StandardLineWriter() writes to sink and, when a level is
// given, the log level is that level. Its end puts back the sink, the level
// and the source-location switch it found (a SOURCE level stays SOURCE).
class SinkScope {
 public:
  explicit SinkScope(std::shared_ptr<Sink> sink, std::optional<LogLevel> level = std::nullopt);
  ~SinkScope();
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

 private:
  std::shared_ptr<Sink> previous_sink_;
  LogLevel previous_level_;
  bool previous_source_;
};

// What ThrowingExit throws: the status log::Exit was asked for.
struct ExitCalled {
  int status;
};

// An exit function that throws ExitCalled{status}, unwinding out of the
// caller of log::Exit instead of ending the process.
[[noreturn]] void ThrowingExit(int status);

// While it lives, log::Exit calls f; its end puts back the exit function it
// found.
class ExitScope {
 public:
  explicit ExitScope(ExitFunction f = ThrowingExit);
  ~ExitScope();
  ExitScope(const ExitScope&) = delete;
  ExitScope& operator=(const ExitScope&) = delete;

 private:
  ExitFunction previous_;
};

// Runs f with ThrowingExit installed and returns the status f asked to exit
// with. When f returns instead, adds a test failure and returns -1.
int ExitStatusOf(const std::function<void()>& f);

}  // namespace bw::log::logtest
