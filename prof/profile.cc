#include "prof/profile.h"

#include <chrono>
#include <vector>

#include "log/log.h"
#include "log/format.h"
#include "text/duration.h"

namespace bw::prof {
namespace {

// Each interval ends in an upload: at a few milliseconds the loop made
// thousands of uploads in seconds and kept most of a core busy, and zero or
// less would upload without pause. A profile shorter than a second would
// hold too few samples to be worth one anyway.
constexpr text::Duration kMinInterval = std::chrono::seconds(1);
constexpr char kTooShort[] = "interval must be at least 1s";

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

Status Profile(api_client::AgentsService& api, uint64_t hostID, const std::string& agentName,
               const std::string& option, Profiler& profiler, const clock::Clock& clk, const chan::Signal& stop) {
  const std::vector<std::string_view> parts = split(option, '/');
  if (parts.size() != 2) return Fail(log::Sprintf("prof: option '%s' isn't type/duration", option));

  Result<text::Duration> interval = text::ParseDuration(parts[1]);
  if (!interval) {
    return Fail(log::Sprintf("prof: bad duration in option '%s': %v", option, interval.error()));
  }
  if (*interval < kMinInterval) return Fail(log::Sprintf("prof: bad duration in option '%s': %v", option, kTooShort));

  const std::string kind(parts[0]);
  std::unique_ptr<Recorder> rec = profiler.Open(kind);
  if (!rec) return Fail(log::Sprintf("prof: bad profile type in option '%s'", option));

  log::Printf("will send %s profile every %v", kind, *interval);
  for (;;) {
    if (Status st = rec->Start(); !st) {
      return Fail(log::Sprintf("prof: error starting CPU profile: %v", st.error()));
    }
    if (!clk.SleepFor(*interval, &stop)) return Ok();
    Result<std::string> profile = rec->Finish();
    if (!profile) {
      log::Warnln("error capturing", kind, "profile:", profile.error());
      continue;
    }
    if (auto st = api.SendProfile(hostID, agentName, kind, *profile); !st) {
      log::Warnln("error sending", kind, "profile:", st.error());
    } else {
      log::Println("sent", kind, "profile");
    }
  }
}

}  // namespace bw::prof
