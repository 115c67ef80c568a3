#include "sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "log/log.h"
#include "text/quote.h"

namespace bw::sys::locking {
namespace {

// The open lock file. Never closed: closing it would drop the lock.
std::atomic<int> lockFile{-1};

std::string errnoText(int err) { return std::strerror(err); }

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: every missing directory on the way gets kDirMode (less the umask).
Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail("mkdir " + dir + ": " + errnoText(ENOTDIR));
  }
  std::string::size_type end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;  // ignore trailing slashes
  const std::string::size_type slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = mkdirAll(dir.substr(0, slash)); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    const int err = errno;
    // Someone else made it meanwhile: as good as made.
    if (err == EEXIST && isDir(dir)) return Ok();
    return Fail("mkdir " + dir + ": " + errnoText(err));
  }
  return Ok();
}

bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

Status LockProcess(const std::string& dir, const std::string& name) {
  if (auto st = mkdirAll(dir); !st) {
    log::Fatalf("error creating locking directory (%s): %s", dir, st.error().Text());
  }
  if (!plainName(name)) return Fail("invalid lock file name " + text::Quote(name));

  const std::string path = dir + "/" + name;
  // O_NOFOLLOW: a link planted at the path cannot point the lock (or the
  // creation of the file) elsewhere. O_NONBLOCK: a FIFO planted there cannot
  // hang the start; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kFileMode);
  if (fd < 0) return Fail("open " + path + ": " + errnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open " + path + ": not a regular file");
  }
  lockFile.store(fd);
  return LockFile_NoBlock(fd);
}

Status LockFile_NoBlock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(kCannotLockFile);
  return Ok();
}

}  // namespace bw::sys::locking
