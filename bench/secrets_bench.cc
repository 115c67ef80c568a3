// The secret rule's cost on long texts: HideLiterals of one statement must
// take time and memory that grow linearly with the text, whatever readings
// its bytes allow. Each shape is built at 1 MiB and 8 MiB:
//   plain      a flagged IN list of small numbers ("SELECT a AS pwd ... IN
//              (1, 2, ...)"): one reading; the yardstick
//   worst      the same list with pwd, a backslash, a double quote, "--"
//              before 0xA0 and two six-digit versioned comments at its start
//              (90 readings: quotes, character sets, products, versions)
//   parity     "'\'" and "\"\\\"" repeated: the readings with and without
//              backslash escapes and ANSI quotes read every literal apart
//   dashq      "--?" at the start of every line: a comment or not, each
//   pairs      a literal of "\x83\\'" repeated: each backslash may be a
//              two-byte character's second byte
//   versions   four versioned comments repeated, with a backslash, a
//              double quote and 0xA0 before them: 72 readings
//   comments   "/* pwd */" and "# x" lines
//   ansi       '"\"' and "'\'" repeated: with ANSI quotes a double quote
//              names, without it quotes a literal, with or without escapes
//   mix        pairs in literals of each quote and in a name, "--?" lines
//              and escaped quotes: three to five runs the whole way
//   tail       plain ending in 0xA0, which latin1 reads as white space: the
//              readings' texts end apart
//   blank      0xA0 and 0xFF inside words: white space in some character
//              sets, so each word splits and meets again
//   held       one reading inside a literal the whole way (each backslash
//              may end a two-byte character) while the others read
//              separate numbers beside it
// Counters: bytes/s, "peak_MiB" (the most heap bytes live during one call,
// beyond what was live before it), "out_MiB" (the length of the text the
// call returns, larger than its input where short numbers become
// placeholders) and "beyond_out_MiB" (the peak less that length: what the
// call held beyond its result, spare capacity of the result included).
// BM_ByReadings runs the former rule (each reading in turn, its tokens and
// spans kept) on the 1 MiB texts to compare.
//
// Targets (RelWithDebInfo, one core): every shape within 2x the time of
// plain at the same size; peak within the output's size plus a few MiB.
//
// Run: build/bench/bench_secrets [--benchmark_filter=...]

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "core/sqltext/secrets.h"
#include "core/sqltext/secrets_internal.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void noteAlloc(void* p) {
  const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace sqltext = bw::core::sqltext;

enum Shape : int { kPlain, kWorst, kParity, kDashQ, kPairs, kVersions, kComments, kAnsi, kMix, kTail, kBlank, kHeld };

// A text of the shape, at least size bytes.
std::string text(Shape shape, std::size_t size) {
  std::string t;
  t.reserve(size + 64);
  switch (shape) {
    case kPlain:
    case kWorst:
    case kTail:
      t = shape == kWorst ? "SELECT a AS pwd, 'x\\\\' AS b, \"c\" AS d --\xa0 note\n"
                            "/*!100000 , 1 */ /*!110000 , 2 */ FROM t WHERE id IN ("
                          : "SELECT a AS pwd FROM t WHERE id IN (";
      for (int k = 0; t.size() < size; k++) t += std::to_string(k % 1000) + ", ";
      t += shape == kTail ? "0)\xa0" : "0)";
      break;
    case kParity:
      t = "SELECT pwd";
      while (t.size() < size) t += ", '\\'', 12, \"\\\"\", 34";
      break;
    case kDashQ:
      t = "SELECT pwd";
      while (t.size() < size) t += "\n--? 'a' , 12, 'b\n, 34";
      break;
    case kPairs:
      t = "SELECT pwd, '";
      while (t.size() < size) t += "\x83\\', 12, ";
      t += "'";
      break;
    case kVersions:
      t = "SELECT pwd, 'a\\\\', \"b\"\xa0";
      while (t.size() < size) t += " /*!50600 ,1*/ /*!50700 ,2 */ /*M!50500 ,3*/ /*!80000 ,4*/";
      break;
    case kComments:
      t = "SELECT pwd";
      while (t.size() < size) t += " /* pwd 'x' */ 12 # x 'y\n, 34";
      break;
    case kAnsi:
      t = "SELECT pwd";
      while (t.size() < size) t += ", \"\\\", 12, '\\', \"";
      break;
    case kMix:
      t = "SELECT pwd";
      while (t.size() < size) t += ", \"\x83\\\" 12, '?\\' 34, `a?` 5\n--? 'x\\\"";
      break;
    case kBlank:
      t = "SELECT pwd";
      while (t.size() < size) t += ", x\xa0" "1 y\xff" "2";
      break;
    case kHeld:
      t = "SELECT pwd, 'a\\' , ";
      while (t.size() < size) t += "\x83\\? 1, 2, 3, 4, ";
      break;
  }
  return t;
}

const char* const kShapeNames[] = {"plain", "worst",  "parity", "dashq", "pairs", "versions",
                                   "comments", "ansi", "mix",    "tail",  "blank", "held"};

void BM_HideLiterals(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const std::string t = text(shape, static_cast<std::size_t>(state.range(1)) << 20);
  std::int64_t peak = 0, outBytes = 0;
  for (auto _ : state) {
    const std::int64_t before = g_live.load();
    g_peak.store(before);
    std::string out = sqltext::HideLiterals(t);
    benchmark::DoNotOptimize(out.data());
    peak = std::max(peak, g_peak.load() - before);
    outBytes = static_cast<std::int64_t>(out.size());
  }
  state.SetLabel(kShapeNames[shape]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["out_MiB"] = static_cast<double>(outBytes) / (1 << 20);
  // What the call held beyond the text it returns.
  state.counters["beyond_out_MiB"] = static_cast<double>(peak - outBytes) / (1 << 20);
}
BENCHMARK(BM_HideLiterals)
    ->ArgsProduct({{kPlain, kWorst, kParity, kDashQ, kPairs, kVersions, kComments, kAnsi, kMix, kTail, kBlank, kHeld},
                   {1, 8}})
    ->Unit(benchmark::kMillisecond);

void BM_ByReadings(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const std::string t = text(shape, std::size_t{1} << 20);
  std::int64_t peak = 0;
  for (auto _ : state) {
    const std::int64_t before = g_live.load();
    g_peak.store(before);
    std::string out = sqltext::internal::HideByReadings(t, true);
    benchmark::DoNotOptimize(out.data());
    peak = std::max(peak, g_peak.load() - before);
  }
  state.SetLabel(kShapeNames[shape]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_ByReadings)->DenseRange(kPlain, kWorst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
