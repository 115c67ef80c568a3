#pragma once
// The single-instance lock: one lock file per agent and host identifier,
// locked without waiting and held for the life of the process.
//
//   if (!options::IsSupervisorChild()) {
//     if (auto st = sys::locking::LockProcess(lockDir, name); !st) {
//       // write kAnotherInstance and a line end to standard error,
//       // exit with kAnotherInstanceStatus
//     }
//   }
//
// Only the lock excludes a second instance, not the file: the file is never
// deleted, and one left behind by an ended process does not block a start.
// The lock is flock(2)'s, so it belongs to the open file, which is never
// closed: it goes when the process ends, however it ends.

#include <string>

#include "errors/errors.h"

namespace bw::sys::locking {

// The lock is held by another open file (another process, or an earlier
// lock on the same file in this one).
inline constexpr errors::Sentinel kCannotLockFile{"Cannot lock file"};

// What the agent writes on standard error, and its exit status, when the
// lock cannot be taken.
inline constexpr char kAnotherInstance[] = "another instance appears to be running";
inline constexpr int kAnotherInstanceStatus = 5;

// Permissions of a lock directory the call creates, and of a new lock file.
inline constexpr unsigned kDirMode = 0755;
inline constexpr unsigned kFileMode = 0400;

// Creates dir with any missing parents (mode 0755), opens or creates the
// file dir/name (read-only, mode 0400 when new; a symbolic link is not
// followed, and anything but a regular file is refused), keeps it open for
// the life of the process and locks it without waiting. name must be a plain
// file name (not empty, ".", ".." or containing '/').
//
// Failing to create the directory is fatal: "error creating locking
// directory (<dir>): <error>" is written through log::Fatalf and the process
// ends with status 1. Every other failure is returned: the open error, or
// kCannotLockFile when another holds the lock.
//
// Any thread; meant to be called once, at start-up.
Status LockProcess(const std::string& dir, const std::string& name);

// Locks the whole of the open file fd, exclusively and without waiting.
// kCannotLockFile when that is refused.
Status LockFile_NoBlock(int fd);

}  // namespace bw::sys::locking
