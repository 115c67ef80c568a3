#pragma once
// The fixture the agent's process tests share: a fake API and a UDP
// listener per case, the agent's arguments pointing at them, its own lock
// and log directories, and the waits on what the agent shows outside.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "errors/errors.h"
#include "testing/aggregator/decode.h"
#include "testing/fakeapi/server.h"
#include "testing/process/agent_case.h"
#include "testing/process/child.h"
#include "testing/udp/udp_listener.h"

namespace bw::tests::agent {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fakeapi = ::bw::testing::fakeapi;
namespace fs = std::filesystem;
using ::bw::testing::process::BodyOf;
using ::bw::testing::process::Child;
using ::bw::testing::process::EventsOfType;
using ::bw::testing::process::Exit;
using ::bw::testing::process::kStartWait;
using SteadyClock = std::chrono::steady_clock;

inline constexpr char kAgentBinary[] = BW_AGENT_BINARY;
inline constexpr char kToken[] = "e2e-secret-token";
inline constexpr auto kShutdownLimit = 5500ms;

// The shutdown stages of an agent that reached its server, in their order.
inline const std::vector<std::string> kConnectedStages = {"oneSecondTicker", "sendToAggrExited", "connectionSevered",
                                                          "handleSamples",   "exitedConnectToDB", "sendDigestsExited"};

// The credentials file's fields for user at host:port.
inline json DBCreds(std::string_view user, std::string_view password, std::string_view host, int port) {
  return {{"user", user}, {"pass", password}, {"host", host}, {"port", std::to_string(port)}};
}

// What a start gave (the binary's shared server, say): null, failing the
// calling case, when it could not start.
template <typename T>
T* StartedOrFail(const ::bw::Result<std::unique_ptr<T>>& started) {
  if (!started) {
    ADD_FAILURE() << started.error().Text();
    return nullptr;
  }
  return started->get();
}

// Every publication of the named feature, in order.
inline std::vector<json> publishedFeature(const fakeapi::Server& server, std::string_view name) {
  std::vector<json> out;
  for (const fakeapi::Request& r : server.Requests()) {
    if (r.endpoint != "Agents.PublishFeatures") continue;
    const json body = BodyOf(r);
    if (!body.is_array()) continue;
    for (const json& f : body) {
      if (f.is_object() && f.value("name", "") == name) out.push_back(f);
    }
  }
  return out;
}

// The shutdown stages the log names, in their order.
inline std::vector<std::string> stagesIn(const std::string& log) {
  std::vector<std::string> stages;
  for (size_t at = log.find("shutdown stage: "); at != std::string::npos; at = log.find("shutdown stage: ", at + 1)) {
    const size_t from = at + std::strlen("shutdown stage: ");
    stages.push_back(log.substr(from, log.find('\n', from) - from));
  }
  return stages;
}

class AgentFixture : public ::bw::testing::process::AgentCase {
 protected:
  void SetUp() override {
    AgentCase::SetUp();
    fs::create_directories(LogDir());
  }

  std::vector<std::string> Args(uint64_t host, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"-api-uri",  server_->BaseURL(),         "-api-token", kToken,
                                     "-host-id",  std::to_string(host),       "-lock-dir",  (dir_ / "locks").string(),
                                     "-log-type", "stderr",                   "-aggr-uri",  aggregator_.Address(),
                                     "-log-level", "6",       "-run-dir",   (dir_ / "run").string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Writes a credentials file and gives the arguments that use it.
  std::vector<std::string> CredsArgs(const json& creds) const {
    const std::string path = (dir_ / "creds.json").string();
    std::ofstream(path) << creds.dump();
    return {"-credentials-file", path};
  }

  // Args with a credentials file and the agent's log in LogDir().
  std::vector<std::string> ArgsWithCreds(uint64_t host, const json& creds, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = CredsArgs(creds);
    args.insert(args.end(), {"-log-type", "file", "-log-dir", LogDir().string()});
    args.insert(args.end(), more.begin(), more.end());
    return Args(host, args);
  }

  // Decodes what the aggregator received since the last call into points_.
  void DrainPoints() {
    for (const auto& d : aggregator_.TakeAll()) {
      std::string err;
      auto m = ::bw::testing::aggregator::DecodeBinbuf(d.bytes, &err);
      if (!m) continue;
      for (auto& p : m->points) points_[p.name][p.second] = p;
    }
  }

  // Waits until at least n events of the type reached the API; gives them
  // all.
  std::vector<json> WaitForEvents(std::string_view type, size_t n = 1) {
    const auto until = SteadyClock::now() + kStartWait;
    while (EventsOfType(*server_, type).size() < n && SteadyClock::now() < until) {
      server_->WaitForRequests(server_->RequestCount() + 1, 200ms);
    }
    return EventsOfType(*server_, type);
  }

  // Waits until the start-up event reached the API: the interrupt task is
  // ready by then.
  void WaitForStartup() {
    auto r = ::bw::testing::process::WaitForRequest(*server_, [](const fakeapi::Request& r) {
      return r.endpoint == "Events.Create" && BodyOf(r).value("type", "") == "Agent Startup";
    });
    ASSERT_TRUE(r) << "no start-up event";
  }

  // Waits until a request to the endpoint reached the API.
  void WaitForRequest(std::string_view endpoint) {
    ASSERT_TRUE(::bw::testing::process::WaitForEndpoint(*server_, endpoint)) << "no request to " << endpoint;
  }

  // The agent's log file (with "-log-type file -log-dir" LogDir()).
  fs::path LogDir() const { return dir_ / "log"; }
  std::string LogText(uint64_t host) const {
    std::ifstream in(LogDir() / ("bw-mysql-metrics_" + std::to_string(host) + ".log"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits until the log holds text. The log file tells nobody when it
  // grows, so this looks again every 50 ms.
  void WaitForLog(uint64_t host, std::string_view text) {
    const auto until = SteadyClock::now() + kStartWait;
    while (LogText(host).find(text) == std::string::npos) {
      ASSERT_LT(SteadyClock::now(), until) << "no log line with " << text << "\n" << LogText(host);
      std::this_thread::sleep_for(50ms);
    }
  }

  ::bw::testing::udp::Listener aggregator_;
  // The points DrainPoints decoded, by name and second.
  std::map<std::string, std::map<uint32_t, ::bw::testing::aggregator::Point>> points_;
};

}  // namespace bw::tests::agent
