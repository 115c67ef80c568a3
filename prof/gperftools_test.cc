#include "prof/gperftools.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace bw::prof {
namespace {

TEST(GperftoolsTest, OffersCpuAndHeapOnly) {
  auto p = NewPlatformProfiler();
  for (const char* kind : {"block", "mutex", "task", "thread", "allocs", ""}) {
    EXPECT_EQ(p->Open(kind), nullptr) << kind;
  }
}

TEST(GperftoolsTest, CpuProfileHasTheProfilerHeaderAndOneRecordingAtATime) {
  auto p = NewPlatformProfiler();
  auto rec = p->Open("cpu");
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(rec->Start());

  auto other = p->Open("cpu");
  EXPECT_FALSE(other->Start());

  volatile double x = 0;
  for (int i = 0; i < 1000000; ++i) x = x + i * 0.5;
  Result<std::string> data = rec->Finish();
  ASSERT_TRUE(data) << data.error().Text();
  // The binary format starts with the header words 0 (header), 3 (header
  // size), 0 (version).
  ASSERT_GE(data->size(), 3 * sizeof(std::uintptr_t));
  std::uintptr_t words[3];
  std::memcpy(words, data->data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);

  // Free again once the first recording has finished.
  EXPECT_TRUE(other->Start());
  EXPECT_TRUE(other->Finish());
}

TEST(GperftoolsTest, HeapProfileSamplesEvery4096Bytes) {
  auto p = NewPlatformProfiler();
  auto rec = p->Open("heap");
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(rec->Start());
  std::vector<std::unique_ptr<char[]>> keep;
  for (int i = 0; i < 1000; ++i) keep.emplace_back(new char[1000]);
  Result<std::string> data = rec->Finish();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->rfind("heap profile:", 0), 0u) << data->substr(0, 100);
  EXPECT_NE(data->find("heap_v2/4096"), std::string::npos) << data->substr(0, 100);
}

}  // namespace
}  // namespace bw::prof
