#pragma once
// A test program run as a child process (test support; linked by tests only).
//
// The child gets standard input from /dev/null and its standard output and
// error on pipes, and starts with the signals as a fresh process has them
// (nothing blocked; SIGINT, SIGTERM and SIGPIPE at their defaults), whatever
// the test process has set up for itself. Its environment is the test
// process's, less the variables whose "NAME=value" entry starts with one of
// the dropped prefixes and those of the names of the extra entries, plus the
// extra entries ("NAME=value" each).
//
// A child still running when its handle goes is killed and reaped. One
// thread at a time uses a Child.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bw::testing::process {

using SteadyClock = std::chrono::steady_clock;

// How long a child gets for its start-up, and for its end. Both far above
// what a child takes; they only keep a broken one from hanging the test.
inline constexpr SteadyClock::duration kStartWait = std::chrono::seconds(30);
inline constexpr SteadyClock::duration kExitWait = std::chrono::seconds(20);

struct Exit {
  int status = -1;               // exit status; -1 when ended by a signal (or killed by Wait)
  std::string err;               // all of standard error
  SteadyClock::duration took{};  // from Wait's since to the end of standard error
};

class Child {
 public:
  // Starts program (an absolute path, no PATH search) with args after
  // argv[0]. The default drop keeps a supervisor's marker, which the agent
  // reads, from leaking in from whatever runs the tests: the test decides.
  // Throws std::runtime_error when the program cannot be started.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& extraEnv = {},
        const std::vector<std::string>& dropEnv = {"__BW_SUPERVISOR="});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The process id; -1 once waited for.
  pid_t Pid() const { return pid_; }

  // The next line of standard output, without its line break; none when
  // standard output ended first or no full line came within the wait.
  std::optional<std::string> ReadLine(SteadyClock::duration wait = kStartWait);

  // Sends sig to the child; a test failure when it can't be sent.
  void Signal(int sig);

  // Reads standard error to its end and collects the status. A child still
  // writing after the wait is killed (status -1, and a note at the end of
  // err). Called once; a second call is a test failure.
  Exit Wait(SteadyClock::time_point since = SteadyClock::now(), SteadyClock::duration wait = kExitWait);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// The last line of text, without line breaks at its end.
std::string LastLine(std::string_view text);

// Expects no sanitizer report on the child's standard error. The programs
// end through _exit, which skips the sanitizers' own exit status, so a report
// would otherwise go unnoticed.
void ExpectNoSanitizerReport(const Exit& e);

}  // namespace bw::testing::process
