#pragma once
// Loopback servers for tests of the network code (test support; never
// shipped): a listener, a scripted
// SOCKS5 proxy that records what its client sent, and a one-request HTTP
// server (plain or TLS) that records the request and answers with scripted
// bytes.
//
// Each server runs one background thread, started by its constructor and
// joined by its destructor. Tests learn what happened from the Wait*
// methods, which block until the server got that far: no test sleeps.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netbase/conn.h"

namespace bw::testing::servers {

// A TCP listener on 127.0.0.1 with a port of the system's choice.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next connection; an error once Shutdown was called.
  Result<netbase::ConnPtr> Accept();
  // Makes a blocked and every later Accept fail.
  void Shutdown();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

using Bytes = std::vector<std::uint8_t>;

// What a SOCKS5 client sent, step by step.
struct Socks5Seen {
  Bytes greeting;  // version, method count, methods
  Bytes auth;      // the whole user name and password request, when sent
  Bytes request;   // the whole connect request, when sent
  std::string dest_host;
  std::uint16_t dest_port = 0;
  bool client_closed = false;  // the client closed before sending a further step
};

// The answers a scripted SOCKS5 proxy gives. After a successful connect
// reply it connects to the requested destination (names resolved as IPv4)
// and relays bytes both ways until one side closes.
struct Socks5Script {
  Bytes method_reply = {5, 0};
  Bytes auth_reply = {1, 0};
  Bytes connect_reply = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
};

class Socks5Server {
 public:
  // Serves `connections` clients one after another.
  explicit Socks5Server(Socks5Script script, int connections = 1);
  ~Socks5Server();

  std::string Addr() const { return listener_.Addr(); }
  // What client number i (from 0) sent, once its exchange is over.
  Socks5Seen WaitSeen(int i = 0);

 private:
  void serve(netbase::Conn& conn, Socks5Seen& seen);

  Socks5Script script_;
  Listener listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Socks5Seen> seen_;  // guarded by mu_: one per finished client
  std::thread thread_;
};

// One HTTP request as a server read it.
struct HttpSeen {
  std::string request_line;  // "GET /x HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header (names compared without case); none when absent.
  std::optional<std::string> Header(const std::string& name) const;
};

// Serves requests one at a time: reads a request (headers, then a body of
// its Content-Length), tells WaitRequest, waits until Release when held,
// writes the scripted reply bytes and, after requests_per_connection
// requests, closes the connection.
class HttpServer {
 public:
  struct Options {
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    int connections = 1;
    int requests_per_connection = 1;
    // The reply to request number i of a connection, instead of reply; ""
    // closes the connection without answering.
    std::vector<std::string> replies = {};
    bool hold = false;  // wait for Release before replying
    bool tls = false;   // speak TLS with a self-signed certificate for 127.0.0.1 and localhost
  };
  explicit HttpServer(Options options);
  ~HttpServer();

  std::string Addr() const { return listener_.Addr(); }
  std::uint16_t Port() const { return listener_.Port(); }
  // The self-signed certificate (PEM) of a TLS server.
  const std::string& CertPEM() const { return cert_pem_; }

  // Request number i (from 0), once read whole.
  HttpSeen WaitRequest(int i = 0);
  // The number of requests read so far.
  int RequestCount();
  // Lets a held server reply.
  void Release();

 private:
  struct Tls;
  class Stream;
  void serve();
  // Reads one request of s (data holds bytes read ahead) and records it;
  // false when the client closed first.
  bool serveOne(Stream& s, std::string& data);

  Options options_;
  Listener listener_;
  std::string cert_pem_;
  std::unique_ptr<Tls> tls_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HttpSeen> seen_;  // guarded by mu_
  bool released_ = false;       // guarded by mu_
  std::thread thread_;
};

}  // namespace bw::testing::servers
