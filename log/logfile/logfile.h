#pragma once
// A log file that rotates itself by size into timestamped backups.
//
// The writer checks the file on disk before every write: when the file was
// removed, moved away or replaced it opens a fresh one under the name, and
// when the write would take the file beyond MaxSize it first renames the file
// to a backup "<name>.<YYYYMMDD>.<hhmm>[.<index>]" (UTC minute; the index
// counts further backups of the same minute) and keeps at most MaxBackups of
// them. The size always comes from the file system, so several writers or a
// restarted agent agree on it.
//
// New files are created with mode 0640 (owner read/write, group read; the
// process umask still applies): log lines can carry query texts. The file is
// opened with O_NOFOLLOW, so a symbolic link at the log path is refused.
//
// Thread safety: a writer may be used from any thread; its writes, checks and
// rotations are serialised by an internal lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace bw::log::logfile {

struct Options {
  // A write that would take the file beyond this many bytes rotates it first;
  // 0 or less: never rotate.
  std::int64_t MaxSize = 0;
  // Backups kept; 0 or less: keep all.
  int MaxBackups = 0;
  // Carried for the callers' sake; they have no effect on this platform.
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

// Source of the current time for backup names; tests hand in a fixed one.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// One backup: ts is "YYYYMMDD.hhmm" in UTC, index 0 for the first backup of
// that minute, then 1, 2, ...
struct backupInfo {
  std::string ts;
  int index = 0;
  bool operator==(const backupInfo&) const = default;
};

class logFileWriter {
 public:
  ~logFileWriter();
  logFileWriter(const logFileWriter&) = delete;
  logFileWriter& operator=(const logFileWriter&) = delete;

  // Checks the file for bytes.size() more bytes (reopening or rotating as
  // needed), then appends the bytes with one write. Returns the count
  // written; a failed check writes nothing.
  Result<std::size_t> Write(std::string_view bytes);

  // Closes the open file; the next Write opens it again.
  Status Close();

  const std::string& Name() const { return name_; }

 private:
  friend Result<std::unique_ptr<logFileWriter>> New(std::string path, Options options, Clock clock);
  logFileWriter(std::string name, Options options, Clock clock);

  Status checkFile(std::size_t n);  // requires mu_
  void rotate();                    // requires mu_, file closed
  void closeFile();                 // requires mu_

  const std::string name_;
  const Options options_;
  const Clock clock_;
  std::mutex mu_;
  int fd_ = -1;                       // guarded by mu_
  std::optional<backupInfo> last_;    // guarded by mu_; none until the first rotation
};

// Makes the writer and opens (or creates) the file; the open error is
// returned. No clock means the system clock.
Result<std::unique_ptr<logFileWriter>> New(std::string path, Options options, Clock clock = {});

}  // namespace bw::log::logfile
