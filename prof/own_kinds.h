#pragma once
// The profile kinds the agent records itself, in every build: "tasks" (each
// running task's name and current stack), "threadcreate" (each live thread
// and the stack that started it), "block" and "mutex" (waits in the agent's
// own queues, signals and sleeps, and contention on their locks). Written in
// the standard compressed binary profile format (prof/pprof.h).

#include <memory>
#include <string_view>

#include "prof/profile.h"

namespace bw::prof {

// A recorder for one of the kinds above, or null for any other kind.
std::unique_ptr<Recorder> OpenOwnKind(std::string_view kind);

}  // namespace bw::prof
