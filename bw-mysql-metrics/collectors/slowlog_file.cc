#include "bw-mysql-metrics/collectors/slowlog_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "log/format.h"
#include "log/log.h"
#include "text/linecut/line_cut.h"

namespace bw::bw_mysql_metrics::collectors {

namespace {

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

// Without blocking: a FIFO put in the log's place would otherwise hold
// start-up until someone writes to it.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A descriptor closed when it goes out of scope unless released.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Checks that fd, opened as name, is a regular file.
Status regularFile(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(sysError("stat", name, errno));
  if (!S_ISREG(st.st_mode)) return Fail("open " + name + ": " + kNotRegularFile);
  return Ok();
}

}  // namespace

Result<SlowLogFile> SlowLogFile::Open(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), kOpenFlags));
  if (fd.get() < 0) {
    if (errno == ELOOP) return openLink(path);  // the path's last part is a symbolic link
    return Fail(sysError("open", path, errno));
  }
  if (auto ok = regularFile(fd.get(), path); !ok) return Fail(ok.error());
  return SlowLogFile(fd.release(), path);
}

// The link is opened itself (O_PATH), so its owner and its target come from
// the one link, whatever replaces its name meanwhile; the target is opened
// from the link's folder and must not be a link in turn.
Result<SlowLogFile> SlowLogFile::openLink(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  ScopedFd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return Fail(sysError("open", path, errno));
  ScopedFd link(::openat(dirFd.get(), base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (link.get() < 0) return Fail(sysError("open", path, errno));
  struct stat st {};
  if (::fstat(link.get(), &st) != 0) return Fail(sysError("stat", path, errno));
  if (!S_ISLNK(st.st_mode)) return Fail("open " + path + ": replaced while being opened");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Fail(log::Sprintf(kLinkNotFollowed, path, static_cast<uint64_t>(st.st_uid)));
  }
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
  if (n < 0) return Fail(sysError("readlink", path, errno));
  if (static_cast<size_t>(n) >= target.size()) return Fail("readlink " + path + ": target too long");
  target.resize(static_cast<size_t>(n));
  const std::string shown =
      target.front() == '/' || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
  const std::string name = shown + " (link " + path + ")";
  ScopedFd fd(::openat(dirFd.get(), target.c_str(), kOpenFlags));
  if (fd.get() < 0) {
    if (errno == ELOOP) return Fail("open " + name + ": " + kNotRegularFile);  // a link to a link
    return Fail(sysError("open", name, errno));
  }
  if (auto ok = regularFile(fd.get(), name); !ok) return Fail(ok.error());
  return SlowLogFile(fd.release(), shown, path);
}

// A file cut below what was read of it (rotated by truncation, emptied by
// hand) would otherwise end its reading as if every entry had been counted.
void SlowLogFile::warnIfShrunk() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < offset_) log::Warnf(kSlowLogShrank, path_, size, offset_);
}

void SlowLogFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status SlowLogFile::ReadLines(slowlog::parser::LineQueue& lines, const chan::Signal& stop) {
  if (fd_ < 0) return Fail("read " + path_ + ": file closed");
  std::vector<char> buf(1 << 16);
  std::string line;
  text::LineBlock block;
  bool cutting = false;  // the rest of an overlong line is being left out
  text::linecut::Cutter cutter;
  // Lines go over in blocks; a full block is handed over before the next
  // line, the last one at the end of the file.
  auto handOver = [&]() -> bool { return block.Empty() || lines.Send(std::exchange(block, {})); };
  auto pass = [&]() -> bool {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool ok = true;
    if (!line.empty()) {
      if (!block.Fits(line)) ok = handOver();
      block.Add(line);
    }
    line.clear();
    cutting = false;
    return ok;
  };
  for (;;) {
    if (stop.Fired()) {
      handOver();  // what was read is still counted
      return Ok();
    }
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("read", path_, errno));
    }
    if (n == 0) {
      warnIfShrunk();
      break;
    }
    offset_ += static_cast<uint64_t>(n);
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
      if (!cutting) {
        const std::string_view kept = cutter.Fit(part, line.size());
        cutting = kept.size() < part.size();
        line.append(kept);
      }
      if (nl != std::string_view::npos && !pass()) return Ok();  // nobody reads any more
    }
  }
  if (pass()) handOver();
  return Ok();
}

}  // namespace bw::bw_mysql_metrics::collectors
