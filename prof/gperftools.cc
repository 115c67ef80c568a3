#include "prof/gperftools.h"
#include "prof/allocator.h"
#include "prof/own_kinds.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace bw::prof {
namespace {

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The whole of an open file, from its start.
Result<std::string> readWhole(int fd) {
  std::string out;
  char buf[1 << 16];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errnoText("read CPU profile"));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

// gperftools writes "PROFILE: interrupts/evictions/bytes = ..." to standard
// error when a recording stops, which lands between the agent's log lines.
// Standard error goes to a pipe for the stop; whatever else was written to
// it meanwhile is passed on.
void stopQuietly() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ProfilerStop();
    return;
  }
  // Room for other threads' lines written while the stop runs.
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  const int saved = ::dup(STDERR_FILENO);
  if (saved < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    ProfilerStop();
  } else {
    ProfilerStop();
    ::dup2(saved, STDERR_FILENO);
  }
  if (saved >= 0) ::close(saved);
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  std::string rest;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, 9, "PROFILE: ") != 0) rest.append(text, at, end - at);
    at = end;
  }
  for (std::size_t done = 0; done < rest.size();) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data() + done, rest.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// The CPU profiler writes to a file it opens by name. That file is a memory
// file with no name in any directory, handed over as /proc/self/fd/N: the
// process leaves nothing behind however it ends (an orderly exit does not
// wait for this task, and a kill runs no clean-up at all). One file serves
// every interval of the recorder; the profiler truncates it at each start.
class cpuRecorder final : public Recorder {
 public:
  ~cpuRecorder() override {
    if (running_) stopQuietly();
    if (fd_ >= 0) ::close(fd_);
  }

  Status Start() override {
    if (running_) stopQuietly();
    running_ = false;
    if (fd_ < 0) {
      fd_ = ::memfd_create("bw-cpu-profile", MFD_CLOEXEC);
      if (fd_ < 0) return Fail(errnoText("create CPU profile file"));
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    if (ProfilerStart(path.c_str()) == 0) {
      return Fail("the CPU profiler is already running or cannot write its file");
    }
    running_ = true;
    return Ok();
  }

  Result<std::string> Finish() override {
    if (!running_) return Fail("no CPU recording running");
    stopQuietly();
    running_ = false;
    Result<std::string> data = readWhole(fd_);
    // The memory goes back until the next interval; should that fail, the
    // next start truncates the file all the same.
    [[maybe_unused]] const int truncated = ::ftruncate(fd_, 0);
    return data;
  }

 private:
  int fd_ = -1;
  bool running_ = false;
};

class gperftoolsProfiler final : public Profiler {
 public:
  std::unique_ptr<Recorder> Open(std::string_view kind) override {
    if (auto own = OpenOwnKind(kind)) return own;
    if (kind == "cpu") return std::make_unique<cpuRecorder>();
    if (kind == "heap") return NewHeapRecorder();
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<Profiler> NewPlatformProfiler() { return std::make_unique<gperftoolsProfiler>(); }

}  // namespace bw::prof
