// Digests run on many tasks at once, each on its own text, reading the
// process-wide settings; each thread keeps its own scan frames.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest/digest.h"

namespace bw::core::digest {
namespace {

TEST(DigestConcurrency, ThreadsDigestIndependently) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT a FROM t WHERE b IN (1,2,3) /* app=x */", "select a from t where b in (?)"},
      {"select * from (select a from t where c = 'x') y", "select * from (select a from t where c=?) y"},
      {"insert into t values (1,2),(3,4)", "insert into t values (?)"},
  };
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 2000; ++k) {
        const auto& c = cases[static_cast<std::size_t>(k + t) % cases.size()];
        if (Digest(c.first, kMysql | kTruncateMultiStmt).Digest != c.second) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace bw::core::digest
