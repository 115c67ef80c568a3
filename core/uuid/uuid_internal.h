#pragma once
// Rand with its random source handed in, so tests can make the source fail.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace bw::core::uuid::internal {

// Same contract as getrandom(2) without flags: fills up to len bytes and
// returns how many, or -1 with errno set.
using ReadFn = ssize_t (*)(void* buf, size_t len);

// How many failed reads in a row (other than EINTR) end the attempt.
inline constexpr int kMaxFailedReads = 5;

std::string RandFrom(size_t n, ReadFn read);

}  // namespace bw::core::uuid::internal
