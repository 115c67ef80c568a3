#pragma once
// How the process was started.

namespace bw::options {

// The environment variable a supervisor sets for the agents it starts.
inline constexpr char kSupervisorEnv[] = "__BW_SUPERVISOR";

// True when __BW_SUPERVISOR is set to a non-empty value: the process is a
// supervisor's child, and the supervisor keeps it single. Any thread, as long
// as nothing changes the environment meanwhile.
bool IsSupervisorChild();

}  // namespace bw::options
