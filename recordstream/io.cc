/*
 * Adapts a file descriptor or an in-memory string to the Source and Sink interfaces; writes loop
 * until every byte is out, while reads return whatever one call delivers.
 */
#include "recordstream/io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bw::recordstream {

Result<std::size_t> FdSource::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    // Interrupted before any data arrived: retry instead of reporting an error.
    if (errno == EINTR) continue;
    return Fail(std::string("read: ") + std::strerror(errno));
  }
}

Status FdSink::Write(std::string_view data) {
  bool socket = true;
  while (!data.empty()) {
    ssize_t put = socket ? ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL)
                         : ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      // Pipes and files refuse send with ENOTSOCK; fall back to write for the rest of this call
      // only.
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      return Fail(std::string("write: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return Ok();
}

Result<std::size_t> StringSource::Read(char* buf, std::size_t n) {
  // Once pos_ reaches the end k is 0, which callers take as the end of the stream.
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace bw::recordstream
