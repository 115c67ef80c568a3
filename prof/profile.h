#pragma once
// Run-time profiles of the agent process, captured at a fixed interval and
// uploaded to the API. Started only when the hidden option "profiling" holds
// a kind and an interval of at least a second, e.g. "cpu/30s" or "heap/1m".
//
//   tasks.Go("profile", [&](const metricagent::TaskContext& ctx) {
//     if (auto st = prof::Profile(apiClient->Agents, hostID, agent, option, profiler, ctx.Clock(), ctx.Stop()); !st)
//       log::Println(st.error());
//   }, metricagent::NoRestart());
//
// The kinds are what the platform's profiler offers (see NewPlatformProfiler
// in prof/gperftools.h): "cpu" records the CPU use over each interval,
// "heap" the allocations sampled while the loop runs; "block", "mutex",
// "tasks" and "threadcreate" are the agent's own (prof/own_kinds.h).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api-client/services.h"
#include "chan/signal.h"
#include "clock/clock.h"
#include "errors/errors.h"

namespace bw::prof {

// One kind of profile, set up for the life of a profile loop; destroying it
// undoes the set-up (and stops a recording still running). One task uses it.
class Recorder {
 public:
  virtual ~Recorder() = default;
  // Begins one interval (CPU recording starts here; other kinds do nothing).
  virtual Status Start() = 0;
  // Ends the interval and returns the profile in the profiler's format.
  virtual Result<std::string> Finish() = 0;
};

// The process's run-time profiler.
class Profiler {
 public:
  virtual ~Profiler() = default;
  // A recorder for the kind, or null when the profiler has no such kind.
  virtual std::unique_ptr<Recorder> Open(std::string_view kind) = 0;
};

// The profile loop. Reads option as "<kind>/<interval>" and fails at once
// with "prof: option '%s' isn't type/duration", "prof: bad duration in
// option '%s': %v" (also for an interval below one second: "interval must
// be at least 1s") or "prof: bad profile type in option '%s'", in that order
// of checks. Then logs "will send %s profile every %v" and, every interval,
// captures one profile and uploads it; a failed upload is logged and not
// retried. Returns an error when CPU recording cannot start ("prof: error
// starting CPU profile: %v"), and success once stop fires; the set-up is
// undone either way. Intervals are measured on clk. Uploads go through the
// API's agents service.
Status Profile(api_client::AgentsService& api, uint64_t hostID, const std::string& agentName,
               const std::string& option, Profiler& profiler, const clock::Clock& clk, const chan::Signal& stop);

}  // namespace bw::prof
