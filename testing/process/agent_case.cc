/*
 * Helpers that look at what a fake API received, and a fixture that gives each test case a fresh
 * fake API server and a new temporary directory. EventsOfType and the wait helpers read the
 * server's request log. WaitForRequest rescans the whole log and then blocks until the log grows
 * past what it just saw or the deadline passes. SetUp must pass before server_ or dir_ are used,
 * and TearDown deletes the directory and everything in it.
 */
#include "testing/process/agent_case.h"

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace bw::testing::process {

nlohmann::json BodyOf(const fakeapi::Request& r) { return nlohmann::json::parse(r.body, nullptr, false); }

std::vector<nlohmann::json> EventsOfType(const fakeapi::Server& server, std::string_view type) {
  std::vector<nlohmann::json> out;
  for (const fakeapi::Request& r : server.Requests()) {
    if (r.endpoint != "Events.Create") continue;
    nlohmann::json body = BodyOf(r);
    if (body.is_object() && body.value("type", "") == type) out.push_back(std::move(body));
  }
  return out;
}

std::optional<fakeapi::Request> WaitForRequest(const fakeapi::Server& server,
                                               const std::function<bool(const fakeapi::Request&)>& match,
                                               SteadyClock::duration wait) {
  const auto until = SteadyClock::now() + wait;
  for (;;) {
    const std::vector<fakeapi::Request> seen = server.Requests();
    for (const fakeapi::Request& r : seen) {
      if (match(r)) return r;
    }
    const auto now = SteadyClock::now();
    if (now >= until) return std::nullopt;
    // Waiting for one request more than were seen wakes on any new arrival, with only the time
    // still left. For example, with 3 seen it waits for a 4th and then rescans all 4 from the
    // start.
    server.WaitForRequests(seen.size() + 1, until - now);
  }
}

std::optional<fakeapi::Request> WaitForEndpoint(const fakeapi::Server& server, std::string_view endpoint,
                                                SteadyClock::duration wait) {
  return WaitForRequest(server, [endpoint](const fakeapi::Request& r) { return r.endpoint == endpoint; }, wait);
}

void AgentCase::SetUp() {
  auto s = fakeapi::Server::Start();
  ASSERT_TRUE(s) << s.error().Text();
  server_ = std::move(*s);
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl must be a writable buffer and ends up
  // holding the created path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "bw-agent-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
  dir_ = tmpl;
}

void AgentCase::TearDown() {
  std::error_code ec;
  // The error_code overload keeps a failed removal, or an empty dir_ after an early SetUp failure,
  // from throwing out of TearDown.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace bw::testing::process
