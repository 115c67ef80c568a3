#pragma once
// A child process that cannot outlive the test process that started it.
//
// The child is forked on a thread of its own that lives exactly as long as the
// child: the kernel's parent-death signal (SIGKILL here) is tied to the thread
// that forked, so forking from a short-lived test thread would kill the child
// early, while a dedicated thread makes it fire only when the whole test
// process dies (crash, abort, ctest time-out). The same thread reaps the child,
// so its pid stays reserved (as a zombie) until every signal we send is sent.
//
// Thread-safe: any thread may call any member.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors/errors.h"

namespace bw::testing::mariadb {

class ChildProcess {
 public:
  struct Spec {
    // argv[0] is the program's absolute path (no PATH search).
    std::vector<std::string> argv;
    // The child's stdout and stderr are appended to this file; stdin is /dev/null.
    std::string output_path;
  };

  // Starts the child. Fails when the program cannot be executed.
  static Result<std::unique_ptr<ChildProcess>> Spawn(const Spec& spec);

  // Stops the child (see Stop) if it still runs.
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const;

  // Waits up to `timeout` for the child to end; returns its wait status
  // (as from waitpid) once it has ended, nullopt while it still runs.
  std::optional<int> WaitFor(std::chrono::nanoseconds timeout) const;

  // Sends SIGTERM, waits up to `grace`, then SIGKILL and waits again (bounded).
  // Returns the wait status, or an error if the child could not be reaped.
  Result<int> Stop(std::chrono::nanoseconds grace);

  // Describes a wait status: "exited with status 1", "killed by signal 9".
  static std::string DescribeStatus(int wait_status);

 private:
  struct State;
  explicit ChildProcess(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::thread reaper_;  // forks, then lives until the child is reaped
};

}  // namespace bw::testing::mariadb
