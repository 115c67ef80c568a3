#pragma once
// The local slow log: the file the server writes, read once from its start
// to its end, line by line, onto the parser's line queue.
//
// The file is opened only when it is a regular file (never blocking on a
// FIFO or a device), and stays open for the reader, so the file read is the
// file checked. The agent runs as root beside a folder the server's account
// may write to, so a symbolic link in the log's place is followed only when
// root or the agent's own user owns it, one level deep, to a regular file;
// the link's owner and target are read from the link itself, never from a
// second lookup of its name. Lines lose their line
// feed and a carriage return before it; a line longer than 64 KiB keeps
// its first 64 KiB (text/linecut/line_cut.h), with one warning; empty lines are not passed on, since an empty line tells the
// parser of a break in the log.
//
// Threads: the reader belongs to one task.

#include <cstddef>
#include <cstdint>
#include <string>

#include "bw-mysql-metrics/slowlog/parser/parser.h"
#include "chan/signal.h"
#include "errors/errors.h"

namespace bw::bw_mysql_metrics::collectors {

inline constexpr char kNotRegularFile[] = "not a regular file";
inline constexpr char kLinkNotFollowed[] = "slow log %s is a symbolic link owned by uid %d; not followed";
inline constexpr char kReadingLink[] = "slow log: reading %s (link %s)";
inline constexpr char kSlowLogShrank[] =
    "slow log %s shrank to %d bytes while being read; %d bytes read, later entries not counted";

class SlowLogFile {
 public:
  // Opens path for reading: a regular file, or a trusted link to one (see
  // above). Errors carry the path and the system's reason.
  static Result<SlowLogFile> Open(const std::string& path);

  SlowLogFile(SlowLogFile&& o) noexcept
      : fd_(o.fd_), path_(std::move(o.path_)), link_(std::move(o.link_)), offset_(o.offset_) {
    o.fd_ = -1;
  }
  SlowLogFile& operator=(SlowLogFile&&) = delete;
  SlowLogFile(const SlowLogFile&) = delete;
  ~SlowLogFile() { Close(); }

  // Puts every line on lines (a blocking send) until the end of the file,
  // or until stop fires or lines is closed. A read error is returned. A
  // file cut shorter than what was read of it ends the reading with a
  // warning: what it held past the cut is gone.
  Status ReadLines(slowlog::parser::LineQueue& lines, const chan::Signal& stop);
  void Close();
  // The file read: the path opened, or a link's target.
  const std::string& Path() const { return path_; }
  // The link followed to the file; empty when the path was the file.
  const std::string& Link() const { return link_; }

 private:
  SlowLogFile(int fd, std::string path, std::string link = {})
      : fd_(fd), path_(std::move(path)), link_(std::move(link)) {}
  static Result<SlowLogFile> openLink(const std::string& path);
  void warnIfShrunk() const;
  int fd_;
  std::string path_;
  std::string link_;
  uint64_t offset_ = 0;  // bytes read so far
};

}  // namespace bw::bw_mysql_metrics::collectors
