#pragma once
// What the process tests of the server collectors share: a throwaway
// MariaDB with the monitoring user, the agent's arguments for it, and the
// waits on what the agent shows outside (points at the aggregator's port,
// events at the API).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testing/aggregator/decode.h"
#include "testing/mariadb/server.h"
#include "tests/agent/agent_fixture.h"

namespace bw::tests::status {

using namespace ::bw::tests::agent;
namespace mdb = ::bw::testing::mariadb;
namespace agg = ::bw::testing::aggregator;

inline constexpr char kUser[] = "bw_status_e2e";
inline constexpr char kPassword[] = "status-e2e-pw";

// A server of its own with the monitoring user.
inline std::unique_ptr<mdb::Server> startServer() {
  auto s = mdb::Server::Start();
  if (!s) {
    ADD_FAILURE() << s.error().Text();
    return nullptr;
  }
  auto st = (*s)->CreateUser(kUser, kPassword, {"PROCESS, REPLICATION CLIENT, SELECT ON *.*"});
  if (!st) ADD_FAILURE() << st.error().Text();
  return std::move(*s);
}

class StatusAgentFixture : public AgentFixture {
 protected:
  std::vector<std::string> ArgsFor(uint64_t host, int port, std::vector<std::string> more = {}) {
    std::vector<std::string> args =
        CredsArgs({{"user", kUser}, {"pass", kPassword}, {"host", "127.0.0.1"}, {"port", std::to_string(port)}});
    args.insert(args.end(), {"-log-type", "file", "-log-dir", LogDir().string()});
    args.insert(args.end(), more.begin(), more.end());
    return Args(host, args);
  }

  // The points the aggregator received so far, by name and second.
  void drain() {
    for (const auto& d : aggregator_.TakeAll()) {
      std::string err;
      auto m = agg::DecodeBinbuf(d.bytes, &err);
      if (!m) continue;
      for (auto& p : m->points) points_[p.name][p.second] = p;
    }
  }
  // Waits until name arrived for n different seconds.
  bool waitForSeconds(const std::string& name, size_t n) {
    const auto until = SteadyClock::now() + kStartWait;
    while (SteadyClock::now() < until) {
      drain();
      if (points_[name].size() >= n) return true;
      aggregator_.WaitFor(1, 500ms);
    }
    return false;
  }
  std::vector<json> waitForEvents(std::string_view type, size_t n = 1) {
    const auto until = SteadyClock::now() + kStartWait;
    while (eventsOfType(*server_, type).size() < n && SteadyClock::now() < until) {
      server_->WaitForRequests(server_->RequestCount() + 1, 200ms);
    }
    return eventsOfType(*server_, type);
  }

  std::map<std::string, std::map<uint32_t, agg::Point>> points_;
};

}  // namespace bw::tests::status
