// The digest queue with an in-process API stand-in: queueing rules, batch
// growth and halving, the drop at a failure with a crowded buffer, the final
// send at Close, and concurrent callers.

#include "queries/digest_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "checkin/checkin_internal.h"
#include "testing/fakeservices/fakeservices.h"

namespace bw::queries {
namespace {

using namespace std::chrono_literals;

// The fake API's queries service: each batch goes on a queue the test
// reads; the next calls fail while told to.
class RecordingAPI final {
 public:
  RecordingAPI() {
    api.SetHook([this](std::string_view) {
      calls.Send(api.SentQueries().back());
      // This call's reply is already chosen: once the failures asked for
      // are used up, the next call succeeds again.
      if (failCalls_ > 0 && --failCalls_ == 0) api.SetReply(Api::kBulkCreateQueries, Api::Response(200, "200 OK"));
    });
  }
  // The next n calls fail. Set while no call runs.
  void FailNext(int n) {
    failCalls_ = n;
    api.SetReply(Api::kBulkCreateQueries, Fail("HTTP 500"));
  }
  // The next batch sent, waiting at most 10 s.
  std::vector<api_client::Query> Next() {
    auto got = calls.ReceiveFor(10s);
    EXPECT_TRUE(got) << "no batch sent";
    return got ? *got.value : std::vector<api_client::Query>{};
  }
  using Api = ::bw::testing::FakeServices;
  Api api;
  chan::Queue<std::vector<api_client::Query>> calls{100000};

 private:
  std::atomic<int> failCalls_{0};
};

api_client::Query query(uint64_t id) { return {id, 1700000000, "", "select ?"}; }

class DigestQueueTest : public ::testing::Test {
 protected:
  void make(int64_t lru = 20000, int obfuscation = 0, size_t size = 2000) {
    auto q = NewDigestQueue(size, lru, obfuscation, api_->api.Queries, ticks_, [this] { quit_ = true; });
    ASSERT_TRUE(q) << q.error().Text();
    q_ = std::move(*q);
  }
  // Hands one tick over; returns once the task took it, which means it has
  // finished with the tick before.
  void tick() { ASSERT_TRUE(ticks_.Send(clock::TimePoint{})); }
  // Returns once the task is done with every tick handed over so far.
  void settle() {
    // An unbuffered tick queue takes a tick only from the task's loop: a
    // second tick went through once the first was handled. Ticks with an
    // empty buffer send nothing.
    tick();
  }
  std::string status() { return checkin::internal::Table()[std::string(kTaskName)].Status; }

  void queueRange(uint64_t from, uint64_t to) {
    for (uint64_t id = from; id < to; ++id) ASSERT_EQ(q_->QueueQueryDigest(query(id)), QueueStatus::kQueued);
  }

  std::shared_ptr<RecordingAPI> api_ = std::make_shared<RecordingAPI>();
  core::polytick::TickQueue ticks_{0};
  std::atomic<bool> quit_{false};
  std::unique_ptr<DigestQueue> q_;
};

TEST_F(DigestQueueTest, QueueingRules) {
  make();
  EXPECT_EQ(q_->QueueQueryDigest(query(7)), QueueStatus::kQueued);
  EXPECT_EQ(q_->QueueQueryDigest(query(7)), QueueStatus::kSkipped);
  EXPECT_EQ(q_->QueueQueryDigest(query(0)), QueueStatus::kSkipped);
  EXPECT_EQ(q_->QueueQueryDigest({8, 0, "", ""}), QueueStatus::kSkipped);
  EXPECT_EQ(q_->QueueQueryDigest(query(8)), QueueStatus::kQueued);  // empty digest not remembered
  EXPECT_EQ(q_->String(), "queue[2000]:2 lru[20000]:{8 7}");
  tick();
  auto batch = api_->Next();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0], query(7));
  settle();
  EXPECT_EQ(status(), "OK");
  EXPECT_EQ(api_->calls.Size(), 0u);
}

TEST_F(DigestQueueTest, FullHandOverQueueForgetsNothing) {
  make(20000, 0, 10);
  queueRange(1, 11);
  EXPECT_EQ(q_->QueueQueryDigest(query(11)), QueueStatus::kQueueFull);
  tick();
  EXPECT_EQ(api_->Next().size(), 10u);
  EXPECT_EQ(q_->QueueQueryDigest(query(11)), QueueStatus::kQueued);
}

TEST_F(DigestQueueTest, BatchesGrowOnlyWhileMoreThanABatchWaits) {
  make();
  queueRange(1, 201);
  std::vector<size_t> sizes;
  for (int i = 0; i < 4; ++i) {
    tick();
    sizes.push_back(api_->Next().size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 64, 8}));

  queueRange(1000, 2000);
  sizes.clear();
  for (int i = 0; i < 7; ++i) {
    tick();
    sizes.push_back(api_->Next().size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 64, 128, 128, 128, 256}));
}

TEST_F(DigestQueueTest, FailuresHalveTheBatchAndKeepTheRecords) {
  make();
  api_->FailNext(10);
  queueRange(1, 101);
  std::vector<size_t> sizes;
  for (int i = 0; i < 9; ++i) {
    tick();
    sizes.push_back(api_->Next().size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 32, 16, 8, 4, 2, 1, 1, 1}));
  settle();
  EXPECT_EQ(status(), "Error");
  EXPECT_EQ(api_->Next().size(), 1u);  // the settling tick's send, the tenth failure
  tick();
  auto batch = api_->Next();  // succeeds: batch 1 still, the first record first
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch.front().Id, 1u);
  settle();
  EXPECT_EQ(status(), "OK");
}

TEST_F(DigestQueueTest, FailureWithACrowdedBufferDropsAndForgets) {
  make();
  queueRange(1, 1501);
  api_->FailNext(1000000);
  tick();
  EXPECT_EQ(api_->Next().size(), 64u);
  settle();  // the buffer was emptied: this tick sends nothing
  EXPECT_EQ(api_->calls.Size(), 0u);
  EXPECT_EQ(q_->QueueQueryDigest(query(1)), QueueStatus::kQueued);
  EXPECT_EQ(q_->QueueQueryDigest(query(1500)), QueueStatus::kQueued);
}

TEST_F(DigestQueueTest, ObfuscationOneSendsTheDigestAsZeroDoes) {
  make(20000, 1);
  queueRange(5, 6);
  tick();
  EXPECT_EQ(api_->Next()[0].Digest, "select ?");
}

TEST_F(DigestQueueTest, ObfuscationTwoSendsNoDigestText) {
  make(20000, 2);
  queueRange(5, 6);
  tick();
  auto batch = api_->Next();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0], (api_client::Query{5, 1700000000, "", ""}));
}

TEST_F(DigestQueueTest, CloseSendsEverythingOnceAndRefusesLater) {
  make();
  queueRange(1, 301);
  q_->CloseAndWait();
  EXPECT_EQ(api_->Next().size(), 300u);
  EXPECT_EQ(api_->calls.Size(), 0u);
  EXPECT_TRUE(quit_);
  EXPECT_EQ(status(), "ExitedOK");
  EXPECT_EQ(q_->QueueQueryDigest(query(9999)), QueueStatus::kQueueFull);
  EXPECT_EQ(q_->QueueQueryDigest(query(9999)), QueueStatus::kQueueFull);  // nothing remembered
  q_->Close();                                                           // twice: nothing happens
}

TEST_F(DigestQueueTest, ClosedTicksSendWhatIsHeldOnce) {
  // The shutdown stops the ticker before it closes the queue: what is held
  // at that moment must still reach the API.
  make();
  queueRange(1, 5);
  ticks_.Close();
  EXPECT_EQ(api_->Next().size(), 4u);
  q_->CloseAndWait();
  EXPECT_EQ(api_->calls.Size(), 0u);
  EXPECT_TRUE(quit_);
  EXPECT_EQ(status(), "ExitedOK");
}

// The shutdown stops the ticker, and the producers hand their last digests
// over after that: they still go out, with the send Close makes.
TEST_F(DigestQueueTest, DigestsHandedInAfterTheTicksEndedGoOutAtClose) {
  make();
  queueRange(1, 5);
  ticks_.Close();
  EXPECT_EQ(api_->Next().size(), 4u);
  queueRange(5, 8);
  q_->CloseAndWait();
  auto last = api_->Next();
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[0], query(5));
  EXPECT_TRUE(quit_);
  EXPECT_EQ(q_->Unsent(), 0u);
}

TEST(DigestQueueNew, BadSizes) {
  core::polytick::TickQueue ticks(1);
  auto api = std::make_shared<RecordingAPI>();
  auto a = NewDigestQueue(2000, 0, 0, api->api.Queries, ticks, nullptr);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "invalid list capacity");
  EXPECT_FALSE(NewDigestQueue(0, 10, 0, api->api.Queries, ticks, nullptr));
}

// Many callers at once: every identifier is queued exactly once.
TEST_F(DigestQueueTest, ConcurrentCallersQueueEachIdentifierOnce) {
  make(20000, 0, 2000);
  std::atomic<int> queued{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (uint64_t id = 1; id <= 1500; ++id) {
        if (q_->QueueQueryDigest(query(id)) == QueueStatus::kQueued) ++queued;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(queued.load(), 1500);
  q_->CloseAndWait();
  EXPECT_EQ(api_->Next().size(), 1500u);
}

}  // namespace
}  // namespace bw::queries
