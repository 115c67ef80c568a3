/*
 * Builds the transports to the aggregator and sends through them. NewClient picks one by address
 * and network: a capture-buffer test client, a UDP client that resolves the address once and sends
 * datagrams from an unconnected bound socket, or the local-socket path that always fails with
 * kSocketTypeNotSupported. Client::WriteBatch writes messages one by one through Write; the UDP
 * client overrides it with sendmmsg in chunks of kMaxBatchMessages, reusing its own iovec and
 * header arrays. The test client's buffer is process-wide and guarded by capture_mu.
 */
#include "core/aggregator/client.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "netbase/url.h"

namespace bw::core::aggregator {
namespace {

// buf only has to outlive the call: the returned text is copied into the std::string before the
// function returns.
std::string errnoText(int err) {
  char buf[128];
  // GNU strerror_r returns the text (maybe not in buf).
  return strerror_r(err, buf, sizeof buf);
}

class udpClient final : public Client {
 public:
  udpClient(int fd, sockaddr_storage dst, socklen_t dst_len, std::string address)
      : fd_(fd), dst_(dst), dst_len_(dst_len), address_(std::move(address)) {}
  ~udpClient() override { (void)Close(); }

  Status Close() override {
    if (fd_ < 0) return Ok();
    // fd_ becomes -1 before close, so a failed close is not attempted again and later writes see a
    // closed client.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Fail("close udp " + address_ + ": " + errnoText(errno));
    return Ok();
  }

  bool IsPacketOriented() const override { return true; }

  void Reset() override {}

  tl::expected<size_t, WriteError> Write(std::span<const std::byte> bytes) override {
    if (fd_ < 0) return closedError();
    for (;;) {
      ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&dst_), dst_len_);
      // A zero-byte datagram returns 0 and counts as success, which is what the chooser's probe
      // relies on.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return tl::unexpected(WriteError{0, Error("write udp " + address_ + ": " + errnoText(errno))});
    }
  }

  // sendmmsg: the datagrams of one pacing step in one system call. It
  // reports how many went; an error after the first is reported by the
  // next call, which starts at the datagram that failed.
  BatchOutcome WriteBatch(std::span<const std::span<const std::byte>> messages) override {
    if (fd_ < 0) return {0, closedError()};
    BatchOutcome out;
    while (out.whole < messages.size()) {
      // Chunks of at most kMaxBatchMessages: 600 messages whose sends all go whole leave as 256,
      // 256 and 88.
      const size_t n = std::min(messages.size() - out.whole, kMaxBatchMessages);
      for (size_t i = 0; i < n; ++i) {
        const auto& m = messages[out.whole + i];
        iov_[i] = iovec{const_cast<std::byte*>(m.data()), m.size()};
        hdrs_[i] = mmsghdr{};
        hdrs_[i].msg_hdr.msg_name = &dst_;
        hdrs_[i].msg_hdr.msg_namelen = dst_len_;
        hdrs_[i].msg_hdr.msg_iov = &iov_[i];
        hdrs_[i].msg_hdr.msg_iovlen = 1;
      }
      // sent may be below n; the loop then goes round again from the first unsent message, so that
      // message's error, if any, surfaces on the next call.
      const int sent = ::sendmmsg(fd_, hdrs_.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        out.last = tl::unexpected(WriteError{0, Error("write udp " + address_ + ": " + errnoText(errno))});
        return out;
      }
      // Entry i belongs to messages[out.whole] because whole rises by one for each entry checked,
      // starting at the chunk's first message.
      for (int i = 0; i < sent; ++i) {
        const size_t len = messages[out.whole].size();
        if (hdrs_[i].msg_len < len) {
          out.last = hdrs_[i].msg_len;
          return out;
        }
        out.last = len;
        ++out.whole;
      }
    }
    return out;
  }

 private:
  tl::expected<size_t, WriteError> closedError() const {
    return tl::unexpected(WriteError{0, Error("write udp " + address_ + ": use of closed client")});
  }

  int fd_;
  sockaddr_storage dst_;
  socklen_t dst_len_;
  std::string address_;
  std::array<iovec, kMaxBatchMessages> iov_{};
  std::array<mmsghdr, kMaxBatchMessages> hdrs_{};
};

// The process-wide buffer of the test client. The test client is for tests
// only, but a lock costs nothing there and keeps concurrent tests honest.
std::mutex capture_mu;
std::string capture;  // guarded by capture_mu

class testClient final : public Client {
 public:
  Status Close() override { return Ok(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  tl::expected<size_t, WriteError> Write(std::span<const std::byte> bytes) override {
    std::lock_guard lock(capture_mu);
    capture.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Each write becomes one line: a newline is added only when the bytes are not empty and lack
    // one, so an empty write adds nothing.
    if (!bytes.empty() && bytes.back() != std::byte{'\n'}) capture.push_back('\n');
    return bytes.size();
  }
};

}  // namespace

// whole counts messages fully written; an error or a short count stops the loop and stays in last.
BatchOutcome Client::WriteBatch(std::span<const std::span<const std::byte>> messages) {
  BatchOutcome out;
  for (const auto& m : messages) {
    out.last = Write(m);
    if (!out.last || *out.last < m.size()) return out;
    ++out.whole;
  }
  return out;
}

Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address) {
  int family;
  if (network == "udp") {
    // AF_UNSPEC lets the resolver return either family for "udp"; "udp4" and "udp6" restrict it,
    // so "[::1]:8034" fails on "udp4".
    family = AF_UNSPEC;
  } else if (network == "udp4") {
    family = AF_INET;
  } else if (network == "udp6") {
    family = AF_INET6;
  } else {
    return Fail("dial " + std::string(network) + " " + std::string(address) + ": unknown network");
  }
  auto hp = netbase::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  if (hp->port.empty()) return Fail("address " + std::string(address) + ": missing port in address");

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // No host: the local system, as an empty host means for a UDP destination.
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc);
    return Fail("lookup " + std::string(network) + " " + std::string(address) + ": " + why);
  }
  sockaddr_storage dst{};
  // Only the first resolved address is kept; the result list is freed right after the copy.
  socklen_t dst_len = static_cast<socklen_t>(res->ai_addrlen);
  std::memcpy(&dst, res->ai_addr, res->ai_addrlen);
  int dst_family = res->ai_family;
  ::freeaddrinfo(res);

  int fd = ::socket(dst_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("listen " + std::string(network) + " :0: " + errnoText(errno));
  // Bind now to an ephemeral port on any interface, so a failure shows here
  // and not on the first datagram.
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(dst_family);
  // The zeroed storage is the wildcard address with port 0, sized for the family the destination
  // resolved to.
  socklen_t any_len = dst_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), any_len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail("listen " + std::string(network) + " :0: " + errnoText(err));
  }
  return std::unique_ptr<Client>(new udpClient(fd, dst, dst_len, std::string(address)));
}

Result<std::unique_ptr<Client>> UnixClient(std::string_view /*address*/) {
  return Fail(kSocketTypeNotSupported);
}

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  // The test address is checked before the network, so even a network that would otherwise throw
  // gives the test client.
  if (address == kTestClientAddress) {
    std::lock_guard lock(capture_mu);
    capture.clear();
    return std::unique_ptr<Client>(new testClient());
  }
  if (network == "auto") {
    // An empty address goes to "udp" and fails there as a bad host:port, not as a local socket.
    return NewClient(!address.empty() && address.front() == '/' ? "unix" : "udp", address);
  }
  if (network == "udp" || network == "udp4" || network == "udp6") return UDPClient(network, address);
  if (network == "unix") return UnixClient(address);
  throw std::invalid_argument("unsupported network type: " + std::string(network));
}

std::string TestClientCapture() {
  std::lock_guard lock(capture_mu);
  return capture;
}

}  // namespace bw::core::aggregator
