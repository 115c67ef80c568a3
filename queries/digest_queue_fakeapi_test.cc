// The digest queue through the real API client against the fake API on
// loopback: one PUT /queries per tick with new digests, batch sizes, the
// check-in under failure, obfuscation and dry run.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api-client/client.h"
#include "checkin/checkin_internal.h"
#include "queries/digest_queue.h"
#include "testing/fakeapi/server.h"

namespace bw::queries {
namespace {

using namespace std::chrono_literals;
namespace fakeapi = ::bw::testing::fakeapi;

class DigestQueueFakeAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fakeapi::Server::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    api_client::ClientOptions o;
    o.base_url = server_->BaseURL();
    client_ = api_client::NewClient("token", o);
  }
  void make(int obfuscation = 0) {
    auto q = NewDigestQueue(2000, 20000, obfuscation, client_->Queries, ticks_, nullptr);
    ASSERT_TRUE(q) << q.error().Text();
    q_ = std::move(*q);
  }
  // Hands a tick over and returns once the task is through it, its request
  // answered: what a test reads or clears next belongs to this tick.
  void tick() {
    const uint64_t seen = q_->Sends();
    ASSERT_TRUE(ticks_.Send(clock::TimePoint{}));
    ASSERT_TRUE(q_->WaitForSend(seen, never_, 30s));
  }
  void queueRange(uint64_t from, uint64_t to) {
    for (uint64_t id = from; id < to; ++id) {
      ASSERT_EQ(q_->QueueQueryDigest({id, 0, "", "select ?"}), QueueStatus::kQueued);
    }
  }
  // The records of every PUT /queries so far, one list per request.
  std::vector<nlohmann::json> puts() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_->Requests()) {
      if (r.method == "PUT" && r.api_path == "/queries") out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }
  std::string status() { return checkin::internal::Table()[std::string(kTaskName)].Status; }

  std::unique_ptr<fakeapi::Server> server_;
  std::shared_ptr<api_client::Client> client_;
  core::polytick::TickQueue ticks_{0};
  chan::Signal never_;
  std::unique_ptr<DigestQueue> q_;
};

TEST_F(DigestQueueFakeAPITest, NewDigestGoesOutOnceOnTheNextTick) {
  make();
  ASSERT_EQ(q_->QueueQueryDigest({0x1234, 0, "", "select ?"}), QueueStatus::kQueued);
  tick();
  tick();
  auto p = puts();
  ASSERT_EQ(p.size(), 1u);
  ASSERT_EQ(p[0].size(), 1u);
  EXPECT_EQ(p[0][0]["id"], std::to_string(0x1234));
  EXPECT_EQ(p[0][0]["digest"], "select ?");
  EXPECT_EQ(q_->QueueQueryDigest({0x1234, 0, "", "select ?"}), QueueStatus::kSkipped);
  tick();
  tick();
  EXPECT_EQ(puts().size(), 1u);
}

TEST_F(DigestQueueFakeAPITest, TwoHundredGoOutAs64_64_64_8) {
  make();
  queueRange(1, 201);
  for (int i = 0; i < 5; ++i) tick();
  std::vector<size_t> sizes;
  for (const auto& p : puts()) sizes.push_back(p.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 64, 8}));
}

TEST_F(DigestQueueFakeAPITest, FailingAPIHalvesBatchesAndDropsACrowdedBuffer) {
  server_->FailWith("PUT", "/queries", 500);
  make();
  queueRange(1, 101);
  for (int i = 0; i < 4; ++i) tick();
  std::vector<size_t> sizes;
  for (const auto& p : puts()) sizes.push_back(p.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 32, 16, 8}));
  EXPECT_EQ(status(), "Error");

  // 1,500 buffered at a failure: all dropped, queued again only when seen again.
  queueRange(1000, 2500);
  tick();
  tick();
  tick();
  server_->ClearRequests();
  tick();
  tick();
  EXPECT_EQ(puts().size(), 0u);
  EXPECT_EQ(q_->QueueQueryDigest({1000, 0, "", "select ?"}), QueueStatus::kQueued);
  EXPECT_EQ(q_->QueueQueryDigest({1, 0, "", "select ?"}), QueueStatus::kQueued);
}

TEST_F(DigestQueueFakeAPITest, ObfuscationTwoSendsAnEmptyDigest) {
  make(2);
  queueRange(42, 43);
  tick();
  tick();
  auto p = puts();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0][0]["id"], "42");
  EXPECT_EQ(p[0][0]["digest"], "");
}

TEST_F(DigestQueueFakeAPITest, DryRunSendsNothing) {
  client_->SetReadOnly(true);
  make();
  queueRange(1, 10);
  tick();
  tick();
  q_->CloseAndWait();
  EXPECT_EQ(server_->RequestCount(), 0u);
  EXPECT_EQ(status(), "ExitedOK");
}

}  // namespace
}  // namespace bw::queries
