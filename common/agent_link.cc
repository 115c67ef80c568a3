/*
 * Keeps a Unix-socket link to another agent and runs handler functions on each connection.
 * ConnectAgents builds a shared LinkState and starts a task, through the launcher or its own
 * robustly-wrapped task, that runs runLink; runLink resolves the path, opens the listening socket
 * in passive mode, starts an exit watcher and runs activeLoop, which dials, or passiveLoop, which
 * accepts. Each connection gets one task per remaining handler, and a handler's return code
 * decides whether its slot is dropped, the connection restarted or the whole link stopped. The
 * stop and restart signals, connections and handler slots are shared under LinkState::mu, and the
 * WaitGroup makes each loop and the watcher wait for all handler tasks before going on. Close
 * fires the exit request and waits for exit completed.
 */
#include "common/agent_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "chan/select.h"
#include "checkin/checkin.h"
#include "core/telemetry/telemetry.h"
#include "log/log.h"
#include "recordstream/io.h"
#include "recordstream/writer.h"
#include "robustly/robustly.h"

namespace bw::common {

namespace {

// Pause after a failed dial or accept, measured on the link's clock and cut short by stop.
constexpr auto kRetryPause = std::chrono::milliseconds(250);
// At one retry every 250 ms, warning on every 240th failure gives about one warning per minute of
// continuous failure.
constexpr uint32_t kWarnEvery = 240;

// Reads errno when called, so callers build their Error before close or unlink can change it.
std::string sysError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Counts running handler tasks (and a pending accept); Wait blocks until
// none is left.
class WaitGroup {
 public:
  void Add(int n) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// A signal that many may ask to fire and that fires once; the name tells the
// link's signals apart in a debugger.
struct MulticloseSignal {
  explicit MulticloseSignal(const char* n) : Name(n) {}
  // Every caller is counted, but only the first sees 0 and fires Ch, so handlers, loops and the
  // watcher may all close the same signal.
  void close() {
    if (exiting.fetch_add(1) == 0) Ch.Fire();
  }
  bool isClosed() const { return exiting.load() != 0; }
  chan::Signal Ch;
  std::atomic<uint32_t> exiting{0};
  const char* Name;
};

// One per ConnectAgents call, shared by the link task, its exit watcher and every handler task; it
// outlives restarts of runLink.
struct LinkState {
  std::string path;
  std::string checkinName;
  bool active = false;
  std::shared_ptr<chan::Signal> exitRequest;
  std::shared_ptr<chan::Signal> exitCompleted;

  std::mutex mu;
  // All guarded by mu.
  std::shared_ptr<MulticloseSignal> stop;
  std::shared_ptr<MulticloseSignal> restart;
  std::shared_ptr<AgentConn> cur;
  // The passive loop's previous connection, kept open while accept waits so the old peer's
  // handlers keep running until a new peer arrives or accept fails.
  std::shared_ptr<AgentConn> prev;
  int listenFd = -1;
  // An emptied slot marks a handler that returned done; slots are erased only between connections,
  // after all tasks are joined, so a running task's slot index stays valid.
  std::vector<std::optional<CommFunc>> handlers;

  WaitGroup wg;
  // Drives the kWarnEvery throttle.
  std::atomic<uint32_t> failures{0};  // never reset
  const clock::Clock* clock = &clock::Real();
  // When a refused peer was last warned about; passive loop only.
  std::optional<clock::TimePoint> lastRefusalWarning;

  void checkin(std::string_view status) {
    // With no check-in name, nothing is reported.
    if (!checkinName.empty()) checkin::Update(checkinName, status, "");
  }
};

// Under the state's lock.
void closeConnOnce(std::shared_ptr<AgentConn>& conn) {
  // Shutdown ends I/O for every holder of this connection; reset drops only this reference, and
  // the descriptor is closed by the AgentConn destructor once the last reference goes.
  if (conn) {
    conn->Shutdown();
    conn.reset();
  }
}

bool anyHandler(const LinkState& s) {
  for (const auto& h : s.handlers) {
    if (h) return true;
  }
  return false;
}

// Called after all handler tasks are joined; once no handler is left, the link stops.
void dropEmptySlots(LinkState& s) {
  std::lock_guard lock(s.mu);
  std::erase_if(s.handlers, [](const std::optional<CommFunc>& h) { return !h.has_value(); });
  if (s.handlers.empty()) s.stop->close();
}

// Starts one task per listed handler on the current connection. Under the lock.
void startHandlers(LinkState& s, std::vector<chan::Task>& tasks) {
  // Each task captures the connection and signals of its own connection, so it keeps using them
  // after the loop replaces s.cur or s.restart.
  auto conn = s.cur;
  auto restart = s.restart;
  auto stop = s.stop;
  for (std::size_t slot = 0; slot < s.handlers.size(); ++slot) {
    if (!s.handlers[slot]) continue;
    CommFunc fn = *s.handlers[slot];
    // Counted before the task starts, so a Wait in the loop or watcher cannot return before the
    // task exists.
    s.wg.Add(1);
    tasks.push_back(chan::Go("agentLinkHandler", [&s, slot, fn, conn, restart, stop] {
      // Declared before the lock below, so Done runs after mu is released, on every way out of the
      // task.
      struct Leave {
        WaitGroup& wg;
        ~Leave() { wg.Done(); }
      } leave{s.wg};
      CommFuncExitcode code = fn(*conn, restart->Ch);
      std::lock_guard lock(s.mu);
      if (code == kCommHandlerDone) {
        s.handlers[slot].reset();
        // In passive mode the loop sits in accept, so with no handler left the stop is closed now
        // to make the watcher shut the listening socket; in active mode dropEmptySlots closes it
        // once all tasks have ended.
        if (!s.active && !anyHandler(s)) stop->close();
        return;
      }
      // 0 and 2 up: this connection is done; 2 up also stops the link.
      conn->Shutdown();
      if (s.cur == conn) s.cur.reset();
      if (s.prev == conn) s.prev.reset();
      restart->close();
      if (code >= kCommStop) stop->close();
    }));
  }
}

void joinAll(std::vector<chan::Task>& tasks) {
  for (chan::Task& t : tasks) t.Join();
  tasks.clear();
}

void countFailure(LinkState& s, const char* what, const Error& e) {
  s.checkin(checkin::kError);
  // Every failure reports an error check-in; n counts from 1, so warnings go out on failures 240,
  // 480 and so on.
  uint32_t n = s.failures.fetch_add(1) + 1;
  if (n % kWarnEvery == 0) log::Warnln(what, e.Text());
}

// Someone of another user reached the socket: the agent's own user, root or
// the socket's mode was not what it should be. Worth a word, but not one per
// attempt.
void warnRefused(LinkState& s, const Error& e) {
  // The first refusal is always logged, later ones only after kPeerRefusedWarnEvery has passed;
  // the field is unguarded, as only the passive loop touches it.
  const clock::TimePoint now = s.clock->Now();
  if (s.lastRefusalWarning && now - *s.lastRefusalWarning < kPeerRefusedWarnEvery) return;
  s.lastRefusalWarning = now;
  log::Warnln(kPeerRefusedPrefix, e.Text());
}

void activeLoop(LinkState& s, std::vector<chan::Task>& tasks) {
  for (;;) {
    // Each turn waits for and joins the tasks of the previous connection, drops finished slots,
    // then closes that connection and dials anew; on the first turn there is nothing to wait for.
    s.wg.Wait();
    joinAll(tasks);
    dropEmptySlots(s);
    Result<int> fd = Fail("not connected");
    {
      std::lock_guard lock(s.mu);
      closeConnOnce(s.cur);
      s.restart->close();
      // Dialing under mu pairs with the watcher's locked teardown: either stop is seen closed here
      // and nothing is dialed, or the new connection is in s.cur before the watcher shuts it.
      if (!s.stop->isClosed()) {
        fd = dial(s.path);
        if (fd) s.cur = std::make_shared<AgentConn>(*fd);
      }
    }
    if (s.stop->isClosed()) return;
    if (!fd) {
      countFailure(s, "error dialing connection:", fd.error());
      s.clock->SleepFor(kRetryPause, &s.stop->Ch);
      continue;
    }
    s.checkin(checkin::kOK);
    std::lock_guard lock(s.mu);
    // Rechecked because the lock was released for the check-in, during which the watcher may have
    // reset cur.
    if (s.cur && !s.stop->isClosed()) {
      // A fresh restart per connection; the previous one was closed above.
      s.restart = std::make_shared<MulticloseSignal>("restartActive2");
      startHandlers(s, tasks);
    }
  }
}

// Waits for the next peer and checks who it is; refused tells a peer turned
// away for its user from a failed accept.
Result<int> acceptPeer(int listenFd, bool* refused) {
  int fd;
  for (;;) {
    fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) break;
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return Fail(sysError("accept"));
  }
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    Error e(sysError("peer credentials"));
    ::close(fd);
    return Fail(e);
  }
  if (!peerAllowed(cred.uid)) {
    ::close(fd);
    *refused = true;
    return Fail("peer of user id " + std::to_string(cred.uid) + " refused: only root or user id " +
                std::to_string(::geteuid()) + " may connect");
  }
  return fd;
}

void passiveLoop(LinkState& s, std::vector<chan::Task>& tasks) {
  while (!s.stop->isClosed()) {
    int listenFd;
    {
      std::lock_guard lock(s.mu);
      s.prev = std::move(s.cur);
      s.cur.reset();
      // The pending accept is counted so that the watcher's Wait, and with it exit completed,
      // waits until this accept has returned.
      s.wg.Add(1);
      // Copied so accept runs without mu, which the watcher needs to shut the listening socket and
      // wake accept.
      listenFd = s.listenFd;
    }
    bool refused = false;
    Result<int> fd = acceptPeer(listenFd, &refused);
    {
      std::lock_guard lock(s.mu);
      s.wg.Done();
      if (fd) {
        auto conn = std::make_shared<AgentConn>(*fd);
        // If stop closed during the accept, the watcher may already have torn down, so the new
        // connection is shut at once instead of becoming cur.
        if (s.stop->isClosed()) {
          conn->Shutdown();
        } else {
          s.cur = std::move(conn);
        }
      }
      // A new peer replaces the old one; a failed accept ends it too.
      closeConnOnce(s.prev);
    }
    // Waits for the replaced connection's tasks before new ones start.
    s.wg.Wait();
    joinAll(tasks);
    dropEmptySlots(s);
    if (s.stop->isClosed()) return;
    if (!fd) {
      // A refusal is warned about on its own throttle and also counted as a failure.
      if (refused) warnRefused(s, fd.error());
      countFailure(s, "error accepting connection:", fd.error());
      s.clock->SleepFor(kRetryPause, &s.stop->Ch);
      continue;
    }
    s.checkin(checkin::kOK);
    std::lock_guard lock(s.mu);
    if (s.cur && !s.stop->isClosed()) {
      s.restart = std::make_shared<MulticloseSignal>("restartPassive2");
      startHandlers(s, tasks);
    }
  }
}

// Makes the run directory and the listening socket, or ends the agent.
int preparePassive(const std::string& path) {
  std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  // The socket needs a real parent directory: "agent.sock" has an empty parent and "/agent.sock"
  // has "/", both fatal; "/run/x/agent.sock" gives "/run/x".
  if (dir.empty() || dir == "." || dir.back() == '/') log::Fatalln("invalid socket path", path);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) log::Fatalln("error creating run dir:", ec.message());
  }
  // Only the agent's own user and group reach the socket's directory.
  struct stat st {};
  // The mode is changed only on a directory the agent's user owns; a failure is ignored.
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid()) ::chmod(dir.c_str(), 0750);
  auto fd = listen(path);
  if (!fd) log::Fatalln(fd.error().Text());
  return *fd;
}

// One run of the link task: the loop and its exit watcher. A failure escaping
// the loop tears the run down without firing exit completed, so that the
// restart wrapper can run the link again for the same exit signals.
void runLink(const std::shared_ptr<LinkState>& sp) {
  LinkState& s = *sp;
  s.checkin(checkin::kStarted);
  auto stop = std::make_shared<MulticloseSignal>(s.active ? "intActive" : "intPassive");
  std::atomic<bool> failed{false};
  std::vector<chan::Task> tasks;
  chan::Task watcher;
  struct End {
    LinkState& s;
    std::shared_ptr<MulticloseSignal>& stop;
    std::atomic<bool>& failed;
    chan::Task& watcher;
    std::vector<chan::Task>& tasks;
    bool normal = false;
    // Order: close stop to wake the watcher, join it (it shuts the sockets and waits for
    // handlers), wait and join the handler tasks, then close the listening socket and check in as
    // exited.
    ~End() {
      if (!normal) failed.store(true);
      stop->close();
      watcher.Join();
      s.wg.Wait();
      joinAll(tasks);
      std::lock_guard lock(s.mu);
      if (s.listenFd >= 0) {
        ::close(s.listenFd);
        s.listenFd = -1;
      }
      s.checkin(checkin::kExited);
    }
  } end{s, stop, failed, watcher, tasks};

  std::string path;
  if (s.active) {
    auto r = resolve(s.path);
    if (!r) log::Fatalln("error resolving address:", s.path, r.error().Text());
    path = *r;
  } else {
    auto r = resolve(s.path);
    if (!r) log::Fatalln(r.error().Text());
    path = *r;
  }
  // The active side has no listening socket.
  int listenFd = s.active ? -1 : preparePassive(path);
  {
    std::lock_guard lock(s.mu);
    s.path = path;
    s.stop = stop;
    s.listenFd = listenFd;
    // Set before the watcher starts, so the watcher always finds a restart to close.
    s.restart = std::make_shared<MulticloseSignal>(s.active ? "restartActive" : "restartPassive");
  }
  watcher = chan::Go("agentLinkExit", [sp, stop, &failed] {
    LinkState& s = *sp;
    // Index 0 is the exit request, which closes stop; a stop closed by the loop, a handler or End
    // also ends the wait.
    if (chan::Select({s.exitRequest.get(), &stop->Ch}) == 0) stop->close();
    {
      std::lock_guard lock(s.mu);
      // Shutting the listening socket makes a blocked accept4 fail, ending the passive loop's
      // accept.
      if (s.listenFd >= 0) ::shutdown(s.listenFd, SHUT_RDWR);
      closeConnOnce(s.cur);
      closeConnOnce(s.prev);
      s.restart->close();
    }
    s.wg.Wait();
    // failed is set by End before it closes stop, so a run torn down by a failure never fires exit
    // completed.
    if (!failed.load()) s.exitCompleted->Fire();
  });
  if (s.active) {
    activeLoop(s, tasks);
  } else {
    passiveLoop(s, tasks);
  }
  // Reached only when the loop has returned by itself.
  end.normal = true;
}

}  // namespace

AgentConn::~AgentConn() { ::close(fd_); }

void AgentConn::Shutdown() {
  // Only the first call shuts the socket; closing the descriptor is left to the destructor.
  if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

AgentLink& AgentLink::operator=(AgentLink&& other) noexcept {
  if (this != &other) {
    // The link already held is closed first, waiting for its exit.
    Close();
    exitRequest_ = std::move(other.exitRequest_);
    exitCompleted_ = std::move(other.exitCompleted_);
    own_ = std::move(other.own_);
  }
  return *this;
}

void AgentLink::Close() {
  // A moved-from link has null signals and skips both steps.
  if (exitRequest_) exitRequest_->Fire();
  if (exitCompleted_) exitCompleted_->Wait();
  own_.Join();
}

AgentLink ConnectAgents(std::string socketPath, std::string checkinName, bool active, TaskLauncher launcher,
                        std::vector<CommFunc> handlers, const clock::Clock& clock) {
  AgentLink link;
  link.exitRequest_ = std::make_shared<chan::Signal>();
  link.exitCompleted_ = std::make_shared<chan::Signal>();
  // With no handlers the link is complete at once, so Close returns without waiting.
  if (handlers.empty()) {
    link.exitCompleted_->Fire();
    return link;
  }
  auto s = std::make_shared<LinkState>();
  s->path = std::move(socketPath);
  s->checkinName = std::move(checkinName);
  s->active = active;
  s->clock = &clock;
  s->exitRequest = link.exitRequest_;
  s->exitCompleted = link.exitCompleted_;
  for (CommFunc& h : handlers) s->handlers.emplace_back(std::move(h));
  std::string name = s->checkinName.empty() ? "connectAgents" : s->checkinName;
  auto body = [s] {
    // A run that ends on its own (not by a failure) means the link is down
    // for good: the restart wrapper must not start it again.
    if (s->exitCompleted->Fired()) return;
    runLink(s);
  };
  if (launcher) {
    launcher(std::move(name), body);
  } else {
    link.own_ = chan::Go(name, [body] {
      // robustly::Run's result is ignored; the link's outcome is carried by the exit signals.
      auto r = robustly::Run(body);
      (void)r;
    });
  }
  return link;
}

CommFunc GetMetricAgentDataSenderFunc(MetricAgentDataQueue& queue) {
  return [&queue](AgentConn& conn, const chan::Signal& restart) -> CommFuncExitcode {
    recordstream::FdSink sink(conn.Fd());
    recordstream::Writer writer(sink);
    for (;;) {
      // A closed restart ends the sender for a reconnect; otherwise the queue is ready and a
      // record is taken without blocking.
      if (chan::Select({&restart, &queue}) == 0) return kCommReconnect;
      std::optional<MetricAgentData> rec = queue.TryReceive();
      if (!rec) {
        if (queue.Closed()) return kCommStop;
        continue;  // another sender took it
      }
      // A record that fails to encode is dropped and the connection restarted.
      if (auto s = WriteMetricAgentData(writer, *rec); !s) {
        log::Warnln("error encoding attr:", s.error().Text());
        return kCommReconnect;
      }
    }
  };
}

Result<std::string> resolve(std::string_view socketPath) {
  // Trims ASCII whitespace and returns the trimmed path, not the scrubbed one; the scrubbing only
  // decides validity.
  std::size_t b = socketPath.find_first_not_of(" \t\r\n\v\f");
  std::size_t e = socketPath.find_last_not_of(" \t\r\n\v\f");
  std::string_view trimmed = b == std::string_view::npos ? std::string_view() : socketPath.substr(b, e - b + 1);
  std::string scrubbed = core::telemetry::ScrubMetricNameComponent(trimmed);
  if (scrubbed.empty() || scrubbed.find('?') != std::string::npos) return Fail("invalid socket name");
  // The path must leave room for the terminating NUL: with Linux's 108-byte sun_path, 107 bytes
  // pass and 108 fail.
  if (trimmed.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Fail("socket path too long (" + std::to_string(trimmed.size()) + " bytes): " + std::string(trimmed));
  }
  return std::string(trimmed);
}

namespace {
Result<sockaddr_un> address(std::string_view socketPath, std::string& path) {
  auto r = resolve(socketPath);
  if (!r) return Fail(r.error());
  path = *r;
  // Zero-initialised, so the copied path is NUL-terminated, resolve having kept it shorter than
  // sun_path.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}
}  // namespace

Result<int> listen(std::string_view socketPath) {
  std::string path;
  auto addr = address(socketPath, path);
  if (!addr) return Fail(addr.error());
  struct stat st {};
  // lstat does not follow a symlink; only an existing socket is removed, any other file makes
  // listen fail.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail("error creating socket: " + path + " exists and is not a socket");
    if (::unlink(path.c_str()) != 0) return Fail(sysError(("error removing old socket " + path).c_str()));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError("socket"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    Error e(sysError(("bind " + path).c_str()));
    ::close(fd);
    return Fail(e);
  }
  // Mode 0600 is set before listen, so no peer can connect through wider permissions; a failure
  // removes the socket file again.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    Error e(sysError(("listen " + path).c_str()));
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(e);
  }
  return fd;
}

Result<int> dial(std::string_view socketPath, std::chrono::milliseconds timeout) {
  std::string path;
  auto addr = address(socketPath, path);
  if (!addr) return Fail(addr.error());
  // Non-blocking, so a connect to a full backlog returns EINPROGRESS instead of blocking without
  // limit.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(sysError("socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno != EINPROGRESS) {
      Error e(sysError(("dial " + path).c_str()));
      ::close(fd);
      return Fail(e);
    }
    // A full backlog: wait for room, at most the time-out.
    // A signal (a stack snapshot for a profile) may cut the wait short:
    // wait again for what is left of the time-out.
    pollfd p{fd, POLLOUT, 0};
    const auto until = std::chrono::steady_clock::now() + timeout;
    int n = -1;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // A negative time left is clamped to 0, so poll then only checks the socket and returns.
      n = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
      if (n >= 0 || errno != EINTR) break;
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // A poll time-out, a poll error or a pending socket error are all reported as a time-out.
    if (n <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) {
      ::close(fd);
      return Fail("dial " + path + ": timed out");
    }
  }
  // Handlers get the socket back in blocking mode.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Only root or the agent's own effective user id may connect.
bool peerAllowed(uid_t peerUid) { return peerUid == 0 || peerUid == ::geteuid(); }

}  // namespace bw::common
