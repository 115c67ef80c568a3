// SQL digests of deeply nested texts: the time of one digest must grow at
// most linearly with the text. The scanner as it was before (legacy_digest/)
// runs in the same process on the same texts, so old and new figures come
// from one run.
//
// Shapes, by number of levels N (1k to 64k):
//   pure    "(" x N + "select 1" + ")" x N (2N + 8 bytes)
//   select  "( select a, " x N + "1" + ")" x N: one sub-query per level
//   mixed   levels cycling through plain groups, sub-queries, IN lists with
//           and without sub-queries, row tuples and VALUES lists
// each digested with the default maximum length (2048) and without a length
// limit (the EXPLAIN path). BM_SampleText digests the longest sample text
// (63,488 bytes) of each shape without a limit.
//
// Targets (Release build, one core): 63,488 bytes of any shape in under 5 ms
// without a limit; the 2 KB pure text (N = 1,000) in under 0.2 ms with the
// default limit.
//
// The old scanner is quadratic or worse on these texts, so it only runs up
// to BW_BENCH_OLD_MAX_LEVELS levels (default 4096) and on texts up to that
// size; set the variable higher to measure it further.
//
// Run: build/bench/bench_digest_nesting [--benchmark_filter=...]

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/legacy_digest/digest.h"
#include "core/digest/digest.h"
#include "core/digest/options.h"

namespace {

namespace digest = bw::core::digest;
namespace legacy = bw::bench::legacy_digest;

constexpr std::size_t kSampleMax = 63488;  // the longest sample text

enum Shape : int { kPure, kSelect, kMixed };
const char* const kShapeNames[] = {"pure", "select", "mixed"};

// The opening text of level k of a shape; each opens exactly one group that
// the closing ")" x N closes.
std::string level(Shape shape, std::size_t k) {
  switch (shape) {
    case kPure:
      return "(";
    case kSelect:
      return "( select a, ";
    case kMixed:
      switch (k % 6) {
        case 0: return "(";
        case 1: return "( SELECT a, ";
        case 2: return "(a IN (1, 2) AND (b, c) IN ((1, 2), (3, 4)) OR ";
        case 3: return "(x in (select y from u where z in (1, 2)) and ";
        case 4: return "(values (1, 2), (3, 4) and f(1), (2, 3), ";
        default: return "(SELECT b FROM t WHERE c = (";
      }
  }
  return "(";
}

// The inner text and one closing byte per group; mixed level 5 opens two.
std::size_t closers(Shape shape, std::size_t k) { return shape == kMixed && k % 6 == 5 ? 2 : 1; }

std::string inner(Shape shape) { return shape == kPure ? "select 1" : "1"; }

// levels > 0: exactly that many levels; otherwise as many as fit in maxBytes.
std::string nested(Shape shape, std::size_t levels, std::size_t maxBytes = 0) {
  std::string open;
  std::size_t close = 0;
  const std::string in = inner(shape);
  for (std::size_t k = 0; levels == 0 || k < levels; ++k) {
    const std::string l = level(shape, k);
    const std::size_t c = closers(shape, k);
    if (levels == 0 && open.size() + l.size() + in.size() + close + c > maxBytes) break;
    open += l;
    close += c;
  }
  return open + in + std::string(close, ')');
}

std::size_t oldMaxLevels() {
  static const std::size_t n = [] {
    const char* v = std::getenv("BW_BENCH_OLD_MAX_LEVELS");
    return v != nullptr ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : std::size_t{4096};
  }();
  return n;
}

void run(benchmark::State& state, const std::string& text, bool limited, bool old) {
  digest::SetMaxDigestLength(digest::kMaxDigestLengthOptionDefault);
  const digest::SqlDigestFlags flags = limited ? digest::kMysql : digest::kMysql | digest::kNoLengthLimit;
  std::size_t digestLen = 0;
  for (auto _ : state) {
    std::string d = old ? legacy::Digest(text, flags).Digest : digest::Digest(text, flags).Digest;
    digestLen = d.size();
    benchmark::DoNotOptimize(d.data());
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["digest_bytes"] = static_cast<double>(digestLen);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::string(kShapeNames[state.range(0)]) + (limited ? ", max 2048" : ", no length limit") +
                 (old ? ", old scanner" : ", new scanner"));
}

// Args: shape, levels, limited, old.
void BM_Nesting(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  const std::size_t levels = static_cast<std::size_t>(state.range(1));
  const bool old = state.range(3) != 0;
  if (old && levels > oldMaxLevels()) {
    state.SkipWithError("old scanner not run at this size (BW_BENCH_OLD_MAX_LEVELS)");
    for (auto _ : state) {
    }
    return;
  }
  run(state, nested(shape, levels), state.range(2) != 0, old);
}

void nestingArgs(benchmark::internal::Benchmark* b) {
  for (int shape : {kPure, kSelect, kMixed}) {
    for (int limited : {1, 0}) {
      for (std::int64_t n = 1024; n <= 65536; n *= 2) {
        for (int old : {0, 1}) b->Args({shape, n, limited, old});
      }
    }
  }
  // The 1 MB pure text with the default limit.
  b->Args({kPure, 512 * 1024, 1, 0});
  b->Args({kPure, 512 * 1024, 1, 1});
}
BENCHMARK(BM_Nesting)->Apply(nestingArgs)->Unit(benchmark::kMillisecond);

// Args: shape, old. The longest sample text, no length limit.
void BM_SampleText(benchmark::State& state) {
  const bool old = state.range(1) != 0;
  const std::string text = nested(static_cast<Shape>(state.range(0)), 0, kSampleMax);
  if (old && text.size() > 2 * oldMaxLevels()) {
    state.SkipWithError("old scanner not run at this size (BW_BENCH_OLD_MAX_LEVELS)");
    for (auto _ : state) {
    }
    return;
  }
  run(state, text, false, old);
}
BENCHMARK(BM_SampleText)
    ->ArgsProduct({{kPure, kSelect, kMixed}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
