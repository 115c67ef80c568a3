#include "log/logfile/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/logfile/logfile_internal.h"

namespace bw::log::logfile {
namespace {

Error sysError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Empty is rejected, so a trailing dot with no index is not accepted.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts "DDDDDDDD.DDDD" with an optional ".D+" and splits it.
std::optional<backupInfo> parseSuffix(std::string_view s) {
  // 13 is 8 date digits, a dot and 4 time digits; e.g. "20261212.1503.2" gives ts "20261212.1503"
  // and index 2.
  if (s.size() < 13 || s[8] != '.' || !allDigits(s.substr(0, 8)) || !allDigits(s.substr(9, 4))) {
    return std::nullopt;
  }
  backupInfo b{std::string(s.substr(0, 13)), 0};
  if (s.size() == 13) return b;
  if (s[13] != '.') return std::nullopt;
  std::string_view idx = s.substr(14);
  if (!allDigits(idx)) return std::nullopt;
  // from_chars also fails on an index too large for the field, so such a name is not counted as a
  // backup.
  auto [end, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), b.index);
  if (ec != std::errc() || end != idx.data() + idx.size()) return std::nullopt;
  return b;
}

}  // namespace

// Index 0 adds nothing, so the first backup of a minute is "a.log.20261212.1503" and the second is
// "a.log.20261212.1503.1".
std::string backupName(const std::string& path, const backupInfo& b) {
  std::string name = path + "." + b.ts;
  if (b.index > 0) name += "." + std::to_string(b.index);
  return name;
}

// UTC, to the minute; the fixed-width fields make string order follow time order, which the sort
// in backups relies on.
std::string backupTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d.%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  return buf;
}

std::vector<backupInfo> backups(const std::string& path) {
  // Backups live beside the file and are named "<file>.<suffix>"; the
  // directory is read rather than globbed so that pattern characters in the
  // configured path cannot widen the match.
  std::string dir = ".";
  std::string base = path;
  // "/a.log" gives dir "/"; a path without a slash, like "a.log", keeps dir ".".
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  const std::string prefix = base + ".";

  std::vector<backupInfo> found;
  DIR* d = ::opendir(dir.c_str());
  // An unreadable directory gives an empty list, not an error.
  if (d == nullptr) return found;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    if (auto b = parseSuffix(name.substr(prefix.size()))) found.push_back(std::move(*b));
  }
  ::closedir(d);

  // Newest first: the later timestamp comes first, and within one minute the higher index does.
  std::sort(found.begin(), found.end(), [](const backupInfo& a, const backupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return found;
}

// Without a clock, system_clock::now is used.
logFileWriter::logFileWriter(std::string name, Options options, Clock clock)
    : name_(std::move(name)),
      options_(options),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

logFileWriter::~logFileWriter() {
  std::lock_guard lock(mu_);
  closeFile();
}

void logFileWriter::closeFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// n is the size of the coming write, so the size limit is checked before the file grows past it; a
// MaxSize of 0 or below never rotates.
Status logFileWriter::checkFile(std::size_t n) {
  if (fd_ >= 0) {
    struct stat onDisk {};
    struct stat open {};
    // lstat looks at the name itself, so a symbolic link now standing there counts as a different
    // file.
    if (::lstat(name_.c_str(), &onDisk) != 0) {
      // Removed or moved away: start a fresh file under the name.
      closeFile();
    } else if (::fstat(fd_, &open) == 0 && (onDisk.st_dev != open.st_dev || onDisk.st_ino != open.st_ino)) {
      // Moved away and something else now holds the name: writing on into
      // the old file would lose the lines to a file nobody reads.
      closeFile();
    } else if (options_.MaxSize > 0 &&
               static_cast<std::int64_t>(onDisk.st_size) + static_cast<std::int64_t>(n) > options_.MaxSize) {
      closeFile();
      rotate();
    }
  }
  if (fd_ < 0) {
    // O_NOFOLLOW refuses a symbolic link at the name, and O_APPEND keeps every write at the end; a
    // new file gets 0640, less the umask.
    int fd = ::open(name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return Fail(sysError("open", name_, errno));
    fd_ = fd;
  }
  return Ok();
}

void logFileWriter::rotate() {
  std::vector<backupInfo> list;
  bool listed = false;
  if (options_.MaxBackups > 0) {
    list = backups(name_);
    listed = true;
    // With MaxBackups 3 and four backups listed, keep is 2: the third and fourth newest are
    // unlinked, and the backup about to be made brings the count back to 3.
    const std::size_t keep = static_cast<std::size_t>(options_.MaxBackups) - 1;
    if (list.size() >= static_cast<std::size_t>(options_.MaxBackups)) {
      for (std::size_t i = keep; i < list.size(); ++i) ::unlink(backupName(name_, list[i]).c_str());
      list.resize(keep);
    }
  }

  const std::string ts = backupTimestamp(clock_());
  // last_ is unset only before this writer's first rotation.
  if (!last_) {
    // Continue the numbering of backups an earlier run left on disk.
    if (!listed) list = backups(name_);
    last_ = list.empty() ? backupInfo{} : list.front();
  }
  // A second rotation within the same minute raises the index, so the new name does not overwrite
  // the earlier backup.
  if (last_->ts == ts) {
    ++last_->index;
  } else {
    last_ = backupInfo{ts, 0};
  }
  // A failed rename leaves the file in place; it is reopened for appending
  // and the next write tries again.
  ::rename(name_.c_str(), backupName(name_, *last_).c_str());
}

Result<std::size_t> logFileWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (auto st = checkFile(bytes.size()); !st) return Fail(st.error());
  std::size_t done = 0;
  // A partial write carries on from where it stopped, and EINTR retries the same call.
  while (done < bytes.size()) {
    ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write", name_, errno));
    }
    done += static_cast<std::size_t>(w);
  }
  return done;
}

Status logFileWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Ok();
  int fd = fd_;
  // fd_ is cleared before close, so a later Write reopens the file even when close reports an
  // error.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(sysError("close", name_, errno));
  return Ok();
}

Result<std::unique_ptr<logFileWriter>> New(std::string path, Options options, Clock clock) {
  std::unique_ptr<logFileWriter> w(new logFileWriter(std::move(path), options, std::move(clock)));
  {
    std::lock_guard lock(w->mu_);
    // checkFile(0) opens or creates the file right away, so a path that cannot be opened fails
    // here and not at the first Write.
    if (auto st = w->checkFile(0); !st) return Fail(st.error());
  }
  return w;
}

}  // namespace bw::log::logfile
