#pragma once
// What the process tests of the agent and its stand-ins share: a fake API
// and a temporary directory per case, and looks at what reached the API
// (test support; linked by tests only).
//
//   class MyTest : public bw::testing::process::AgentCase {};
//   TEST_F(MyTest, X) {
//     Child agent(kAgentBinary, {"-api-uri", server_->BaseURL(), "-lock-dir", (dir_ / "locks").string(), ...});
//     auto report = WaitForEndpoint(*server_, "Agents.ReportConfig");
//     ...
//   }

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fakeapi/server.h"
#include "testing/process/child.h"

namespace bw::testing::process {

// The JSON body of a request; a discarded value when it is not JSON.
nlohmann::json BodyOf(const fakeapi::Request& r);

// The bodies of the events of that type the fake API received, oldest first.
std::vector<nlohmann::json> EventsOfType(const fakeapi::Server& server, std::string_view type);

// Waits until a request that matches has reached the API and returns the
// first such; none when none came within wait. The fake API tells of every
// request, so this waits on it rather than on time.
std::optional<fakeapi::Request> WaitForRequest(const fakeapi::Server& server,
                                               const std::function<bool(const fakeapi::Request&)>& match,
                                               SteadyClock::duration wait = kStartWait);
// The same for the first request to an endpoint ("Agents.ReportConfig").
std::optional<fakeapi::Request> WaitForEndpoint(const fakeapi::Server& server, std::string_view endpoint,
                                                SteadyClock::duration wait = kStartWait);

// A fixture with a fake API on a free loopback port and a new temporary
// directory for each case (removed with its contents at the end).
class AgentCase : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<fakeapi::Server> server_;
  std::filesystem::path dir_;
};

}  // namespace bw::testing::process
