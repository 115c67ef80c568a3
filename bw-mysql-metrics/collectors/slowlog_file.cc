#include "bw-mysql-metrics/collectors/slowlog_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace bw::bw_mysql_metrics::collectors {

namespace {

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

}  // namespace

Result<SlowLogFile> SlowLogFile::Open(const std::string& path) {
  // Without blocking: a FIFO put in the log's place would otherwise hold
  // start-up until someone writes to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(sysError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open " + path + ": " + kNotRegularFile);
  }
  return SlowLogFile(fd, path);
}

void SlowLogFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status SlowLogFile::ReadLines(slowlog::parser::LineQueue& lines, const chan::Signal& stop) {
  if (fd_ < 0) return Fail("read " + path_ + ": file closed");
  std::vector<char> buf(1 << 16);
  std::string line;
  bool cutting = false;  // the rest of an overlong line is being left out
  bool cutLogged = false;
  auto pass = [&]() -> bool {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool ok = true;
    if (!line.empty()) ok = lines.Send(std::move(line));
    line.clear();
    cutting = false;
    return ok;
  };
  for (;;) {
    if (stop.Fired()) return Ok();
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("read", path_, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
      if (!cutting) {
        const size_t room = kSlowLogMaxLineBytes - line.size();
        if (part.size() > room) {
          if (!cutLogged) log::Warnf(kSlowLogLineCut, kSlowLogMaxLineBytes);
          cutLogged = cutting = true;
          part = part.substr(0, room);
        }
        line.append(part);
      }
      if (nl != std::string_view::npos && !pass()) return Ok();  // nobody reads any more
    }
  }
  pass();
  return Ok();
}

}  // namespace bw::bw_mysql_metrics::collectors
