/*
 * Builds the Go peer from BW_GOPEER_SRC into BW_GOPEER_OUT with the system Go toolchain, or reuses
 * the existing program when it is not older than the source. Every failure returns a Peer with an
 * empty path and a reason the tests use to skip. The build writes to a per-process name and
 * renames it into place, so a failed build leaves any earlier program alone.
 */
#include "testing/gopeer/gopeer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bw::testing::gopeer {

namespace {

// Tries three fixed install paths in order and returns the first executable one; an empty result
// makes Build report that there is no toolchain.
std::string findGo() {
  for (const char* p : {"/usr/bin/go", "/usr/lib/go/bin/go", "/usr/local/go/bin/go"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// True when a was modified at or after b, comparing seconds and then nanoseconds, so equal times
// count as current; false when either file cannot be stat'ed, so a missing program always forces a
// build.
bool newer(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_mtim.tv_sec > sb.st_mtim.tv_sec ||
         (sa.st_mtim.tv_sec == sb.st_mtim.tv_sec && sa.st_mtim.tv_nsec >= sb.st_mtim.tv_nsec);
}

}  // namespace

Peer Build() {
  const std::string src = BW_GOPEER_SRC;
  const std::string dir = BW_GOPEER_OUT;
  const std::string out = dir + "/peer";
  if (newer(out, src)) return Peer{out, ""};
  std::string go = findGo();
  if (go.empty()) return Peer{"", "no Go toolchain (install golang-go; scripts/setup.sh does)"};
  // A private name, then a rename: test processes running side by side may
  // all build, and none sees a half-written program.
  const std::string tmp = out + "." + std::to_string(::getpid());
  // HOME and GOCACHE point into the output directory, and module mode, cgo and toolchain downloads
  // are off, so the build needs only the local toolchain; its output and errors go to tmp.log.
  const std::string cmd = "cd '" + dir + "' && env HOME='" + dir + "' GOCACHE='" + dir +
                          "/gocache' GO111MODULE=off GOFLAGS= CGO_ENABLED=0 GOTOOLCHAIN=local '" + go +
                          "' build -o '" + tmp + "' '" + src + "' > '" + tmp + ".log' 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::string log;
    if (FILE* f = std::fopen((tmp + ".log").c_str(), "r")) {
      char buf[512];
      // Only the first 512 bytes of the log reach the skip reason.
      std::size_t n = std::fread(buf, 1, sizeof buf, f);
      log.assign(buf, n);
      std::fclose(f);
    }
    std::remove((tmp + ".log").c_str());
    return Peer{"", "building the Go peer failed: " + log};
  }
  std::remove((tmp + ".log").c_str());
  // rename replaces any program already at out in one step, so a concurrent reader sees either the
  // old file or the new one.
  if (std::rename(tmp.c_str(), out.c_str()) != 0) return Peer{"", "cannot place the Go peer at " + out};
  return Peer{out, ""};
}

}  // namespace bw::testing::gopeer
