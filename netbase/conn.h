#pragma once
// Stream connections and dialers.
//
// A Conn is one bidirectional byte stream (a TCP socket, or a wrapper around
// one). One thread may read while another writes; Close may be called from
// any thread and wakes a blocked Read or Write, which then fail with kClosed.
// Deadlines are absolute times on the monotonic clock; an operation that
// reaches its deadline fails with an error carrying kTimeout.
//
// A Dialer makes connections. Dialers are immutable after construction and
// may be used from many threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chan/signal.h"
#include "errors/errors.h"

namespace bw::netbase {

// Marks an operation that ran out of time ("i/o timeout"); test with Is().
inline constexpr errors::Sentinel kTimeout{"i/o timeout"};
// An operation on a connection that was closed.
inline constexpr errors::Sentinel kClosed{"use of closed network connection"};
// A dial given up because its stop signal fired.
inline constexpr errors::Sentinel kCanceled{"operation was canceled"};
// A read that got some but not all of the bytes it needed (see ReadFull).
inline constexpr errors::Sentinel kUnexpectedEOF{"unexpected EOF"};

using Deadline = std::chrono::steady_clock::time_point;
// No deadline.
inline constexpr Deadline kNoDeadline{};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one and at most buf.size() bytes. The end of the stream is
  // the error errors::kEOF.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Writes all of data; the count is data.size().
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
  // Closes the connection. Closing twice fails with kClosed the second time.
  virtual Status Close() = 0;

  // "ip:port" texts of the two ends.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  virtual Status SetDeadline(Deadline t) = 0;
  virtual Status SetReadDeadline(Deadline t) = 0;
  virtual Status SetWriteDeadline(Deadline t) = 0;

  // The socket, for code that has to hand it to another library; -1 when
  // there is none. The Conn keeps owning it.
  virtual int NativeHandle() const { return -1; }
};

using ConnPtr = std::unique_ptr<Conn>;

// Reads exactly buf.size() bytes. Zero bytes before the end of the stream
// give errors::kEOF, some but not all kUnexpectedEOF.
Status ReadFull(Conn& conn, std::span<std::uint8_t> buf);

// A SOCKS5 proxy that a connection passes through, for HTTP code that dials
// on its own and must be told where to go.
struct ProxyHop {
  std::string addr;  // "host:port" of the proxy
  std::string user;  // empty: offer no authentication
  std::string password;
};

class Dialer {
 public:
  virtual ~Dialer() = default;

  // network is "tcp", "tcp4" or "tcp6"; address is "host:port".
  virtual Result<ConnPtr> Dial(std::string_view network, std::string_view address) = 0;

  // The SOCKS5 proxy that Dial(network, address) would go through, or none
  // when it would connect directly. A dialer that cannot be described this
  // way (a proxy reached through another proxy) returns an error.
  virtual Result<std::optional<ProxyHop>> ProxyFor(std::string_view network, std::string_view address) const;
};

// Options of a plain TCP dial.
struct TCPDialOptions {
  std::chrono::nanoseconds timeout{0};    // whole dial, resolution included; 0: none
  std::chrono::nanoseconds keepalive{0};  // TCP keep-alive period; 0: keep-alive off
  const chan::Signal* stop = nullptr;  // ends the dial early when it fires
};

// Resolves the host of address ("host:port") and connects to its addresses
// in the resolver's order until one answers. network "tcp4"/"tcp6" limits
// the address family. Errors read like "dial tcp 10.0.0.1:9: connect:
// connection refused"; a dial that runs out of time carries kTimeout, a
// stopped one kCanceled. Name resolution itself cannot be interrupted.
Result<ConnPtr> DialTCP(std::string_view network, std::string_view address, const TCPDialOptions& options);

// Takes over a connected TCP socket (made non-blocking here), e.g. one that a
// listener accepted.
ConnPtr NewTCPConn(int fd);

}  // namespace bw::netbase
