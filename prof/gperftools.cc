#include "prof/gperftools.h"
#include "prof/allocator.h"
#include "prof/own_kinds.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bw::prof {
namespace {

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errnoText("open CPU profile"));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e(errnoText("read CPU profile"));
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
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

// The CPU profiler writes to a file: each interval gets a private temporary
// file, read back and removed when the interval ends.
class cpuRecorder final : public Recorder {
 public:
  ~cpuRecorder() override { stop(); }

  Status Start() override {
    stop();
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/bw-cpu-profile-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return Fail(errnoText("create CPU profile file"));
    ::close(fd);
    path_ = tmpl;
    if (ProfilerStart(path_.c_str()) == 0) {
      ::unlink(path_.c_str());
      path_.clear();
      return Fail("the CPU profiler is already running or cannot write its file");
    }
    running_ = true;
    return Ok();
  }

  Result<std::string> Finish() override {
    if (!running_) return Fail("no CPU recording running");
    stopQuietly();
    running_ = false;
    Result<std::string> data = readWhole(path_);
    ::unlink(path_.c_str());
    path_.clear();
    return data;
  }

 private:
  void stop() {
    if (running_) stopQuietly();
    running_ = false;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

  std::string path_;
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
