#include "testing/udp/udp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace bw::testing::udp {

namespace {
// Must be called right after the failing system call, since it reads errno.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("udp listener: ") + what + ": " + std::strerror(errno));
}
}  // namespace

Listener::Listener(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
  // 8 MiB requested; a failing setsockopt is ignored.
  int size = 8 << 20;  // room for bursts; the kernel caps it at its maximum
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fail("bind");
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd_);
    fail("getsockname");
  }
  // With port 0, this reads back the port the kernel chose.
  port_ = ntohs(a.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd_);
    fail("pipe");
  }
  // Started last, so a throw above leaves no thread to join.
  reader_ = std::thread([this] { readLoop(); });
}

Listener::~Listener() {
  char b = 0;
  (void)!::write(wake_[1], &b, 1);
  reader_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::close(fd_);
}

std::string Listener::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void Listener::readLoop() {
  // Larger than any IPv4 UDP payload, so datagrams are not cut.
  std::string buf(65536, '\0');
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake byte ends the loop even when datagrams are still waiting; those are never read.
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    // Non-blocking, so a spurious wakeup cannot leave the loop stuck in recv, where it would miss
    // the wake pipe; errors are skipped.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    auto at = std::chrono::system_clock::now();
    if (n < 0) continue;
    std::lock_guard lock(mu_);
    held_.push_back(Datagram{buf.substr(0, static_cast<size_t>(n)), at});
    arrived_.notify_all();
  }
}

std::optional<Datagram> Listener::Receive(std::chrono::nanoseconds wait) {
  std::unique_lock lock(mu_);
  if (!arrived_.wait_for(lock, wait, [this] { return !held_.empty(); })) return std::nullopt;
  Datagram d = std::move(held_.front());
  held_.pop_front();
  return d;
}

std::vector<Datagram> Listener::TakeAll() {
  std::lock_guard lock(mu_);
  std::vector<Datagram> out(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
  held_.clear();
  return out;
}

bool Listener::WaitFor(size_t n, std::chrono::nanoseconds wait) {
  std::unique_lock lock(mu_);
  // Counts only datagrams still held; ones already taken do not count.
  return arrived_.wait_for(lock, wait, [&] { return held_.size() >= n; });
}

}  // namespace bw::testing::udp
