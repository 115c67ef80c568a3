// libFuzzer target for the digest scanner (not part of the CMake build):
// scripts/fuzz.sh builds it with clang and runs it.
//
// The first bytes of the input choose the flags, the maximum digest length
// and the delimiters; the rest is the text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/digest/fuzz_corpus_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bw::core::digest;
  if (size < 5) return 0;
  static bool init = [] {
    setInvariantChecks(true);
    (void)SetColumnStripRegexp("t", {"select"});
    return true;
  }();
  (void)init;
  std::uint32_t bits = 0;
  std::memcpy(&bits, data, 3);
  const SqlDigestFlags flags(bits & 0x7fffe);
  SetMaxDigestLength(fuzzing::kMaxLengths[data[3] % std::size(fuzzing::kMaxLengths)]);
  static const char* kDelims[] = {"", ": ", "=,", ":"};
  const char* delims = kDelims[data[4] % 4];
  std::string text(reinterpret_cast<const char*>(data + 5), size - 5);
  std::string failure = fuzzing::CheckOne(text, flags, delims);
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
