/*
 * Retries a write callback until all of the data is taken, trying again after EINTR and giving up
 * on any other error or on a write that takes nothing.
 */
#include "testing/io/io.h"

#include <unistd.h>

#include <cerrno>

namespace bw::testing::io {

bool WriteAll(std::string_view data, const WriteSome& write_some) {
  while (!data.empty()) {
    const ssize_t n = write_some(data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero count is a failure, so a sink that accepts nothing cannot loop forever.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  return WriteAll(data, [fd](const char* p, std::size_t n) { return ::write(fd, p, n); });
}

}  // namespace bw::testing::io
