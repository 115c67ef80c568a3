/*
 * These tests check the prime table that sets row lengths, the geometry all three sketch kinds
 * share for a capacity, and how each kind grades and stores keys. Many cases use m, the product of
 * the seven smallest primes. At capacity 0 those primes are the row lengths, so m, 2m and key 0
 * all fall in cell 0 of every row and collide on purpose.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "core/stats/sketch/lastseen.h"
#include "core/stats/sketch/lastseen32.h"
#include "core/stats/sketch/lastseen32p.h"
#include "core/stats/sketch/set.h"

namespace bw::core::stats::sketch {
namespace {

using V = std::vector<uint32_t>;

// A prime start is itself included, so 2861 comes first. A start past the table's last prime gives
// no primes, and so does n 0.
TEST(GetPrimesFrom, Table) {
  struct Case {
    uint32_t start;
    int n;
    V want;
  } cases[] = {
      {0, 7, {2, 3, 5, 7, 11, 13, 17}},
      {2, 7, {2, 3, 5, 7, 11, 13, 17}},
      {1, 1, {2}},
      {4, 3, {5, 7, 11}},
      {3, 0, {}},
      {1498098, 7, {}},
      {0xFFFFFFFF, 3, {}},
      {2861, 7, {2861, 2879, 2887, 2897, 2903, 2909, 2917}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lastseen::GetPrimesFrom(c.start, c.n), c.want) << c.start << "," << c.n;
  }
  // Near the end of the table only six primes are left, the last 1,498,097.
  V tail = lastseen::GetPrimesFrom(1497990, 7);
  ASSERT_EQ(tail.size(), 6u);
  EXPECT_EQ(tail.back(), 1498097u);
}

TEST(GetPrimesFrom, BitmapMatchesTrialDivision) {
  auto isPrime = [](uint32_t n) {
    if (n < 2) return false;
    for (uint32_t d = 2; d * d <= n; ++d)
      if (n % d == 0) return false;
    return true;
  };
  const auto& bits = lastseen::Bitmap();
  EXPECT_EQ(bits[0] & 1, 0u);  // 1 is not prime
  // Only odd numbers are stored. Each 64-bit word holds 128 numbers, with n at bit (n>>1)&63 of
  // word n>>7, so 129 is bit 0 of word 1.
  for (uint32_t n = 1; n < 20000; n += 2) {
    EXPECT_EQ(((bits[n >> 7] >> ((n >> 1) & 63)) & 1) == 1, isPrime(n)) << n;
  }
  EXPECT_EQ(lastseen::GetPrimesFrom(1498098 - 20, 1), V{1498097});
}

TEST(NewSketch, GeometryAndCapacity) {
  // Capacity 2000 gives the seven primes from 2861 for every kind, and the two kinds that report a
  // capacity report 2003.
  const std::array<uint32_t, 7> rows2000 = {2861, 2879, 2887, 2897, 2903, 2909, 2917};
  auto a = lastseen32::NewSketch(2000);
  auto b = lastseen32p::NewSketch(2000);
  auto c = set::NewSketch(2000);
  ASSERT_TRUE(a && b && c);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(a->RowLength(i), rows2000[i]);
    EXPECT_EQ((*b)->RowLength(i), rows2000[i]);
    EXPECT_EQ((*c)->RowLength(i), rows2000[i]);
  }
  EXPECT_EQ((*b)->Capacity(), 2003u);
  EXPECT_EQ((*c)->Capacity(), 2003u);

  for (int64_t cap : {0, 1}) {
    auto s = lastseen32::NewSketch(cap);
    ASSERT_TRUE(s);
    const uint32_t want[] = {2, 3, 5, 7, 11, 13, 17};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(s->RowLength(i), want[i]);
  }
  auto largest = set::NewSketch(lastseen::kMaxCapacity);
  ASSERT_TRUE(largest);
  EXPECT_EQ((*largest)->RowLength(6), 1498097u);

  // Each of these sizes, the negative and the huge ones included, is refused by all three kinds
  // with the same error.
  for (int64_t bad : {int64_t{1048589}, int64_t{-1}, int64_t{3006477107}, int64_t{1} << 40}) {
    auto s32 = lastseen32::NewSketch(bad);
    auto s32p = lastseen32p::NewSketch(bad);
    auto ss = set::NewSketch(bad);
    ASSERT_FALSE(s32) << bad;
    ASSERT_FALSE(s32p) << bad;
    ASSERT_FALSE(ss) << bad;
    EXPECT_EQ(s32.error().Text(), "NewSketch unsupported size");
    EXPECT_TRUE(ss.error().Is(lastseen::kUnsupportedSize));
  }
}

TEST(Lastseen32, UpdateLookupResetAndSharedCopies) {
  auto s = *lastseen32::NewSketch(0);
  const uint64_t k = 1234567;
  EXPECT_EQ(s.Lookup(k), 0u);
  EXPECT_FALSE(s.Update(k, 100));
  // The second value replaces the first even though it is smaller.
  EXPECT_TRUE(s.Update(k, 50));
  EXPECT_EQ(s.Lookup(k), 50u);

  // A copy sees the same cells.
  auto copy = s;
  // Rows keeps its cells behind a shared pointer, so the copy writes into the same cells s reads.
  copy.Update(k, 70);
  EXPECT_EQ(s.Lookup(k), 70u);

  // A key never written whose cells were all written by others answers their
  // minimum: key 0 sits in cell 0 of every row; multiples of every row length
  // share it.
  auto t = *lastseen32::NewSketch(0);
  const uint64_t m = 2ull * 3 * 5 * 7 * 11 * 13 * 17;
  t.Update(m, 30);
  // 2m overwrites all seven cells that m wrote, so key 0 reads 20.
  t.Update(2 * m, 20);
  EXPECT_EQ(t.Lookup(0), 20u);
  t.Reset();
  EXPECT_EQ(t.Lookup(m), 0u);
  EXPECT_EQ(t.String(),
            "Modulus 2: [0 0]\nModulus 3: [0 0 0]\nModulus 5: [0 0 0 0 0]\n"
            "Modulus 7: [0 0 0 0 0 0 0]\nModulus 11: [0 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 13: [0 0 0 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
}

TEST(Lastseen32p, ValueRuleCertaintyAndCounters) {
  auto s = std::move(*lastseen32p::NewSketch(2000));
  const uint64_t a = 0x100000001, b = 0x200000002;
  EXPECT_EQ(s->Update(a, 0), SeenCertainty::kNotSeen);  // first value 0 stores 1
  EXPECT_EQ(s->Lookup(a), std::make_pair(1u, SeenCertainty::kSeen));
  EXPECT_EQ(s->FirstValue(), 1u);
  EXPECT_EQ(s->UsedLower(), 1u);
  EXPECT_EQ(s->UsedUpper(), 1u);

  EXPECT_EQ(s->Update(a, 100), SeenCertainty::kSeen);  // counts nothing
  EXPECT_EQ(s->UsedLower(), 1u);
  EXPECT_EQ(s->UsedUpper(), 1u);
  s->Update(b, 40);  // older than the newest: stored as 100
  EXPECT_EQ(s->Lookup(b), std::make_pair(100u, SeenCertainty::kSeen));
  EXPECT_EQ(s->LastValue(), 100u);

  s->Reset();
  EXPECT_EQ(s->Lookup(a).second, SeenCertainty::kNotSeen);
  EXPECT_EQ(s->UsedLower(), 0u);
  // Reset forgets the newest value as well: 7 is stored as 7, not raised to the 100 seen before.
  s->Update(b, 7);
  EXPECT_EQ(s->FirstValue(), 7u);
  EXPECT_EQ(s->Lookup(b).first, 7u);
}

// A sketch large enough for cells of their own mapping answers the same,
// and reads as empty after a reset, written cells included.
TEST(Lastseen32p, LargeSketchUpdatesAndResets) {
  auto s = std::move(*lastseen32p::NewSketch(100000));
  // At 64 KiB or more the cells sit in their own anonymous mapping, so Reset here takes the
  // madvise path rather than the zeroing loop.
  ASSERT_GE(s->Bytes(), 64u << 10);
  // Key k times a fixed multiplier carries value k, so key 1234 reads 1234 unless other keys took
  // all its cells.
  for (uint64_t k = 1; k <= 3000; ++k) s->Update(k * 0x9e3779b97f4a7c15ull, static_cast<uint32_t>(k));
  EXPECT_EQ(s->Lookup(0x9e3779b97f4a7c15ull * 1234), std::make_pair(1234u, SeenCertainty::kSeen));
  s->Reset();
  for (uint64_t k = 1; k <= 3000; ++k) {
    ASSERT_EQ(s->Lookup(k * 0x9e3779b97f4a7c15ull).second, SeenCertainty::kNotSeen) << k;
  }
  EXPECT_EQ(s->Update(42, 9), SeenCertainty::kNotSeen);
  EXPECT_EQ(s->Lookup(42), std::make_pair(9u, SeenCertainty::kSeen));
}

TEST(Lastseen32p, ForeignFingerprintsGiveMaybeWithTheirMinimum) {
  auto s = std::move(*lastseen32p::NewSketch(0));
  const uint64_t m = 2ull * 3 * 5 * 7 * 11 * 13 * 17;  // shares every cell with key 0
  s->Update(m, 30);
  s->Update(2 * m, 40);  // overwrites all seven cells
  EXPECT_EQ(s->Lookup(0), std::make_pair(40u, SeenCertainty::kMaybeSeen));
  EXPECT_EQ(s->Lookup(2 * m), std::make_pair(40u, SeenCertainty::kSeen));
  // LookupAndUpdate answers what Lookup did before, and counts as Update.
  const uint32_t upper = s->UsedUpper();
  EXPECT_EQ(s->LookupAndUpdate(0, 50), std::make_pair(40u, SeenCertainty::kMaybeSeen));
  EXPECT_EQ(s->UsedUpper(), upper + 1);
  // Key 0 has now written its own fingerprint into every cell, so it reads seen, with 50.
  EXPECT_EQ(s->LookupAndUpdate(0, 60), std::make_pair(50u, SeenCertainty::kSeen));
  EXPECT_EQ(s->LookupAndUpdate(12345, 60), std::make_pair(0u, SeenCertainty::kNotSeen));
}

TEST(Lastseen32p, LookupAndUpdateAgreesWithLookupThenUpdate) {
  auto a = std::move(*lastseen32p::NewSketch(50));
  auto b = std::move(*lastseen32p::NewSketch(50));
  uint64_t x = 88172645463325252ull;
  // Three shift-and-xor steps give a repeatable stream. Keys drawn from 300 collide often in a
  // capacity-50 sketch, and the values rise by one every seven steps.
  for (int i = 0; i < 5000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const uint64_t key = x % 300;
    const auto value = static_cast<uint32_t>(i / 7);
    auto before = a->Lookup(key);
    auto c1 = a->Update(key, value);
    auto got = b->LookupAndUpdate(key, value);
    // b answers before writing, as a did with Lookup before Update. The counters and, at the end,
    // the rows must match too.
    ASSERT_EQ(got, before) << i;
    ASSERT_EQ(a->UsedLower(), b->UsedLower());
    ASSERT_EQ(a->UsedUpper(), b->UsedUpper());
    (void)c1;
  }
  EXPECT_EQ(a->String(), b->String());
}

TEST(Set, Fingerprints) {
  // Key 0 has no nonzero half, so it gets the fixed fingerprint. A key whose low half equals that
  // constant shares it.
  EXPECT_EQ(set::Fingerprint(0), 0x89A50209u);
  EXPECT_EQ(set::Fingerprint(0x89A50209), 0x89A50209u);
  EXPECT_EQ(set::Fingerprint(0x0000000700000000ull), 7u);
  EXPECT_EQ(set::Fingerprint(0x0000000700000009ull), 9u);

  auto s = std::move(*set::NewSketch(100));
  EXPECT_EQ(s->Update(0), SeenCertainty::kNotSeen);
  // Key 0 and a key with the same fingerprint and the same cells are one.
  EXPECT_EQ(s->Lookup(0), SeenCertainty::kSeen);
  // The second Update finds its fingerprint in every cell, so it is graded seen and UsedLower
  // stays 1.
  EXPECT_EQ(s->Update(0), SeenCertainty::kSeen);
  EXPECT_EQ(s->UsedLower(), 1u);
  s->Reset();
  EXPECT_EQ(s->Lookup(0), SeenCertainty::kNotSeen);
  EXPECT_EQ(s->UsedUpper(), 0u);
}

TEST(Set, MaybeSeenWhenCellsTakenByOthers) {
  auto s = std::move(*set::NewSketch(0));
  const uint64_t m = 2ull * 3 * 5 * 7 * 11 * 13 * 17;
  s->Update(m);
  // m's fingerprint, 510510, fills every cell 2m maps to. 2m's own fingerprint is 1021020, so no
  // cell is empty and none matches.
  EXPECT_EQ(s->Lookup(2 * m), SeenCertainty::kMaybeSeen);
  EXPECT_EQ(s->Update(2 * m), SeenCertainty::kMaybeSeen);
  // m counted as new in both counters, and 2m only in the upper one.
  EXPECT_EQ(s->UsedLower(), 1u);
  EXPECT_EQ(s->UsedUpper(), 2u);
}

}  // namespace
}  // namespace bw::core::stats::sketch
