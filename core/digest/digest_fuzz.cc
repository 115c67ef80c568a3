// libFuzzer target for the digest scanner (not part of the CMake build):
// scripts/fuzz.sh builds it with clang and runs it.
//
// The first bytes of the input choose the flags, the maximum digest length
// and the delimiters; the rest is the text, digested by the scanner and by
// its MySQL front end, and hidden by the secret rule's one-pass scan and by
// each of its readings in turn.
//
// With BW_FUZZ_SLOW_MS set (the slow-input search), every digest is timed
// (processor time of the thread):
// the time per byte, in powers of two, is reported to libFuzzer as a feature,
// so that inputs which cost more per byte are kept and mutated further, and
// an input whose digest takes longer than BW_FUZZ_SLOW_MS milliseconds on the
// best of three tries is a finding. Each new slowest digest is logged.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <time.h>
#include <unistd.h>

#include "core/digest/fuzz_corpus_internal.h"
#include "core/digest/mysql/mysql.h"
#include "core/sqltext/literal_scan_internal.h"
#include "core/sqltext/raw_tokens.h"
#include "core/sqltext/secrets.h"
#include "core/sqltext/secrets_internal.h"
#include "core/sqltext/test_util.h"

namespace {

// Read by libFuzzer after each input like its coverage counters.
__attribute__((used, section("__libfuzzer_extra_counters"))) std::uint8_t g_costFeature[64];

double g_slowestMs = 0;

// The thread's processor time, which unlike the wall clock does not count
// the time other processes of a busy machine run instead.
double threadMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double digestMs(const std::string& text, bw::core::digest::SqlDigestFlags flags, const char* delims) {
  const double t0 = threadMs();
  bw::core::digest::DigestResult r =
      *delims == 0 ? bw::core::digest::Digest(text, flags) : bw::core::digest::Digest(text, flags, {delims});
  const double t1 = threadMs();
  if (r.Digest.size() > text.size()) std::abort();
  return t1 - t0;
}

// The slow-input search's part of one input (data, size: the whole input).
void timeOne(const std::uint8_t* data, std::size_t size, const std::string& text,
             bw::core::digest::SqlDigestFlags flags, const char* delims, double limitMs) {
  double ms = digestMs(text, flags, delims);
  // The best of three leaves out a cache or page-fault hiccup.
  if (ms > 0.05) ms = std::min({ms, digestMs(text, flags, delims), digestMs(text, flags, delims)});
  const double nsPerByte = ms * 1e6 / static_cast<double>(text.size() + 1);
  const unsigned bucket = std::min<unsigned>(63, std::bit_width(static_cast<std::uint64_t>(nsPerByte * 4)));
  g_costFeature[bucket] = 1;
  if (ms > g_slowestMs * 1.25 && ms > 0.5) {
    g_slowestMs = ms;
    std::fprintf(stderr, "slowest so far: %.3f ms for %zu bytes, flags 0x%x, max %lld: %.80s\n", ms, text.size(),
                 flags.bits, static_cast<long long>(bw::core::digest::MaxDigestLength()), text.c_str());
    // The whole input, to replay it: ./digest_fuzz_slow slowest-<pid>.
    const std::string path = "slowest-" + std::to_string(getpid());
    if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
      std::fwrite(data, 1, size, out);
      std::fclose(out);
    }
  }
  if (ms > limitMs) {
    std::fprintf(stderr, "slow input: %.3f ms (limit %.0f ms)\n", ms, limitMs);
    std::abort();
  }
}

// The MySQL front end, with the flags added to its own: what every digest
// promises, and the scanner's very result for a text without a word that
// can introduce a secret, or with one but neither a backslash, a place
// another character set reads apart, a NUL byte nor an executable comment
// (the front end changes the digest of no other text).
std::string checkMySQL(const std::string& text, bw::core::digest::SqlDigestFlags flags, const char* delims) {
  namespace digest = bw::core::digest;
  namespace sqltext = bw::core::sqltext;
  const auto front = [&] {
    return *delims == 0 ? digest::mysql::TweakedDigest(text, flags, digest::SqlDigestFlags())
                        : digest::mysql::TweakedDigest(text, flags, digest::SqlDigestFlags(), {delims});
  };
  const digest::DigestResult a = front(), b = front();
  if (a.Digest.size() > text.size()) return "MySQL digest longer than its text";
  if (a.Digest != b.Digest || a.Verb != b.Verb || !(a.Tags == b.Tags) || a.Truncated != b.Truncated) {
    return "two MySQL digests of one text differ";
  }
  const bool readApart = text.find('\\') != std::string::npos || sqltext::internal::HasPlacesReadBothWays(text) ||
                         text.find('\0') != std::string::npos || text.find("/*!") != std::string::npos ||
                         text.find("/*M!") != std::string::npos;
  if (readApart && sqltext::MayCarrySecrets(text)) return {};
  const digest::SqlDigestFlags all = digest::mysql::kFlags | flags;
  const digest::DigestResult s = *delims == 0 ? digest::Digest(text, all) : digest::Digest(text, all, {delims});
  if (a.Digest != s.Digest || a.Verb != s.Verb || !(a.Tags == s.Tags) || a.Truncated != s.Truncated ||
      a.Comments != s.Comments) {
    return "MySQL digest of a text it leaves alone is not the scanner's";
  }
  return {};
}

// The secret rule's one-pass scan, and the one of the literals and comments
// the MySQL front end hides, give what reading the text under each of its
// readings in turn gives, wherever those readings can be listed.
std::string checkSecretScan(const std::string& text) {
  namespace sqltext = bw::core::sqltext;
  if (!sqltext::RawReadings(text)) return {};
  const std::optional<std::string> scanned = sqltext::internal::HideByScan(text);
  if (!scanned) return "the secret scan gave up on a text whose readings can be listed";
  if (*scanned != sqltext::internal::HideByReadings(text, true)) {
    return "the secret scan differs from reading each reading in turn";
  }
  for (const bool keepShared : {false, true}) {
    const std::optional<std::string> replaced = sqltext::internal::LiteralsAndCommentsReplaced(text, "''", keepShared);
    if (!replaced) return "the digest's scan gave up on a text whose readings can be listed";
    if (*replaced != sqltext::LiteralsAndCommentsReplacedInTurn(text, "''", keepShared)) {
      return "the digest's scan differs from reading each reading in turn";
    }
  }
  return {};
}

}  // namespace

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
  static const double slowMs = [] {
    const char* v = std::getenv("BW_FUZZ_SLOW_MS");
    return v != nullptr ? std::atof(v) : 0.0;
  }();
  if (slowMs > 0) timeOne(data, size, text, flags, delims, slowMs);
  std::string failure = fuzzing::CheckOne(text, flags, delims);
  if (failure.empty()) failure = checkMySQL(text, flags, delims);
  if (failure.empty()) failure = checkSecretScan(text);
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
