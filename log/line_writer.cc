/*
 * Writes timestamped log lines to a Sink. LineWriter keeps its sink, clock and source-location
 * flag under one mutex, and Output holds that mutex through formatting and writing, so lines from
 * different threads never interleave. While a LastWords object lives, only the thread that made it
 * gets output. fdSink writes each line to a file descriptor, StderrSink wraps standard error, and
 * StandardLineWriter is one process-wide writer on standard error.
 */
#include "log/line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace bw::log {
namespace {

class fdSink : public Sink {
 public:
  explicit fdSink(int fd) : fd_(fd) {}

  Status Write(std::string_view line) override {
    // One write for the whole line; the loop only finishes a short write.
    std::size_t done = 0;
    // The loop retries after EINTR and resumes after a short write; any other error ends with a
    // failure carrying the strerror text.
    while (done < line.size()) {
      ssize_t w = ::write(fd_, line.data() + done, line.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(std::string("write: ") + std::strerror(errno));
      }
      done += static_cast<std::size_t>(w);
    }
    return Ok();
  }

 private:
  int fd_;
};

std::string_view baseName(const char* file) {
  std::string_view f = file;
  // Keeps only the text after the last slash: "log/format.cc" becomes "format.cc".
  if (auto slash = f.rfind('/'); slash != std::string_view::npos) f.remove_prefix(slash + 1);
  return f;
}

}  // namespace

std::shared_ptr<Sink> StderrSink() { return std::make_shared<fdSink>(STDERR_FILENO); }

LineWriter::LineWriter(std::shared_ptr<Sink> sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {}

void LineWriter::SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

std::shared_ptr<Sink> LineWriter::GetSink() const {
  std::lock_guard lock(mu_);
  return sink_;
}

void LineWriter::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void LineWriter::SetSourceLocation(bool on) {
  std::lock_guard lock(mu_);
  source_ = on;
}

bool LineWriter::SourceLocation() const {
  std::lock_guard lock(mu_);
  return source_;
}

LineWriter::LastWords::LastWords(LineWriter& w) : w_(w) {
  std::lock_guard lock(w_.mu_);
  // A second LastWords replaces the owning thread, and each destructor clears it unconditionally.
  w_.only_ = std::this_thread::get_id();
}

LineWriter::LastWords::~LastWords() {
  std::lock_guard lock(w_.mu_);
  w_.only_.reset();
}

void LineWriter::Output(std::string_view text, const std::source_location& where) {
  std::lock_guard lock(mu_);
  // Lines from other threads are dropped silently while LastWords holds the writer.
  if (only_ && *only_ != std::this_thread::get_id()) return;
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char head[48];
  // The head is the local time as "YYYY/MM/DD hh:mm:ss ", which fits the 48-byte buffer.
  int n = std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);

  std::string line;
  line.reserve(static_cast<std::size_t>(n) + text.size() + 48);
  line.append(head, static_cast<std::size_t>(n));
  if (source_) {
    line += baseName(where.file_name());
    line += ':';
    line += std::to_string(where.line());
    line += ": ";
  }
  line += text;
  // A line break is added only when missing, so a text ending in "\n" is not doubled.
  if (text.empty() || text.back() != '\n') line += '\n';
  // A null sink drops the line, and a failed write is ignored.
  if (sink_) (void)sink_->Write(line);
}

void LineWriter::raise(std::string text, const std::source_location& where) {
  Output(text, where);
  // Output has released the lock before the throw, and the PanicError carries the same text.
  throw PanicError(text);
}

LineWriter& StandardLineWriter() {
  // The writer is never deleted, so it stays usable from static destructors and from threads still
  // running at exit.
  static LineWriter* const writer = new LineWriter(StderrSink());
  return *writer;
}

}  // namespace bw::log
