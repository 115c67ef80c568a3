#include "prof/gperftools.h"
#include "prof/allocator.h"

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
    ProfilerStop();
    running_ = false;
    Result<std::string> data = readWhole(path_);
    ::unlink(path_.c_str());
    path_.clear();
    return data;
  }

 private:
  void stop() {
    if (running_) ProfilerStop();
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
    if (kind == "cpu") return std::make_unique<cpuRecorder>();
    if (kind == "heap") return NewHeapRecorder();
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<Profiler> NewPlatformProfiler() { return std::make_unique<gperftoolsProfiler>(); }

}  // namespace bw::prof
