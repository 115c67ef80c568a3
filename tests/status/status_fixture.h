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

// A server of its own with the monitoring user, started with args too.
inline std::unique_ptr<mdb::Server> startServer(std::vector<std::string> args = {}) {
  auto s = mdb::StartPrepared({.extra_args = std::move(args)},
                              {{kUser, kPassword, {"PROCESS, REPLICATION CLIENT, SELECT ON *.*"}}});
  if (!s) {
    ADD_FAILURE() << s.error().Text();
    return nullptr;
  }
  return std::move(*s);
}

class StatusAgentFixture : public AgentFixture {
 protected:
  std::vector<std::string> ArgsFor(uint64_t host, int port, std::vector<std::string> more = {}) {
    return ArgsWithCreds(
        host, {{"user", kUser}, {"pass", kPassword}, {"host", "127.0.0.1"}, {"port", std::to_string(port)}}, more);
  }

  // Waits until name arrived for n different seconds.
  bool waitForSeconds(const std::string& name, size_t n) {
    const auto until = SteadyClock::now() + kStartWait;
    while (SteadyClock::now() < until) {
      DrainPoints();
      if (points_[name].size() >= n) return true;
      aggregator_.WaitFor(1, 500ms);
    }
    return false;
  }
};

}  // namespace bw::tests::status
