#include "proto/utils/u64index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace bw::proto::utils {
namespace {

constexpr uint32_t kNone = U64Index::kNoPosition;

TEST(U64Index, FindInsertSetErase) {
  U64Index ix;
  EXPECT_EQ(ix.Find(0), kNone);
  EXPECT_EQ(ix.FindOrInsert(0, 7), 7u);  // 0 is a key like any other
  EXPECT_EQ(ix.FindOrInsert(0, 8), 7u);  // present: the stored position
  EXPECT_EQ(ix.Find(0), 7u);
  ix.Set(0, 9);
  EXPECT_EQ(ix.Find(0), 9u);
  ix.Set(~uint64_t{0}, 1);
  EXPECT_EQ(ix.Size(), 2u);
  EXPECT_FALSE(ix.Erase(5));
  EXPECT_TRUE(ix.Erase(0));
  EXPECT_FALSE(ix.Erase(0));
  EXPECT_EQ(ix.Find(0), kNone);
  EXPECT_EQ(ix.Find(~uint64_t{0}), 1u);
  EXPECT_THROW(ix.Set(3, kNone), std::invalid_argument);
  ix.Clear();
  EXPECT_EQ(ix.Size(), 0u);
  EXPECT_EQ(ix.Find(~uint64_t{0}), kNone);
}

// Against a node-based map, through growth and through erasures in long
// probe runs (a small table keeps runs long and wraps them around its end),
// with identifiers shaped as the agent's (multiples of one odd constant)
// and as plain counters.
TEST(U64Index, AgreesWithUnorderedMap) {
  for (const uint64_t step : {uint64_t{1}, uint64_t{0x9e3779b97f4a7c15}, uint64_t{1} << 32}) {
    SCOPED_TRACE(step);
    U64Index ix(4);
    std::unordered_map<uint64_t, uint32_t> ref;
    std::mt19937_64 gen(step);
    for (int op = 0; op < 200000; ++op) {
      const uint64_t key = step * (gen() % 3000);
      const auto pos = static_cast<uint32_t>(gen() % 1000000);
      switch (gen() % 4) {
        case 0: {
          auto [it, inserted] = ref.try_emplace(key, pos);
          ASSERT_EQ(ix.FindOrInsert(key, pos), it->second);
          break;
        }
        case 1:
          ix.Set(key, pos);
          ref[key] = pos;
          break;
        case 2:
          ASSERT_EQ(ix.Erase(key), ref.erase(key) == 1);
          break;
        default: {
          auto it = ref.find(key);
          ASSERT_EQ(ix.Find(key), it == ref.end() ? kNone : it->second);
        }
      }
      ASSERT_EQ(ix.Size(), ref.size());
    }
    for (const auto& [k, v] : ref) ASSERT_EQ(ix.Find(k), v);
    EXPECT_LE(ix.Size() * 16, ix.Slots() * 11);
  }
}

}  // namespace
}  // namespace bw::proto::utils
