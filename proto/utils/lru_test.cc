/*
 * Tests the index-linked list and the LRU sets built on it: capacity checks, the order slots are
 * handed out and reused, eviction by ForceBack, moves to the back, and a random run that keeps the
 * key map and list in step.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "proto/utils/stringdllist.h"
#include "proto/utils/stringlru.h"
#include "proto/utils/u64dllist.h"
#include "proto/utils/u64lru.h"

namespace bw::proto::utils {
namespace {

TEST(DList, CapacityZeroFails) {
  auto l = u64dllist::New(0);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "invalid list capacity");
  auto s = stringlru::New(0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "invalid list capacity");
  EXPECT_FALSE(u64lru::New(-5));
}

TEST(DList, SlotsAreHandedOutInOrderAndReused) {
  auto l = std::move(*u64dllist::New(3));
  // A fresh list makes nodes in order and freelist_ entry i holds i, so slots come out as 0, 1, 2.
  EXPECT_EQ(l->PushBack(10), 0u);
  EXPECT_EQ(l->PushBack(11), 1u);
  EXPECT_EQ(l->PushBack(12), 2u);
  EXPECT_EQ(l->Get(1), 11u);
  EXPECT_EQ(l->Remove(1), 11u);
  EXPECT_THROW(l->Get(1), std::logic_error);
  EXPECT_THROW(l->Remove(1), std::logic_error);
  // Remove stores the freed index at freelist_[length_], which the next PushBack reads first.
  EXPECT_EQ(l->PushBack(13), 1u);  // the freed slot comes back first
  EXPECT_EQ(l->Front(), 0u);
  // The remaining order is 0, 2, and slot 1 is appended behind them.
  EXPECT_EQ(l->Back(), 1u);
}

// Storage grows as elements come: slots still go out in order up to the
// capacity, and an index not made yet is refused like a free one.
TEST(DList, GrowsToItsCapacity) {
  auto l = std::move(*u64dllist::New(40));
  EXPECT_THROW(l->Get(5), std::logic_error);
  // Index 39 has no node yet, so Remove's size check refuses it.
  EXPECT_THROW(l->Remove(39), std::logic_error);
  for (uint64_t i = 0; i < 40; ++i) ASSERT_EQ(l->PushBack(100 + i), i);
  EXPECT_THROW(l->PushBack(1), std::logic_error);
  EXPECT_EQ(l->Get(39), 139u);
  EXPECT_EQ(l->Remove(17), 117u);
  EXPECT_EQ(l->PushBack(7), 17u);
  EXPECT_EQ(l->Front(), 0u);
  EXPECT_EQ(l->Back(), 17u);
  EXPECT_EQ(l->Len(), 40u);
}

TEST(DList, ForceBackOnFullSingleSlotReusesIt) {
  auto l = std::move(*stringdllist::New(1));
  EXPECT_EQ(l->PushBack("a"), 0u);
  auto [idx, evictedIdx, evicted] = l->ForceBack("b");
  // With one slot, ForceBack frees slot 0 and PushBack takes it straight back, so both indices are
  // 0.
  EXPECT_EQ(idx, 0u);
  EXPECT_EQ(evictedIdx, 0u);
  EXPECT_EQ(evicted, "a");
  EXPECT_EQ(l->Len(), 1u);
  // A list that is not full evicts nothing: kNoneIdx and a default string.
  auto [idx2, none, nothing] = std::move(*stringdllist::New(2))->ForceBack("x");
  EXPECT_EQ(none, stringdllist::kNoneIdx);
  EXPECT_EQ(nothing, "");
  (void)idx2;
}

TEST(DList, MoveFrontOfTwoSwapsThem) {
  auto l = std::move(*u64dllist::New(4));
  auto a = l->PushBack(1);
  auto b = l->PushBack(2);
  // Moving the front only advances first_; with two nodes that swaps them.
  l->MoveToBack(a);
  EXPECT_EQ(l->Front(), b);
  EXPECT_EQ(l->Back(), a);
  l->MoveToBack(a);  // already the back
  EXPECT_EQ(l->Front(), b);
  auto c = l->PushBack(3);
  // The order b, a, c becomes b, c, a once a is unlinked from the middle.
  l->MoveToBack(a);  // from the middle
  EXPECT_EQ(l->Front(), b);
  EXPECT_EQ(l->Next(b), c);
  EXPECT_EQ(l->Back(), a);
}

TEST(U64Lru, PushEvictRefreshAndString) {
  auto s = std::move(*u64lru::New(3));
  using S = u64lru::PushStatus;
  EXPECT_EQ(s->Push(1), std::make_pair(uint64_t{0}, S::kNew));
  EXPECT_EQ(s->Push(2), std::make_pair(uint64_t{0}, S::kNew));
  EXPECT_EQ(s->Push(3), std::make_pair(uint64_t{0}, S::kNew));
  // With capacity 3, the new key 4 evicts the oldest key, 1.
  EXPECT_EQ(s->Push(4), std::make_pair(uint64_t{1}, S::kEvicted));
  EXPECT_EQ(s->String(), "4 3 2");
  // A held key moves to the newest end without evicting, so the order goes from 4 3 2 to 3 4 2.
  EXPECT_EQ(s->Push(3), std::make_pair(uint64_t{0}, S::kPresent));
  EXPECT_EQ(s->String(), "3 4 2");
  EXPECT_TRUE(s->Evict(2));
  EXPECT_FALSE(s->Evict(2));
  EXPECT_EQ(s->Len(), 2u);
  EXPECT_EQ(s->Cap(), 3u);

  // A refreshed oldest key survives the next eviction.
  s->Push(5);  // 5 3 4
  // In 5 3 4 the oldest key is 4; refreshing it leaves 3 oldest, which Push(6) evicts.
  EXPECT_TRUE(s->Refresh(4));
  EXPECT_FALSE(s->Refresh(99));
  EXPECT_EQ(s->Push(6), std::make_pair(uint64_t{3}, S::kEvicted));
  EXPECT_EQ(s->String(), "6 4 5");
}

TEST(U64Lru, OnlyKeyEvicted) {
  auto s = std::move(*u64lru::New(1));
  s->Push(7);
  // Capacity 1: every new key evicts the only one.
  EXPECT_EQ(s->Push(8).first, 7u);
  EXPECT_TRUE(s->Evict(8));
  EXPECT_EQ(s->Len(), 0u);
  EXPECT_EQ(s->String(), "");
  s->Push(9);
  EXPECT_EQ(s->String(), "9");
}

TEST(StringLru, BehavesLikeU64) {
  auto s = std::move(*stringlru::New(2));
  using S = stringlru::PushStatus;
  EXPECT_EQ(s->Push("a").second, S::kNew);
  EXPECT_EQ(s->Push("b").second, S::kNew);
  EXPECT_EQ(s->Push("a").second, S::kPresent);
  EXPECT_EQ(s->Push("c"), std::make_pair(std::string("b"), S::kEvicted));
  EXPECT_TRUE(s->Evict("a"));
  EXPECT_EQ(s->Len(), 1u);
}

// Many pushes, evictions and refreshes keep the map and the list in step.
TEST(U64Lru, RandomOperationsStayConsistent) {
  auto s = std::move(*u64lru::New(64));
  uint64_t x = 1;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps, so the fixed seed gives the same run each time; 200 keys over a
    // capacity of 64 force evictions.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t key = (x >> 33) % 200;
    switch ((x >> 20) % 3) {
      case 0: s->Push(key); break;
      case 1: s->Evict(key); break;
      default: s->Refresh(key); break;
    }
    ASSERT_LE(s->Len(), 64u);
  }
  const std::string str = s->String();
  // One word per node reached by the String walk must equal Len.
  EXPECT_EQ(s->Len() == 0 ? 0 : std::count(str.begin(), str.end(), ' ') + 1, s->Len());
}

}  // namespace
}  // namespace bw::proto::utils
