/*
 * Produces random hex identifiers. RandFrom keeps reading from the given source until n bytes are
 * filled, then writes each byte as two lower-case hex digits. Rand plugs in getrandom with no
 * flags.
 */
#include "core/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/uuid/uuid_internal.h"

namespace bw::core::uuid {
namespace internal {

std::string RandFrom(size_t n, ReadFn read) {
  std::vector<unsigned char> buf(n);
  size_t got = 0;
  int failures = 0;
  while (got < n) {
    const ssize_t r = read(buf.data() + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      failures = 0;
      continue;
    }
    // A zero-byte read has no errno of its own and counts as EIO.
    const int err = r < 0 ? errno : EIO;
    // Interrupted reads are retried without counting toward the failure limit.
    if (err == EINTR) continue;
    // Only failures in a row count: any successful read resets the counter.
    if (++failures >= kMaxFailedReads) {
      throw std::runtime_error(std::string("core::uuid: random source failed: ") + std::strerror(err));
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : buf) {
    // High nibble first, so byte 0xa1 becomes "a1".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace internal

namespace {

ssize_t systemRandom(void* buf, size_t len) { return getrandom(buf, len, 0); }

}  // namespace

std::string Rand(size_t n) { return internal::RandFrom(n, systemRandom); }

}  // namespace bw::core::uuid
