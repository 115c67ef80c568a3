#pragma once
// The local slow log: the file the server writes, read once from its start
// to its end, line by line, onto the parser's line queue.
//
// The file is opened only when it is a regular file (never through a
// symbolic link, never blocking on a FIFO or a device), and stays open for
// the reader, so the file read is the file checked. Lines lose their line
// feed and a carriage return before it; a line longer than 64 KiB keeps
// its first 64 KiB (one bulk INSERT must not stop the capture), with one
// warning; empty lines are not passed on, since an empty line tells the
// parser of a break in the log.
//
// Threads: the reader belongs to one task.

#include <cstddef>
#include <string>

#include "bw-mysql-metrics/slowlog/parser/parser.h"
#include "chan/signal.h"
#include "errors/errors.h"

namespace bw::bw_mysql_metrics::collectors {

inline constexpr size_t kSlowLogMaxLineBytes = 65536;
inline constexpr char kSlowLogLineCut[] = "slow-log line longer than %d bytes; the rest of it is left out";
inline constexpr char kNotRegularFile[] = "not a regular file";

class SlowLogFile {
 public:
  // Opens path for reading: a regular file only, not through a symbolic
  // link. Errors carry the path and the system's reason.
  static Result<SlowLogFile> Open(const std::string& path);

  SlowLogFile(SlowLogFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  SlowLogFile& operator=(SlowLogFile&&) = delete;
  SlowLogFile(const SlowLogFile&) = delete;
  ~SlowLogFile() { Close(); }

  // Puts every line on lines (a blocking send) until the end of the file,
  // or until stop fires or lines is closed. A read error is returned.
  Status ReadLines(slowlog::parser::LineQueue& lines, const chan::Signal& stop);
  void Close();
  const std::string& Path() const { return path_; }

 private:
  SlowLogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace bw::bw_mysql_metrics::collectors
