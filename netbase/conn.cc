/*
 * TCP over non-blocking sockets, with separate read and write deadlines, plus dialing. A TCPConn
 * owns one descriptor: Read and Write register through enter and leave, try the syscall, and on
 * EAGAIN poll until the socket is ready, the deadline passes, or Close wakes them. Close shuts the
 * socket down while a call is inside and leaves the final close to the last thread to leave.
 * DialTCP resolves the address, tries each result with connectOne under a share of the timeout,
 * and turns a stop signal into an eventfd that wakes the connect poll.
 */
#include "netbase/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "netbase/url.h"

namespace bw::netbase {
namespace {

using Clock = std::chrono::steady_clock;

// strerror text with its first letter lowercased, so it reads well after "op: " in an error chain.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::int64_t toNanos(Deadline t) {
  // kNoDeadline maps to 0, which every deadline here uses to mean none.
  return t == kNoDeadline ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Milliseconds for poll() until the deadline (rounded up so a wait never ends
// before it); -1 without a deadline.
int pollMillis(std::int64_t deadline_ns) {
  if (deadline_ns == 0) return -1;
  auto left = deadline_ns - toNanos(Clock::now());
  if (left <= 0) return 0;
  // Rounds up: 1 ns left gives 1 ms, so poll never wakes before the deadline.
  auto ms = (left + 999'999) / 1'000'000;
  // Capped at 10^9 ms so the value fits in an int.
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

bool expired(std::int64_t deadline_ns) { return deadline_ns != 0 && toNanos(Clock::now()) >= deadline_ns; }

// Numeric host and port for IPv4 and IPv6; any other family gives "".
std::string sockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(a.sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(a.sin6_port)));
  }
  return "";
}

class TCPConn final : public Conn {
 public:
  explicit TCPConn(int fd) : fd_(fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = sockaddrText(ss);
    // getsockname overwrote len, so it is reset before getpeername; either address stays empty if
    // its call fails.
    len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = sockaddrText(ss);
  }

  ~TCPConn() override {
    // After Close the descriptor was already closed, either by Close or by the last leave, so only
    // an unclosed one is closed here.
    if (!closed_) ::close(fd_);
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // After Close, enter refuses and the call fails with kClosed without touching the descriptor.
    if (!enter()) return Fail(opError("read", kClosed));
    auto r = readLocked(buf);
    leave();
    return r;
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    if (!enter()) return Fail(opError("write", kClosed));
    auto r = writeLocked(data);
    leave();
    return r;
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(opError("close", kClosed));
    closed_ = true;
    // closing_ is atomic because threads inside Read or Write check it without mu_ after poll or
    // recv returns.
    closing_.store(true);
    if (active_ > 0) {
      // Another thread is inside Read or Write: wake it and let it close the
      // descriptor on its way out, so the number is never reused under it.
      ::shutdown(fd_, SHUT_RDWR);
      return Ok();
    }
    // closed_ is already set, so even when close fails a second Close gets kClosed.
    if (::close(fd_) != 0) return Fail(opError("close", errno));
    return Ok();
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  Status SetDeadline(Deadline t) override {
    // The deadlines are atomics so they can change while a call waits; wait reloads them on every
    // pass.
    rd_deadline_.store(toNanos(t));
    wr_deadline_.store(toNanos(t));
    return Ok();
  }
  Status SetReadDeadline(Deadline t) override {
    rd_deadline_.store(toNanos(t));
    return Ok();
  }
  Status SetWriteDeadline(Deadline t) override {
    wr_deadline_.store(toNanos(t));
    return Ok();
  }

  int NativeHandle() const override { return fd_; }

 private:
  bool enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }

  void leave() {
    std::lock_guard lock(mu_);
    // Only the last thread to leave after a deferred Close releases the descriptor, and fd_closed_
    // keeps it from being closed twice.
    if (--active_ == 0 && closed_ && !fd_closed_) {
      fd_closed_ = true;
      ::close(fd_);
    }
  }

  Error opError(const char* op, const errors::Sentinel& s) const {
    return Error(s).Wrap(std::string(op) + " tcp " + local_ + "->" + remote_);
  }
  Error opError(const char* op, int err) const {
    return Error(std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + errnoText(err));
  }

  // Waits until fd_ is ready for events or the deadline passes.
  Status wait(short events, const std::atomic<std::int64_t>& deadline, const char* op) {
    for (;;) {
      auto dl = deadline.load();
      // The deadline is checked before each poll because a poll that ends at 0 loops back here.
      if (expired(dl)) return Fail(opError(op, kTimeout));
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, pollMillis(dl));
      // Checked right after poll, since the shutdown in Close is what wakes it.
      if (closing_.load()) return Fail(opError(op, kClosed));
      if (rc > 0) return Ok();
      // rc 0 means the poll timed out and EINTR means it was interrupted; both loop to re-check
      // the deadline.
      if (rc < 0 && errno != EINTR) return Fail(opError(op, errno));
    }
  }

  Result<std::size_t> readLocked(std::span<std::uint8_t> buf) {
    // An empty buffer returns 0 without a syscall.
    if (buf.empty()) return 0;
    for (;;) {
      if (closing_.load()) return Fail(opError("read", kClosed));
      if (expired(rd_deadline_.load())) return Fail(opError("read", kTimeout));
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      // recv returns 0 both when the peer closes and after our own shutdown; closing_ tells the
      // two apart.
      if (n == 0) {
        if (closing_.load()) return Fail(opError("read", kClosed));
        return Fail(errors::kEOF);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(opError("read", errno));
      if (auto st = wait(POLLIN, rd_deadline_, "read"); !st) return Fail(st.error());
    }
  }

  Result<std::size_t> writeLocked(std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
      if (closing_.load()) return Fail(opError("write", kClosed));
      if (expired(wr_deadline_.load())) return Fail(opError("write", kTimeout));
      // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(opError("write", errno));
      if (auto st = wait(POLLOUT, wr_deadline_, "write"); !st) return Fail(st.error());
    }
    return done;
  }

  const int fd_;
  std::string local_, remote_;
  std::atomic<std::int64_t> rd_deadline_{0}, wr_deadline_{0};  // steady-clock ns; 0: none
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  int active_ = 0;          // guarded by mu_: threads inside Read or Write
  bool closed_ = false;     // guarded by mu_: Close was called
  bool fd_closed_ = false;  // guarded by mu_: the descriptor was released after a deferred close
};

void setKeepAlive(int fd, std::chrono::nanoseconds period) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // Whole seconds, rounded up, for both the idle time and the probe interval.
  auto secs = static_cast<int>((period.count() + 999'999'999) / 1'000'000'000);
  if (secs < 1) secs = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Closes a descriptor on scope exit unless released.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// One connect attempt to one address; stop_fd (or -1) wakes the wait.
Result<int> connectOne(const addrinfo& ai, const std::string& network, std::int64_t deadline_ns,
                       const TCPDialOptions& options, int stop_fd) {
  sockaddr_storage ss{};
  // Copied into storage so sockaddrText can read the family and format the address.
  std::memcpy(&ss, ai.ai_addr, ai.ai_addrlen);
  std::string where = "dial " + network + " " + sockaddrText(ss);

  // Non-blocking so connect returns EINPROGRESS and the poll below can honour both the deadline
  // and the stop.
  FdGuard fd{::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP)};
  if (fd.fd < 0) return Fail(where + ": socket: " + errnoText(errno));
  int on = 1;
  ::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (options.keepalive.count() > 0) setKeepAlive(fd.fd, options.keepalive);

  // A connect can finish at once, loopback for example.
  if (::connect(fd.fd, ai.ai_addr, ai.ai_addrlen) == 0) return fd.release();
  if (errno != EINPROGRESS) return Fail(where + ": connect: " + errnoText(errno));
  for (;;) {
    if (expired(deadline_ns)) return Fail(Error(kTimeout).Wrap(where));
    pollfd p[2] = {{fd.fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    // Without a stop descriptor only the socket is polled.
    int rc = ::poll(p, stop_fd >= 0 ? 2 : 1, pollMillis(deadline_ns));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(where + ": poll: " + errnoText(errno));
    }
    // The stop is checked before readiness, so a fired stop wins even when both descriptors are
    // ready.
    if (stop_fd >= 0 && (p[1].revents & POLLIN)) return Fail(Error(kCanceled).Wrap(where));
    // Any event on the socket, including an error or hangup, ends the wait; SO_ERROR then tells
    // the outcome.
    if (rc > 0 && p[0].revents != 0) break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return Fail(where + ": connect: " + errnoText(err));
  return fd.release();
}

}  // namespace

// An EOF before any byte passes through as kEOF; an EOF after some bytes becomes kUnexpectedEOF.
Status ReadFull(Conn& conn, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = conn.Read(buf.subspan(got));
    if (!n) {
      if (n.error().Is(errors::kEOF) && got > 0) return Fail(kUnexpectedEOF);
      return Fail(n.error());
    }
    got += *n;
  }
  return Ok();
}

Result<std::optional<ProxyHop>> Dialer::ProxyFor(std::string_view, std::string_view) const {
  // The base Dialer uses no proxy: an empty optional, not an error.
  return std::optional<ProxyHop>{};
}

Result<ConnPtr> DialTCP(std::string_view network_in, std::string_view address, const TCPDialOptions& options) {
  std::string network(network_in);
  int family;
  if (network == "tcp") {
    family = AF_UNSPEC;
  } else if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else {
    return Fail("dial " + network + ": unknown network " + network);
  }
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error().Wrap("dial " + network));
  // A stop that has already fired fails the dial before any lookup.
  if (options.stop != nullptr && options.stop->Fired()) {
    return Fail(Error(kCanceled).Wrap("dial " + network + " " + std::string(address)));
  }

  // A timeout of 0 or less means no deadline.
  std::int64_t deadline_ns = options.timeout.count() > 0 ? toNanos(Clock::now() + options.timeout) : 0;

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  // An empty port is looked up as "0".
  std::string port = hp->port.empty() ? "0" : hp->port;
  // An empty host passes nullptr, which without AI_PASSIVE makes getaddrinfo return loopback
  // addresses.
  int gai = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    std::string why = gai == EAI_NONAME ? "no such host" : gai_strerror(gai);
    return Fail("dial " + network + ": lookup " + hp->host + ": " + why);
  }
  std::vector<const addrinfo*> addrs;
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) addrs.push_back(ai);

  FdGuard stop_fd;
  // on_stop is declared after stop_fd, so it is destroyed first and the callback is gone before
  // the eventfd is closed.
  std::optional<chan::StopCallback> on_stop;
  if (options.stop != nullptr) {
    // If eventfd fails, stop_fd stays -1 and connectOne polls the socket alone.
    stop_fd.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd.fd >= 0) {
      int efd = stop_fd.fd;
      // The callback writes 1 to the eventfd, which makes it readable and wakes connectOne's poll.
      on_stop.emplace(*options.stop, [efd] {
        std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(efd, &one, sizeof one);
      });
    }
  }

  // This error remains only when the lookup returned no address.
  Result<int> fd = Fail("dial " + network + " " + std::string(address) + ": no suitable address found");
  std::optional<Error> first_error;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    // Later addresses keep a share of the time, so one dead address does not
    // use up the whole dial (at least 2 s each while that much is left).
    std::int64_t attempt_deadline = deadline_ns;
    if (deadline_ns != 0) {
      auto left = deadline_ns - toNanos(Clock::now());
      if (left <= 0) {
        fd = Fail(Error(kTimeout).Wrap("dial " + network + " " + std::string(address)));
        break;
      }
      auto share = left / static_cast<std::int64_t>(addrs.size() - i);
      constexpr std::int64_t kSaneMinimum = 2'000'000'000;
      // Example: 10 s left and 3 addresses give 3.33 s each. With 3 s left, the 1 s share is
      // raised to 2 s, and with 1.5 s left it becomes all 1.5 s. The last address always gets
      // everything left.
      if (share < kSaneMinimum) share = left < kSaneMinimum ? left : kSaneMinimum;
      attempt_deadline = toNanos(Clock::now()) + share;
    }
    fd = connectOne(*addrs[i], network, attempt_deadline, options, stop_fd.fd);
    if (fd) break;
    // The first address's error is the one returned, unless the loop ended early on a fresh
    // timeout with no earlier error.
    if (!first_error) first_error = fd.error();
    // A cancellation stops the loop; the remaining addresses are not tried.
    if (fd.error().Is(kCanceled)) break;
  }
  ::freeaddrinfo(res);
  if (!fd) return Fail(first_error ? *first_error : fd.error());
  return ConnPtr(std::make_unique<TCPConn>(*fd));
}

ConnPtr NewTCPConn(int fd) {
  // TCPConn relies on EAGAIN plus poll for its deadlines, so the descriptor is made non-blocking;
  // if F_GETFL fails, its flags are left as they are.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return std::make_unique<TCPConn>(fd);
}

}  // namespace bw::netbase
