#include "dbagent/query_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/sqltext/secrets.h"

namespace bw::dbagent {

Result<std::unique_ptr<QueryLog>> OpenQueryLog(const std::string& path) {
  // Non-blocking only for the open itself: a FIFO put at the path must not
  // hold start-up for ever.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return Fail("open query log " + path + ": " + std::strerror(errno));
  auto fail = [&](const std::string& why) -> Result<std::unique_ptr<QueryLog>> {
    ::close(fd);
    return Fail("open query log " + path + ": " + why);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_uid != ::geteuid()) return fail("owned by another user");
  // The rows hold statement texts, which are the application's data: a file
  // that existed with wider rights is narrowed before the first row.
  if ((st.st_mode & 0077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) return fail(std::strerror(errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(std::strerror(errno));
  return std::unique_ptr<QueryLog>(new QueryLog(fd));
}

QueryLog::~QueryLog() { ::close(fd_); }

std::string CSVField(std::string_view s) {
  if (s.find_first_of("\",\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Status QueryLog::Write(std::chrono::system_clock::time_point ts, uint64_t id, std::string_view digest,
                       std::string_view text) {
  // RFC 3339 in UTC with nanoseconds.
  const auto secs = std::chrono::floor<std::chrono::seconds>(ts);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(ts - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char stamp[64];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(stamp + n, sizeof stamp - n, ".%09lldZ", static_cast<long long>(nanos));

  std::string row = stamp;
  row += ',';
  row += std::to_string(id);
  row += ',';
  row += CSVField(digest);
  row += ',';
  // The file stays on the host, but it is read, copied and shipped like
  // any log: a statement goes as a sample would.
  row += CSVField(core::sqltext::HideSecrets(text));
  row += '\n';
  std::string_view rest = row;
  while (!rest.empty()) {
    const ssize_t w = ::write(fd_, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("write query log: ") + std::strerror(errno));
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
  return Ok();
}

}  // namespace bw::dbagent
