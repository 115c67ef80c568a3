/*
 * Tests that Rand gives distinct lower-case hex of twice the byte count. Fake sources check that
 * RandFrom retries interrupts and short reads and throws when the source keeps failing.
 */
#include "core/uuid/uuid.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/uuid/uuid_internal.h"

namespace bw::core::uuid {
namespace {

TEST(Uuid, RandIsLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    const std::string id = Rand();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // 100 distinct identifiers out of 100 calls shows the bytes vary from call to call.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(Rand(3).size(), 6u);
  EXPECT_EQ(Rand(0), "");
}

// Fake sources: one byte per call, with failures the caller must ride out.
int g_calls;

// Odd calls write 0xa0 + call count and even calls fail with EINTR. Three bytes therefore come
// from calls 1, 3 and 5: "a1a3a5".
ssize_t oneByteWithInterrupts(void* buf, size_t) {
  if (++g_calls % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  *static_cast<unsigned char*>(buf) = static_cast<unsigned char>(0xa0 + g_calls);
  return 1;
}

// Fails one time fewer than the limit, so RandFrom must still succeed with the 0xff fill.
ssize_t failsUpToTheLimitThenFills(void* buf, size_t len) {
  if (++g_calls <= internal::kMaxFailedReads - 1) {
    errno = EAGAIN;
    return -1;
  }
  std::memset(buf, 0xff, len);
  return static_cast<ssize_t>(len);
}

// Every read fails, so the fifth failure in a row throws.
ssize_t alwaysFails(void*, size_t) {
  errno = ENOSYS;
  return -1;
}

TEST(Uuid, ShortAndFailedReadsAreRetriedNotZeroFilled) {
  g_calls = 0;
  EXPECT_EQ(internal::RandFrom(3, oneByteWithInterrupts), "a1a3a5");
  g_calls = 0;
  EXPECT_EQ(internal::RandFrom(2, failsUpToTheLimitThenFills), "ffff");
  EXPECT_THROW(internal::RandFrom(16, alwaysFails), std::runtime_error);
}

}  // namespace
}  // namespace bw::core::uuid
