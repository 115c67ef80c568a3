/*
 * Writes this agent's fault events as JSON files in a shared directory and reads other agents'
 * files back as events. The writer task (RecordFaults) takes events from a queue and names each
 * file only once it is whole: an unnamed file is linked into place, or, where that is unsupported,
 * a temporary name is renamed. The reader task (DetectFaults) lists the directory at each tick,
 * keeps each file's first sighting in FaultsSeen, forwards new notices without waiting and deletes
 * files kDeleteAfter later. Start runs both tasks, and whichever ends first closes the other's
 * tick source.
 */
#include "afd/tracker/tracker.h"
#include "afd/tracker/tracker_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "api-client/records_json.h"
#include "chan/select.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "text/quote.h"

namespace bw::afd::tracker {

namespace {

// "<op> <path>: <reason>", the form every file error here takes.
errors::Error pathError(std::string_view op, const std::string& path, int err) {
  return errors::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

std::string joinPath(const std::string& dir, std::string_view name) {
  // An empty dir leaves the name relative to the working directory; "d/" and "d" both join with
  // "x" to give "d/x".
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  // write may take only part of data, so the rest is written again until nothing is left.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(pathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return errors::Ok();
}

struct Entry {
  std::string name;
  clock::TimePoint modified;
};

// The entries of dir whose names end with ".fault" and do not contain
// agent, sorted by name. An entry that vanishes while listed is left out.
Result<std::vector<Entry>> listFaultFiles(const std::string& dir, const std::string& agent) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errors::Fail(pathError("open", dir, errno));
  std::vector<Entry> out;
  for (;;) {
    // readdir returns null both at the end and on error; errno, cleared before each call, tells
    // the two apart.
    errno = 0;
    const dirent* de = ::readdir(d);
    if (de == nullptr) {
      const int err = errno;
      if (err != 0) {
        ::closedir(d);
        return errors::Fail(pathError("readdirent", dir, err));
      }
      break;
    }
    const std::string_view name = de->d_name;
    if (!endsWith(name, kFaultSuffix)) continue;
    // An empty agent filters nothing; otherwise every name containing it, this agent's own files
    // included, is skipped.
    if (!agent.empty() && name.find(agent) != std::string_view::npos) continue;
    struct stat st {};
    // Stat without following a link, so a planted link reports its own time; an entry gone since
    // readdir is skipped.
    if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto modified = clock::TimePoint(std::chrono::duration_cast<clock::TimePoint::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    out.push_back({std::string(name), modified});
  }
  ::closedir(d);
  // readdir gives no set order; sorting by name makes each pass handle the files in a fixed order.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

written writeUnnamed(const std::string& dir, const std::string& path, std::string_view content) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kFaultFileMode);
  if (fd < 0) {
    // EISDIR and EINVAL from kernels and filesystems that predate O_TMPFILE.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return written::kNoUnnamedFiles;
    log::Warnln(pathError("open", path, errno));  // the file that could not be made
    return written::kFailed;
  }
  if (auto st = writeAll(fd, content, path); !st) {
    log::Warnln(st.error());
    ::close(fd);
    return written::kFailed;
  }
  // Linking through the descriptor's /proc name needs no privilege, where
  // linking the descriptor itself (AT_EMPTY_PATH) does. A name that exists,
  // a planted link included, fails the link: nothing is replaced or followed.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const bool linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  // errno is saved before close, which may change it, so the logged reason is the link's.
  const int err = errno;
  ::close(fd);
  if (!linked) {
    log::Warnln(pathError("link", path, err));
    return written::kFailed;
  }
  return written::kDone;
}

written writeNamed(const std::string& path, std::string_view content) {
  // The temporary name sits beside path, so the rename stays within one directory and replaces
  // path in one step.
  const std::string tmp = path + kTempSuffix;
  // Exclusive and never through a link: the directory is shared with other
  // processes, which must not be able to point our write elsewhere.
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFaultFileMode);
  if (fd < 0) {
    log::Warnln(pathError("open", tmp, errno));
    return written::kFailed;
  }
  auto st = writeAll(fd, content, tmp);
  if (!st) log::Warnln(st.error());
  const bool closed = ::close(fd) == 0;
  if (!closed) log::Warnln(pathError("close", tmp, errno));
  if (st && closed) {
    if (::rename(tmp.c_str(), path.c_str()) == 0) return written::kDone;
    log::Warnln(errors::Error("rename " + tmp + " " + path + ": " + std::strerror(errno)));
  }
  // Reached on every failure after the temporary file was made, a failed rename included, so no
  // .tmp name lingers.
  if (::unlink(tmp.c_str()) != 0) log::Warnln(pathError("remove", tmp, errno));
  return written::kFailed;
}

std::string EventFields(const api_client::Event& e) {
  return log::Sprintf(
      "api_client::Event{Start:%d, UUID:%q, Host:%d, Type:%q, Category:%q, Group:%q, Metric:%q, Duration:%v, "
      "Level:%q, Score:%v, Digest:%d, Message:%q, Meta:%q, Action:%q, Alert:%d, Internal:%v, Resolved:%v}",
      e.Start, e.UUID, e.Host, e.Type, e.Category, e.Group, e.Metric, e.Duration, e.Level, e.Score, e.Digest,
      e.Message, e.Meta, e.Action, e.Alert, e.Internal, e.Resolved);
}

Result<std::string> ReadFaultFile(const std::string& path) {
  // O_NONBLOCK: a FIFO planted under a fault name must not hang the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errors::Fail(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return errors::Fail(pathError("stat", path, err));
  }
  // A directory or FIFO opens without error here, so this type check on the open descriptor is
  // what rejects them.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return errors::Fail("read " + path + ": not a regular file");
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return errors::Fail(pathError("read", path, err));
    }
    if (n == 0) break;
    // Checked before appending, so out never holds more than kMaxFaultFileBytes: a file of exactly
    // that size is accepted, one byte more fails.
    if (out.size() + static_cast<size_t>(n) > kMaxFaultFileBytes) {
      ::close(fd);
      return errors::Fail("read " + path + ": larger than " + std::to_string(kMaxFaultFileBytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string Tracker::FaultFilePath(std::string_view uuid) const {
  std::string name = FaultFileName;
  // Only the first "%s" is replaced: with pattern "a-%s.fault" and uuid u the name is "a-u.fault".
  if (auto at = name.find("%s"); at != std::string::npos) name.replace(at, 2, uuid);
  return joinPath(NotifyDir, name);
}

void Tracker::WriteFault(const api_client::Event& e, clock::TimePoint lastTick) const {
  // With Interlude 2 min and Start 1000, a last tick at 1121 drops the event and one at 1120
  // writes it. Before the first tick lastTick is the epoch, so nothing counts as too old.
  if (core::ts::Ts(e.Start).Time() + Interlude < lastTick) {
    log::Debugf(kTooOld, EventFields(e));
    return;
  }
  const std::string path = FaultFilePath(e.UUID);
  const std::string content = api_client::ToJSON(e) + "\n";
  // An empty NotifyDir means the working directory, matching the relative path built for it. Only
  // kNoUnnamedFiles falls back; kFailed was already logged.
  if (writeUnnamed(NotifyDir.empty() ? "." : NotifyDir, path, content) == written::kNoUnnamedFiles) {
    writeNamed(path, content);
  }
}

void Tracker::ReadFaultFiles(clock::TimePoint now, EventQueue& out, checkin::State& health) {
  auto entries = listFaultFiles(NotifyDir, AgentName);
  if (!entries) {
    health.Error("");
    log::Warnln(entries.error());
    return;
  }
  health.Ok();
  std::set<std::string> listed;
  for (const Entry& entry : *entries) {
    listed.insert(entry.name);
    const std::string path = joinPath(NotifyDir, entry.name);
    // A file already seen is never read again; it is deleted once strictly more than kDeleteAfter
    // has passed since first sight.
    if (auto seen = FaultsSeen.find(entry.name); seen != FaultsSeen.end()) {
      if (now - seen->second > kDeleteAfter) {
        // The entry is forgotten even when unlink fails, so a file still there is treated as new
        // at the next pass.
        if (::unlink(path.c_str()) != 0) log::Debugln(pathError("remove", path, errno));
        FaultsSeen.erase(seen);
      }
      continue;
    }
    // Marked before the age, read and decode checks, so a skipped file is still deleted later
    // instead of being retried each pass.
    FaultsSeen[entry.name] = now;
    if (entry.modified < now - Interlude) continue;  // deleted after kDeleteAfter like any seen file
    auto content = ReadFaultFile(path);
    if (!content) {
      log::Warnln(content.error());
      continue;
    }
    api_client::Event e;
    if (auto decoded = api_client::FromJSON(*content, &e); !decoded) {
      log::Warnf(kUnmarshallFailed, entry.name, decoded.error());
      continue;
    }
    // The acknowledgement is logged only for a queued event; on refusal, erasing the mark makes
    // the next pass read and send the file again.
    if (out.TrySend(std::move(e))) {
      log::Println(kAcknowledged, entry.name);
    } else {
      log::Debugln(kQueueFull);
      FaultsSeen.erase(entry.name);  // offered again at the next pass
    }
  }
  // A file another agent deleted first never comes back (its name holds a
  // fresh UUID): forget it, or the table would grow for as long as we run.
  std::erase_if(FaultsSeen, [&](const auto& kv) { return !listed.contains(kv.first); });
}

void Tracker::RecordFaults(core::polytick::TickQueue& ticks, EventQueue& in, checkin::State& health) const {
  clock::TimePoint lastTick{};
  for (;;) {
    chan::Select({&ticks, &in});
    // Ready ticks are taken first, keeping lastTick and the health mark current even while events
    // keep arriving.
    if (ticks.Ready()) {
      auto t = ticks.TryReceive();
      if (!t) {
        if (ticks.Closed()) return;
        continue;
      }
      lastTick = *t;
      health.Ok();
      continue;
    }
    auto e = in.TryReceive();
    if (!e) {
      if (in.Closed()) return;
      continue;
    }
    WriteFault(*e, lastTick);
  }
}

void Tracker::DetectFaults(core::polytick::TickQueue& ticks, EventQueue& out, checkin::State& health) {
  while (auto t = ticks.Receive()) ReadFaultFiles(*t, out, health);
}

void Tracker::Start(const GoFunc& go, std::shared_ptr<core::polytick::Subscriber> writerSub,
                    std::shared_ptr<core::polytick::Subscriber> readerSub, EventQueue& in, EventQueue& out) {
  // Only the reader's subscription is kept: Stop closes it, DetectFaults returns, and that task
  // then closes the writer's tick source too.
  subs = readerSub;
  go(kWriterCheckin, [this, writerSub, readerSub, &in] {
    auto health = checkin::Start(kWriterCheckin);
    checkin::WithExit(*health, [&] {
      RecordFaults(writerSub->C(), in, *health);
      readerSub->Nuke();
      writerSub->Unsubscribe();
    });
  });
  go(kReaderCheckin, [this, writerSub, readerSub, &out] {
    auto health = checkin::Start(kReaderCheckin);
    checkin::WithExit(*health, [&] {
      DetectFaults(readerSub->C(), out, *health);
      writerSub->Nuke();
      readerSub->Unsubscribe();
    });
  });
}

void Tracker::Stop() {
  if (subs) subs->Nuke();
}

}  // namespace bw::afd::tracker
