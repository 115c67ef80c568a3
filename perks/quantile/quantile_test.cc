#include "perks/quantile/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace bw::perks::quantile {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Stream, BufferPathAnswersByRank) {
  auto s = NewTargeted(0.99);
  for (double q : {0.0, 0.5, 0.99, 1.0}) EXPECT_EQ(s->Query(q), 0) << q;

  for (double v : {7, 3, 10, 1, 9, 2, 8, 5, 4, 6}) s->Insert(v);
  const struct {
    double q, want;
  } cases[] = {
      {0.99, 9},
      {1.0, 10},
      {0.5, 5},
      {0.0, 1},
      {0.1, 1},
      {0.25, 2},
      {0.95, 9},
      // Out of range and NaN quantiles are clamped instead of indexing
      // outside the buffer.
      {-1, 1},
      {1.5, 10},
      {std::nan(""), 1},
      {kInf, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(s->Query(c.q), c.want) << c.q;
  EXPECT_EQ(s->Buffered(), 10u);
  EXPECT_TRUE(s->Summary().empty());
}

TEST(Stream, FullBufferIsMergedAndCompressed) {
  auto s = NewTargeted(0.99);
  for (int v = 1; v <= 499; ++v) s->Insert(v);
  EXPECT_EQ(s->Buffered(), 499u);
  EXPECT_TRUE(s->Summary().empty());

  s->Insert(500);
  EXPECT_EQ(s->Buffered(), 0u);
  EXPECT_EQ(s->SummaryWidth(), 500);
  // Around a single 0.99 target every entry folds into the largest one.
  EXPECT_EQ(s->Summary(), (Samples{{500, 500, 0}}));
  EXPECT_EQ(s->Query(0.99), 500);
  EXPECT_EQ(s->Query(0.5), 500);
}

TEST(Stream, ResetForgetsEverything) {
  auto s = NewTargeted(0.99);
  for (int v = 0; v < 1234; ++v) s->Insert(v);
  s->Reset();
  EXPECT_EQ(s->Query(0.99), 0);
  EXPECT_EQ(s->SummaryWidth(), 0);
  EXPECT_EQ(s->Buffered(), 0u);
  for (double v : {3, 1, 2}) s->Insert(v);
  EXPECT_EQ(s->Query(1), 3);  // buffer path again
  EXPECT_EQ(s->Query(0.5), 1);
}

TEST(Stream, NaNIgnoredInfinitiesKept) {
  auto s = NewTargeted(0.5);
  for (double v : {std::nan(""), kInf, 0.0, -kInf, std::nan("")}) s->Insert(v);
  EXPECT_EQ(s->Buffered(), 3u);
  EXPECT_EQ(s->Query(0), -kInf);
  EXPECT_EQ(s->Query(1), kInf);
  for (int i = 0; i < 1000; ++i) s->Insert(i % 2 ? std::nan("") : i);
  EXPECT_EQ(s->SummaryWidth() + static_cast<double>(s->Buffered()), 503);
}

// The buffer's sort, seen through the buffer path's exact answers: values
// of both signs, infinities, zeros of both signs, subnormals, repeats, and
// values that share every byte (no digit to sort on).
TEST(Stream, BufferSortOrdersEveryKindOfValue) {
  std::mt19937_64 gen(3);
  std::vector<std::vector<double>> inputs;
  std::vector<double> mixed = {-kInf, kInf, -0.0, 0.0, 5e-324, -5e-324, 1e308, -1e308};
  for (int i = 0; i < 400; ++i) {
    const double v = std::ldexp(static_cast<double>(gen() % 1000), static_cast<int>(gen() % 80) - 40);
    mixed.push_back(gen() % 3 == 0 ? -v : v);
  }
  inputs.push_back(mixed);
  inputs.push_back(std::vector<double>(200, 42.5));
  std::vector<double> latencies;
  std::lognormal_distribution<double> d(12, 1.5);
  for (int i = 0; i < 499; ++i) latencies.push_back(std::round(d(gen)));
  inputs.push_back(latencies);
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.size());
    auto s = NewTargeted(0.99);
    for (double v : in) s->Insert(v);
    std::vector<double> sorted = in;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t rank = 1; rank <= sorted.size(); ++rank) {
      const double q = (static_cast<double>(rank) + 0.5) / static_cast<double>(sorted.size());
      ASSERT_EQ(s->Query(q), sorted[rank - 1]) << rank;
    }
  }
}

TEST(Stream, RejectsBadTargetsAndEpsilon) {
  for (double q : {0.0, 1.0, -0.5, 2.0, std::nan("")}) {
    EXPECT_THROW(NewTargeted(q), std::invalid_argument) << q;
    EXPECT_THROW(NewTargeted(0.5, q), std::invalid_argument) << q;
  }
  auto s = NewTargeted(0.99);
  for (double e : {-0.001, std::nan(""), kInf}) {
    EXPECT_THROW(s->SetEpsilon(e), std::invalid_argument) << e;
  }
  EXPECT_EQ(s->Epsilon(), 0.01);
  s->SetEpsilon(0);
  EXPECT_EQ(s->Epsilon(), 0);
  EXPECT_EQ(NewTargeted()->Query(0.5), 0);  // no targets: allowed, no bound
}

// A fixed sequence both this test and an independent implementation of the
// same arithmetic can produce.
std::function<double()> lcg(std::uint64_t seed, std::uint64_t mod, double scale) {
  return [x = seed, mod, scale]() mutable {
    x = (x * 1103515245 + 12345) % (std::uint64_t{1} << 31);
    return static_cast<double>(x % mod) * scale;
  };
}

std::function<double()> counter(double start, double step) {
  return [v = start - step, step]() mutable { return v += step; };
}

// Golden runs: query results at fixed points and a fingerprint of the final
// summary (entries, total width, sum of Value * Width and of Delta, added in
// order), computed independently; any change of arithmetic or of its order
// shows up here.
TEST(Stream, GoldenRuns) {
  struct Point {
    int after;
    double q50, q90, q99, q100;
  };
  const struct Case {
    const char* name;
    std::vector<double> targets;
    double eps;
    int count;
    std::function<double()> gen;
    std::vector<Point> points;
    int eps_change_before = 0;  // SetEpsilon(0.001) before this insertion
    std::size_t len;
    double value_width_sum, delta_sum;
  } cases[] = {
      {"p99 eps 0.01",
       {0.99},
       0.01,
       2345,
       lcg(42, 10007, 0.5),
       {{100, 2599, 4440, 4934, 4979.5},
        {777, 4999, 4999, 4999, 4999},
        {1500, 5002.5, 5002.5, 5002.5, 5002.5},
        {2345, 5002.5, 5002.5, 5002.5, 5002.5}},
       0,
       2,
       0x1.645b13p+23,
       0},
      {"three targets eps 0.001",
       {0.5, 0.9, 0.99},
       0.001,
       2345,
       lcg(42, 10007, 0.5),
       {{100, 2599, 4440, 4934, 4979.5},
        {777, 2487.5, 4576, 4950, 4999},
        {1500, 2502.5, 4556.5, 4950, 5002.5},
        {2345, 2453, 4535, 4936.5, 5002.5}},
       0,
       660,
       0x1.65fa02p+22,
       0x1.d9p+9},
      {"duplicates, epsilon lowered midway",
       {0.5, 0.99},
       0.01,
       2500,
       lcg(7, 13, 0.25),
       {{600, 1.5, 2.75, 3, 3}, {1199, 1.5, 2.75, 3, 3}, {2500, 1.5, 2.75, 3, 3}},
       1201,
       764,
       0x1.dc38p+11,
       0x1.61cp+12},
      {"ascending",
       {0.99},
       0.001,
       1700,
       counter(1, 1),
       {{700, 378, 636, 694, 700}, {1700, 927, 1512, 1685, 1700}},
       0,
       30,
       0x1.7b33ap+20,
       0},
      {"descending",
       {0.99},
       0.001,
       1700,
       counter(1700, -1),
       {{700, 1333, 1636, 1694, 1700}, {1700, 747, 1511, 1684, 1700}},
       0,
       59,
       0x1.6c86bp+20,
       0x1.982p+12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s(c.targets);
    s.SetEpsilon(c.eps);
    auto gen = c.gen;
    std::size_t next = 0;
    for (int k = 1; k <= c.count; ++k) {
      if (k == c.eps_change_before) s.SetEpsilon(0.001);
      s.Insert(gen());
      if (next < c.points.size() && c.points[next].after == k) {
        const Point& p = c.points[next++];
        EXPECT_EQ(s.Query(0.5), p.q50) << "after " << k;
        EXPECT_EQ(s.Query(0.9), p.q90) << "after " << k;
        EXPECT_EQ(s.Query(0.99), p.q99) << "after " << k;
        EXPECT_EQ(s.Query(1), p.q100) << "after " << k;
      }
    }
    double vw = 0, deltas = 0;
    for (const Sample& e : s.Summary()) {
      vw += e.Value * e.Width;
      deltas += e.Delta;
    }
    EXPECT_EQ(s.Summary().size(), c.len);
    EXPECT_EQ(s.SummaryWidth(), c.count);
    EXPECT_EQ(vw, c.value_width_sum);
    EXPECT_EQ(deltas, c.delta_sum);
  }
}

// Distance in ranks between q * n and the ranks the answer occupies among
// the values (0 when one of the answer's copies sits at that rank).
double rankError(const std::vector<double>& values, double answer, double q) {
  const double target = q * static_cast<double>(values.size());
  double lo = 0, hi = 0;  // values below the answer, and not above it
  for (double v : values) {
    lo += v < answer;
    hi += v <= answer;
  }
  if (target < lo) return lo - target;
  if (target > hi) return target - hi;
  return 0;
}

void checkSummaryShape(const Stream& s) {
  double width = 0;
  for (std::size_t i = 0; i < s.Summary().size(); ++i) {
    width += s.Summary()[i].Width;
    if (i > 0) {
      ASSERT_LE(s.Summary()[i - 1].Value, s.Summary()[i].Value) << i;
    }
  }
  ASSERT_EQ(width, s.SummaryWidth());
  ASSERT_LT(s.Buffered(), Stream::kBufferCap);
}

// Every targeted quantile stays within epsilon * n ranks of the exact one,
// plus two for rounding (the query target is rounded up twice), whatever the
// data's shape and the points at which it is queried. Strictly descending
// input is the adversarial order: each batch lands below the whole summary
// with the loosest uncertainty the invariant allows, which costs up to about
// a quarter more.
TEST(Stream, TargetsStayWithinErrorBound) {
  constexpr double kRoundingRanks = 2;
  const struct {
    std::vector<double> targets;
    double eps;
  } configs[] = {{{0.99}, 0.01}, {{0.99}, 0.001}, {{0.5, 0.9, 0.99}, 0.01}, {{0.01, 0.5, 0.999}, 0.001}};
  enum Order { kRandom, kAscending, kDescending };
  const std::function<double(std::mt19937_64&)> shapes[] = {
      [](std::mt19937_64& g) { return std::uniform_real_distribution<double>(0, 1)(g); },
      [](std::mt19937_64& g) { return std::exponential_distribution<double>(1)(g); },
      [](std::mt19937_64& g) { return std::lognormal_distribution<double>(0, 2)(g); },
      [](std::mt19937_64& g) { return static_cast<double>(g() % 20); },  // heavy duplicates
  };
  std::mt19937_64 gen(20240611);
  for (const auto& cfg : configs) {
    for (const auto& shape : shapes) {
      for (Order order : {kRandom, kAscending, kDescending}) {
        for (int trial = 0; trial < 2; ++trial) {
          const int n = std::vector<int>{501, 777, 1000, 2345, 9999, 30001}[gen() % 6];
          const int query_every = std::vector<int>{97, 500, 1234}[gen() % 3];
          std::vector<double> data(n);
          for (double& v : data) v = shape(gen);
          if (order == kAscending) std::sort(data.begin(), data.end());
          if (order == kDescending) std::sort(data.rbegin(), data.rend());
          const double factor = order == kDescending ? 1.25 : 1;

          Stream s(cfg.targets);
          s.SetEpsilon(cfg.eps);
          std::vector<double> seen;
          for (int k = 0; k < n; ++k) {
            s.Insert(data[k]);
            seen.push_back(data[k]);
            if (k % query_every != 0 && k != n - 1) continue;
            const double bound = factor * cfg.eps * static_cast<double>(seen.size()) + kRoundingRanks;
            for (double q : cfg.targets) {
              ASSERT_LE(rankError(seen, s.Query(q), q), bound) << "q " << q << " eps " << cfg.eps << " after "
                                                               << seen.size() << " values, order " << order;
            }
            checkSummaryShape(s);
          }
        }
      }
    }
  }
}

// Regression: values merged by a query used to stay uncompressed, and the
// 0.99 estimate then fell to the smallest value seen.
TEST(Stream, QueryBetweenFullBuffersStaysNearTarget) {
  std::mt19937_64 gen(7);
  std::vector<double> data(777);
  for (double& v : data) v = static_cast<double>(gen() % 100000);
  auto s = NewTargeted(0.99);
  for (double v : data) s->Insert(v);
  EXPECT_LE(rankError(data, s->Query(0.99), 0.99), 0.01 * 777 + 2);
  EXPECT_EQ(s->Buffered(), 0u);
}

TEST(Samples, SortInterface) {
  Samples s{{3, 1, 0}, {1, 2, 0}, {1, 5, 0}};
  EXPECT_EQ(s.Len(), 3u);
  EXPECT_TRUE(s.Less(1, 0));
  EXPECT_FALSE(s.Less(1, 2));  // equal values are not less
  EXPECT_FALSE(s.Less(0, 1));
  s.Swap(0, 2);
  EXPECT_EQ(s, (Samples{{1, 5, 0}, {1, 2, 0}, {3, 1, 0}}));
}

TEST(Samples, JSON) {
  const struct {
    Sample s;
    const char* want;
  } cases[] = {
      {{0.25, 1, 0}, R"({"Value":"0.25","Width":"1","Delta":"0"})"},
      {{-3, 500, 997}, R"({"Value":"-3","Width":"500","Delta":"997"})"},
      {{1.5e-7, 2, -1}, R"({"Value":"1.5e-7","Width":"2","Delta":"-1"})"},
      {{1e21, 1, 0}, R"({"Value":"1e+21","Width":"1","Delta":"0"})"},
      {{123456789, 1, 0}, R"({"Value":"123456789","Width":"1","Delta":"0"})"},
      {{kInf, 1, 0}, R"({"Value":"+Inf","Width":"1","Delta":"0"})"},
      {{-kInf, 1, 0}, R"({"Value":"-Inf","Width":"1","Delta":"0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJSON(c.s), c.want);
  EXPECT_EQ(ToJSON(Samples{}), "[]");
  EXPECT_EQ(ToJSON(Samples{{1, 1, 0}, {2, 3, 4}}),
            R"([{"Value":"1","Width":"1","Delta":"0"},{"Value":"2","Width":"3","Delta":"4"}])");
}

}  // namespace
}  // namespace bw::perks::quantile
