/*
 * Loopback test servers: a listener on a port the kernel picks, a scripted SOCKS5 proxy, and an
 * HTTP server with optional TLS. Each server runs one background thread that accepts a fixed
 * number of connections in turn. It records what each client sent in a "seen" entry under mu_ and
 * signals cv_, so WaitSeen and WaitRequest can block until entry i exists. Destructors shut down
 * the listening socket so a pending accept fails and the thread returns, and then join it. The
 * SOCKS5 server answers with the script's bytes and, after a successful connect reply, relays
 * traffic to the requested destination.
 */
#include "testing/servers/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "netbase/url.h"
#include "testing/certs/certs.h"
#include "text/strings.h"

namespace bw::testing::servers {

using netbase::Conn;
using netbase::ConnPtr;
namespace {

// Servers never wait on a silent client longer than this, so a broken test
// fails instead of hanging.
constexpr auto kSafetyTimeout = std::chrono::seconds(30);

void setDeadline(Conn& c) { (void)c.SetDeadline(std::chrono::steady_clock::now() + kSafetyTimeout); }

// Appends exactly n bytes. On a short read it shrinks back, so into only ever holds complete
// fields.
bool readBytes(Conn& c, Bytes& into, std::size_t n) {
  std::size_t at = into.size();
  into.resize(at + n);
  if (!netbase::ReadFull(c, std::span(into).subspan(at, n))) {
    into.resize(at);
    return false;
  }
  return true;
}

bool writeBytes(Conn& c, const Bytes& b) { return c.Write(b).has_value(); }

// Reads until the client closes (or the safety time-out).
void drain(Conn& c) {
  std::uint8_t buf[256];
  while (c.Read(buf)) {
  }
}

// a's deadline is cleared because poll does the timing here. Relaying ends after kSafetyTimeout of
// silence on both ends, when either side closes or fails to read, or when a write fails.
void relay(Conn& a, Conn& b) {
  (void)a.SetDeadline(netbase::kNoDeadline);
  std::uint8_t buf[16384];
  for (;;) {
    pollfd p[2] = {{a.NativeHandle(), POLLIN, 0}, {b.NativeHandle(), POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(std::chrono::milliseconds(kSafetyTimeout).count())) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      Conn& from = i == 0 ? a : b;
      Conn& to = i == 0 ? b : a;
      auto n = from.Read(buf);
      if (!n) return;
      if (!to.Write(std::span<const std::uint8_t>(buf, *n))) return;
    }
  }
}

}  // namespace

// The zeroed address leaves port 0, so the kernel picks a free port, and getsockname reads it back
// into a.
Listener::Listener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("listen failed");
  }
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() { ::close(fd_); }

Result<ConnPtr> Listener::Accept() {
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return Fail("accept failed");
  return netbase::NewTCPConn(fd);
}

// Shutting down the socket makes an accept blocked in a server thread return with an error, which
// ends that thread's loop.
void Listener::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

Socks5Server::Socks5Server(Socks5Script script, int connections) : script_(std::move(script)) {
  thread_ = std::thread([this, connections] {
    for (int i = 0; i < connections; ++i) {
      auto conn = listener_.Accept();
      if (!conn) return;
      Socks5Seen seen;
      setDeadline(**conn);
      serve(**conn, seen);
      (void)(*conn)->Close();
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(seen));
      cv_.notify_all();
    }
  });
}

Socks5Server::~Socks5Server() {
  listener_.Shutdown();
  thread_.join();
}

Socks5Seen Socks5Server::WaitSeen(int i) {
  std::unique_lock lock(mu_);
  // Blocks with no time limit until connection i, counted from 0, has been fully served. For
  // example, WaitSeen(0) returns once the first client has been served and closed.
  cv_.wait(lock, [&] { return static_cast<int>(seen_.size()) > i; });
  return seen_[i];
}

void Socks5Server::serve(Conn& c, Socks5Seen& seen) {
  auto closedNow = [&] {
    drain(c);
    seen.client_closed = true;
  };
  // The greeting is a version byte and a method count, followed by that many method bytes. For
  // example, 05 01 00 makes the second read fetch 1 byte.
  if (!readBytes(c, seen.greeting, 2) || !readBytes(c, seen.greeting, seen.greeting[1])) {
    seen.client_closed = true;
    return;
  }
  if (!writeBytes(c, script_.method_reply)) return;
  const Bytes& m = script_.method_reply;
  // A method reply that is too short, has the wrong version or holds 0xff (no acceptable method)
  // ends the exchange. The server then reads until the client closes.
  if (m.size() < 2 || m[0] != 5 || m[1] == 0xff) return closedNow();

  if (m[1] == 2) {
    // The username/password message is version, username length, username, password length,
    // password. After the extra 1-byte read, back() is the password length.
    if (!readBytes(c, seen.auth, 2) || !readBytes(c, seen.auth, seen.auth[1]) || !readBytes(c, seen.auth, 1) ||
        !readBytes(c, seen.auth, seen.auth.back())) {
      seen.client_closed = true;
      return;
    }
    if (!writeBytes(c, script_.auth_reply)) return;
    if (script_.auth_reply.size() < 2 || script_.auth_reply[1] != 0) return closedNow();
  }

  Bytes& r = seen.request;
  if (!readBytes(c, r, 4)) {
    seen.client_closed = true;
    return;
  }
  bool ok = true;
  // The address type at r[3] selects the address form: 1 is 4 bytes of IPv4, 4 is 16 bytes of
  // IPv6, and 3 is a length byte at r[4] followed by a name. Any other type reads no address, so
  // the port follows directly.
  if (r[3] == 1) {
    ok = readBytes(c, r, 4);
    if (ok) {
      seen.dest_host = std::to_string(r[4]) + "." + std::to_string(r[5]) + "." + std::to_string(r[6]) + "." +
                       std::to_string(r[7]);
    }
  } else if (r[3] == 4) {
    ok = readBytes(c, r, 16);
    if (ok) {
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, r.data() + 4, buf, sizeof buf);
      seen.dest_host = buf;
    }
  } else if (r[3] == 3) {
    ok = readBytes(c, r, 1) && readBytes(c, r, r[4]);
    if (ok) seen.dest_host.assign(r.begin() + 5, r.end());
  }
  ok = ok && readBytes(c, r, 2);
  if (!ok) {
    seen.client_closed = true;
    return;
  }
  // The port is in the last two bytes, high byte first. For example, 0x1F 0x90 gives 8080.
  seen.dest_port = static_cast<std::uint16_t>(r[r.size() - 2] << 8 | r[r.size() - 1]);

  if (!writeBytes(c, script_.connect_reply)) return;
  if (script_.connect_reply.size() < 2 || script_.connect_reply[1] != 0) return closedNow();

  netbase::TCPDialOptions options;
  options.timeout = kSafetyTimeout;
  auto dest = netbase::DialTCP("tcp4", netbase::JoinHostPort(seen.dest_host, std::to_string(seen.dest_port)), options);
  // When dialing the recorded destination fails, the client connection is closed without a relay.
  if (!dest) return;
  relay(c, **dest);
  (void)(*dest)->Close();
}

std::optional<std::string> HttpSeen::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (text::EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

// A TLS context with a fresh self-signed certificate.
struct HttpServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

// The byte stream of one accepted connection, plain or TLS.
class HttpServer::Stream {
 public:
  Stream(Conn& conn, SSL_CTX* ctx) : conn_(conn) {
    if (ctx == nullptr) return;
    int fd = conn.NativeHandle();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) & ~O_NONBLOCK);
    timeval tv{static_cast<time_t>(std::chrono::seconds(kSafetyTimeout).count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd);
    ok_ = SSL_accept(ssl_) == 1;
  }
  ~Stream() {
    if (ssl_ != nullptr) {
      // A close notify is sent only after a completed handshake.
      if (ok_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  bool ok() const { return ok_; }
  // Appends what arrives next; false at the end.
  bool read(std::string& into) {
    char buf[4096];
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return false;
      into.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    auto n = conn_.Read(std::span(reinterpret_cast<std::uint8_t*>(buf), sizeof buf));
    if (!n) return false;
    into.append(buf, *n);
    return true;
  }
  void write(const std::string& s) {
    if (ssl_ != nullptr) {
      SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
      return;
    }
    (void)conn_.Write(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }

 private:
  Conn& conn_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

HttpServer::HttpServer(Options options) : options_(std::move(options)) {
  if (options_.tls) {
    tls_ = std::make_unique<Tls>();
    auto made = certs::NewSelfSignedServer();
    if (!made) throw std::runtime_error(made.error().Text());
    tls_->ctx = made->ctx;
    cert_pem_ = std::move(made->cert_pem);
  }
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  Release();
  listener_.Shutdown();
  thread_.join();
}

HttpSeen HttpServer::WaitRequest(int i) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return static_cast<int>(seen_.size()) > i; });
  return seen_[i];
}

void HttpServer::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

int HttpServer::RequestCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(seen_.size());
}

void HttpServer::serve() {
  for (int i = 0; i < options_.connections; ++i) {
    auto conn = listener_.Accept();
    if (!conn) return;
    setDeadline(**conn);
    Stream s(**conn, tls_ ? tls_->ctx : nullptr);
    // A failed handshake still uses up one of options_.connections.
    if (!s.ok()) continue;  // a client that refused our certificate
    std::string data;
    for (int r = 0; r < options_.requests_per_connection; ++r) {
      if (!serveOne(s, data)) break;
      // The r-th request on a connection gets replies[r] while one exists and options_.reply after
      // that. For example, with one entry in replies and three requests per connection, the second
      // and third requests get reply. An empty reply ends the connection unanswered.
      const std::string& reply =
          r < static_cast<int>(options_.replies.size()) ? options_.replies[r] : options_.reply;
      if (reply.empty()) break;
      s.write(reply);
    }
  }
}

// data carries the bytes already read past the previous request, so requests pipelined on one
// connection are parsed in order.
bool HttpServer::serveOne(Stream& s, std::string& data) {
  std::size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!s.read(data)) return false;
  }
  HttpSeen seen;
  std::string head = data.substr(0, end);
  std::string rest = data.substr(end + 4);
  std::size_t line_end = head.find("\r\n");
  seen.request_line = head.substr(0, line_end);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      seen.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  std::size_t want = 0;
  // Without Content-Length the body is taken as empty.
  if (auto cl = seen.Header("Content-Length")) want = std::stoul(*cl);
  while (rest.size() < want && s.read(rest)) {
  }
  seen.body = rest.substr(0, want);
  // Bytes beyond the body are kept as the start of the next request.
  data = rest.size() > want ? rest.substr(want) : std::string();
  std::unique_lock lock(mu_);
  seen_.push_back(std::move(seen));
  cv_.notify_all();
  // With hold set, the server thread stops after recording each request until Release is called.
  // The destructor calls Release first, so join cannot hang here.
  if (options_.hold) cv_.wait(lock, [&] { return released_; });
  return true;
}

}  // namespace bw::testing::servers
