#pragma once
// The running tasks and the live threads, as profiles (see own_kinds.h).

#include <string>

namespace bw::prof {

// Every running task (chan::RunningTasks) with its name and the stack it is
// in now, one sample each labelled "task". A task's stack is taken by a
// signal to its thread whose handler only records it; the signal restarts
// the interrupted call where the system allows, and the agent's own waits
// retry on EINTR. A task that does not answer within a second is listed
// without a stack. Calls from several threads are taken one at a time.
std::string TasksProfile();

// Every live thread of the process, one sample each: tasks with the stack of
// the call that started them and the label "task", other threads (main, the
// libraries' own) with no stack and the label "thread" holding their name.
std::string ThreadCreateProfile();

}  // namespace bw::prof
