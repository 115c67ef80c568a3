// Many tasks calling one client while another reads the counters.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api-client/client.h"
#include "testing/fakeapi/server.h"

namespace bw::api_client {
namespace {

TEST(ClientConcurrency, SharedClientCountsEveryRequest) {
  auto server = testing::fakeapi::Server::Start();
  ASSERT_TRUE(server) << server.error().Text();
  ClientOptions o;
  o.base_url = (*server)->BaseURL();
  auto client = NewClient("tok", o);
  client->SetLogger(ProcessLogger());

  constexpr int kThreads = 4;
  constexpr int kCalls = 15;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done.load()) {
      const Stats s = GetStats();
      if (s.requests < last) failures++;
      last = s.requests;
      (void)client->GetStats();
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; t++) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; i++) {
        const int status = (i % 2 == 0)
                               ? client->Hosts.ReportVariables(t, {{"v", std::to_string(i)}})
                                     .value_or(ApiResponse{})
                                     .status_code
                               : client->Agents.GetConfig(t, "agent").value_or(ApiResponseWith<StringMap>{}).status_code;
        if (status != 200) failures++;
      }
    });
  }
  for (auto& c : callers) c.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  const Stats s = client->GetStats();
  EXPECT_EQ(s.requests, uint64_t{kThreads * kCalls});
  EXPECT_EQ((*server)->RequestCount(), size_t{kThreads * kCalls});
  uint64_t wire = 0;
  for (const auto& r : (*server)->Requests()) wire += r.wire_body_size;
  EXPECT_EQ(s.bytes, wire);
  EXPECT_EQ(s.bytes_by_area.at("hosts"), wire);
}

}  // namespace
}  // namespace bw::api_client
