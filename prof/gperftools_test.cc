#include "prof/gperftools.h"

#include <malloc.h>

#include <cstdlib>

#include "prof/decode_for_test.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bw::prof {
namespace {

// Built twice: BW_PROF_TCMALLOC is 1 beside tcmalloc, 0 beside glibc's malloc.
TEST(GperftoolsTest, OffersEveryKind) {
  auto p = NewPlatformProfiler();
  for (const char* kind : {"cpu", "heap", "tasks", "threadcreate", "block", "mutex"}) {
    EXPECT_NE(p->Open(kind), nullptr) << kind;
  }
  for (const char* kind : {"task", "thread", "threads", "allocs", ""}) {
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

// TMPDIR pointing at a new empty directory for the scope.
class TmpdirScope {
 public:
  TmpdirScope() {
    if (const char* v = std::getenv("TMPDIR")) saved_ = v;
    if (::mkdtemp(dir_) != nullptr) ::setenv("TMPDIR", dir_, 1);
  }
  ~TmpdirScope() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  char dir_[32] = "/tmp/bw-prof-test-XXXXXX";
  std::optional<std::string> saved_;
};

// The recording's file has no name in any directory: TMPDIR, where a named
// one would go, stays empty while a recording runs and after it, so no exit
// of the process (a kill included) can leave one behind.
TEST(GperftoolsTest, CpuRecordingLeavesNoFileInTmpdir) {
  TmpdirScope tmp;
  {
    auto rec = NewPlatformProfiler()->Open("cpu");
    ASSERT_NE(rec, nullptr);
    for (int interval = 0; interval < 2; ++interval) {
      ASSERT_TRUE(rec->Start());
      EXPECT_EQ(tmp.Entries(), std::vector<std::string>{}) << "interval " << interval;
      Result<std::string> data = rec->Finish();
      ASSERT_TRUE(data) << data.error().Text();
      EXPECT_GE(data->size(), 3 * sizeof(std::uintptr_t));
    }
    ASSERT_TRUE(rec->Start());  // still recording when the recorder goes
  }
  EXPECT_EQ(tmp.Entries(), std::vector<std::string>{});
}

#if BW_PROF_TCMALLOC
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
#else
// Every allocation function passes through the sampler; a block allocated
// and kept while the profile runs shows as in use, one freed as allocated
// only, each under the stack that allocated it.
[[gnu::noinline]] std::vector<void*> keepBlocks() {
  std::vector<void*> keep;
  for (int i = 0; i < 256; ++i) keep.push_back(std::malloc(1000));
  return keep;
}
[[gnu::noinline]] void dropBlocks() {
  for (int i = 0; i < 256; ++i) {
    void* p = nullptr;
    switch (i % 5) {
      case 0: p = std::calloc(10, 100); break;
      case 1: p = std::realloc(std::malloc(10), 1000); break;
      case 2: p = std::aligned_alloc(64, 1024); break;
      case 3: EXPECT_EQ(::posix_memalign(&p, 64, 1000), 0); break;
      default: p = ::memalign(64, 1000); break;
    }
    std::free(p);
  }
}

TEST(GperftoolsTest, HeapProfileSamplesAllocationsWithTheirStacks) {
  auto p = NewPlatformProfiler();
  std::vector<void*> kept;
  std::string data;
  {
    auto rec = p->Open("heap");
    ASSERT_NE(rec, nullptr);
    ASSERT_TRUE(rec->Start());
    kept = keepBlocks();
    dropBlocks();
    Result<std::string> r = rec->Finish();
    ASSERT_TRUE(r) << r.error().Text();
    data = *r;
  }
  for (void* k : kept) std::free(k);  // after the recorder: not followed any more
  const testing::Decoded d = testing::Decode(data);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.sampleTypes, (std::vector<std::string>{"alloc_objects/count", "alloc_space/bytes",
                                                     "inuse_objects/count", "inuse_space/bytes"}));
  int64_t allocBytes = 0, inuseBytes = 0;
  for (const auto& s : d.samples) {
    ASSERT_EQ(s.values.size(), 4u);
    EXPECT_FALSE(s.locations.empty());
    allocBytes += s.values[1];
    inuseBytes += s.values[3];
  }
  // 256 kB kept and about as much freed, sampled every 4 kB on average: the
  // estimates are far from zero and the in-use part below the allocated.
  EXPECT_GT(allocBytes, 256 * 1000);
  EXPECT_GT(inuseBytes, 64 * 1000);
  EXPECT_LT(inuseBytes, allocBytes);
}

long residentKiB() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// Freed small blocks below a live one stay in the heap until trimmed: the
// agent's periodic call is what gives them back.
TEST(GperftoolsTest, ReturnFreeMemoryGivesFreedPagesBack) {
  SetUpAllocator();
  constexpr int kBlocks = 4096;
  constexpr std::size_t kBlock = 4000;
  std::vector<char*> blocks;
  for (int i = 0; i < kBlocks; ++i) {
    blocks.push_back(new char[kBlock]);
    std::memset(blocks.back(), 1, kBlock);
  }
  char* pin = new char[kBlock];
  for (char* b : blocks) delete[] b;
  const long before = residentKiB();
  ReturnFreeMemory();
  const long after = residentKiB();
  delete[] pin;
  ASSERT_GT(before, 0);
  EXPECT_LT(after, before - 4 * 1024) << "before " << before << " KiB, after " << after << " KiB";
}
#endif

}  // namespace
}  // namespace bw::prof
