#pragma once
// Writing a whole text where the system may take it in pieces (test
// support; never shipped).

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string_view>

namespace bw::testing::io {

// Writes some bytes and returns their count, or -1 with errno set.
using WriteSome = std::function<ssize_t(const char* data, std::size_t size)>;

// Writes all of data through write_some, again after EINTR. False when a
// write fails or takes nothing.
bool WriteAll(std::string_view data, const WriteSome& write_some);

// WriteAll with write(2) on fd.
bool WriteAll(int fd, std::string_view data);

}  // namespace bw::testing::io
