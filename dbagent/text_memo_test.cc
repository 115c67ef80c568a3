// The per-execution memo of values by text: every text held is found with
// its own value across growth, the empty text is a text like any other, and
// the bound empties the memo before the next new text.

#include "dbagent/text_memo.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace bw::dbagent {
namespace {

TEST(TextMemo, HoldsEveryTextThroughGrowthAndTheBound) {
  TextMemo<int> memo(1000);
  int made = 0;
  auto make = [&made](std::string_view) { return ++made; };
  EXPECT_EQ(memo.Find(""), nullptr);
  EXPECT_EQ(memo.Get("", make), 1);
  EXPECT_EQ(memo.Get("", make), 1);  // held: not made again
  // Texts of every length around the hash's word sizes, differing in one
  // byte at each place.
  std::vector<std::string> texts;
  for (size_t len = 1; len <= 20; ++len) {
    for (size_t at = 0; at < len; ++at) {
      std::string t(len, 'a');
      t[at] = 'b';
      texts.push_back(t);
    }
  }
  for (const auto& t : texts) memo.Get(t, make);
  ASSERT_EQ(memo.Size(), texts.size() + 1);
  for (size_t i = 0; i < texts.size(); ++i) {
    const int* v = memo.Find(texts[i]);
    ASSERT_NE(v, nullptr) << texts[i];
    EXPECT_EQ(*v, static_cast<int>(i) + 2) << texts[i];
  }
  EXPECT_EQ(memo.Find("aaaa"), nullptr);

  for (int i = 0; memo.Size() < 1000; ++i) memo.Get("t" + std::to_string(i), make);
  EXPECT_NE(memo.Find(""), nullptr);
  EXPECT_EQ(memo.Get("one more", make), made);  // the bound: emptied first
  EXPECT_EQ(memo.Size(), 1u);
  EXPECT_EQ(memo.Find(""), nullptr);

  memo.Clear();
  EXPECT_EQ(memo.Find("one more"), nullptr);
  EXPECT_EQ(memo.Get("one more", make), made);
}

TEST(TextMemo, HashTellsApartTextsOfOneByteDifference) {
  std::set<uint64_t> seen;
  size_t n = 0;
  for (size_t len = 0; len <= 24; ++len) {
    for (int c = 0; c < 256; ++c) {
      std::string t(len, 'x');
      if (len > 0) t[len / 3] = static_cast<char>(c);
      seen.insert(HashText(t));
      ++n;
      if (len == 0) break;
    }
  }
  EXPECT_EQ(seen.size(), n);
}

}  // namespace
}  // namespace bw::dbagent
