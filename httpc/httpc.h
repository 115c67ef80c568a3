#pragma once
// HTTP/1.1 requests over libcurl.
//
// A Transport holds the settings every request of a client shares: the proxy
// choice per request, the TLS choices and the time-outs. The process has one
// installed transport (InstallTransport, done once by the network set-up);
// clients that bring none look it up at each request, so settings installed
// after a client was made still apply to it.
//
// A Client adds a whole-exchange time limit and a redirect policy. Do runs
// one exchange on the calling thread and returns what came back: a response
// (status, headers, body), an error, or both (a refused redirect). Do may be
// called from many threads at once; each thread keeps its own libcurl handle
// and its own kept-alive connections.
//
// A request goes out once: when a kept-alive connection closes after the
// request was written and before any reply came, the request fails with
// kNoReply instead of being written again on a new connection (the server
// may have acted on it).
//
// Secrets: proxy passwords and the values of Authorization and
// Proxy-Authorization headers (4 bytes or longer) are masked ("xxxxx") in
// every error text, URLs in errors have their passwords masked, nothing here
// logs a header or a body, and libcurl's verbose output stays off.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chan/signal.h"
#include "errors/errors.h"

namespace bw::httpc {

using Duration = std::chrono::nanoseconds;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The destination of a request, as its proxy is chosen for it.
struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // as in the URL, without brackets
  int port = 0;        // the URL's port or the scheme's default
};

// The proxy for one request.
struct Proxy {
  // "" for a direct connection, else "http://host:port", "https://host:port"
  // (forward proxy; https destinations are tunnelled with CONNECT) or
  // "socks5h://host:port" (SOCKS5, destination names sent unresolved).
  // Never holds user information.
  std::string url;
  std::string user;  // empty: no proxy authentication (basic only)
  std::string password;
};

// Chooses the proxy for a request; an error fails the request with it.
using ProxyFunc = std::function<Result<Proxy>(const Target&)>;

struct Transport {
  ProxyFunc proxy;  // empty: always direct

  // Accept any server certificate and any host name in it.
  bool skip_verify = false;
  // Trust exactly these PEM roots instead of the operating system's store.
  std::shared_ptr<const std::string> trusted_roots_pem;

  // libcurl times the TCP connect, the proxy handshake and the TLS handshake
  // as one phase; that phase may take connect_timeout + tls_handshake_timeout.
  Duration connect_timeout = std::chrono::seconds(30);
  Duration tls_handshake_timeout = std::chrono::seconds(10);
  // From the end of writing the request until the response header arrives;
  // 0: no limit.
  Duration response_header_timeout{0};
  // A kept-alive connection idle this long is not used again.
  Duration idle_timeout = std::chrono::seconds(90);
  // TCP keep-alive period (whole seconds, rounded up); 0: off.
  Duration keepalive = std::chrono::seconds(30);

  // The clock the time limits are checked against; empty: steady_clock.
  Clock clock;
};

// The transport used before one is installed: proxies from the standard
// environment variables (see env_proxy.h), the operating system's roots,
// 30 s connect, 10 s TLS handshake, 90 s idle, no response header limit.
Transport DefaultTransport();

// Replaces the process-wide transport. Requests already running keep the one
// they started with.
void InstallTransport(Transport transport);
std::shared_ptr<const Transport> CurrentTransport();

enum class Redirects {
  kRefuse,  // a redirect reply is returned with an error carrying kRedirectRefused
  kFollow,  // up to 10 redirects are followed
};

struct Request {
  std::string method = "GET";
  std::string url{};  // absolute http or https URL
  Headers headers{};
  // Sent when not empty, with its Content-Length. POST, PUT and PATCH
  // always declare a length (0 when empty); GET and HEAD declare none when
  // empty.
  std::string body{};
  // The whole exchange, reading of the reply included; 0: none. The tighter
  // of this and the client's limit applies.
  Duration time_limit{0};
  // A reply body beyond this size fails the request (kResponseTooLarge).
  std::size_t max_response_bytes = 64u << 20;
  // Ask for a gzip-compressed reply ("Accept-Encoding: gzip") and decode it.
  // Off, or when a header of the request names Accept-Encoding, the request
  // carries exactly the caller's headers and the reply body comes as sent.
  bool accept_gzip = true;
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  Headers headers;     // as received, in order
  std::string body;    // decoded when the reply was gzip-compressed
  // The declared Content-Length; none when undeclared or when the body was
  // decompressed (Content-Encoding and Content-Length are then removed from
  // headers).
  std::optional<std::int64_t> content_length;

  // The first value of the header, names compared without case.
  std::optional<std::string> Header(std::string_view name) const;
};

// What one exchange gave: a response, an error, or both.
struct Reply {
  std::optional<Response> response;
  std::optional<Error> error;
};

// Errors carry these sentinels where callers need to tell them apart; their
// texts read "<Method> \"<url>\": <text>", e.g. `Get "https://h/x": redirect refused`.
inline constexpr errors::Sentinel kRedirectRefused{"redirect refused"};
inline constexpr errors::Sentinel kCanceled{"request canceled"};
inline constexpr errors::Sentinel kTimeLimit{"time limit exceeded"};
inline constexpr errors::Sentinel kHeaderTimeout{"timeout awaiting response headers"};
inline constexpr errors::Sentinel kResponseTooLarge{"response too large"};
inline constexpr errors::Sentinel kNoReply{"connection closed before a reply"};

class Client {
 public:
  // time_limit 0: none. transport null: the process-wide transport, looked up
  // at each request.
  explicit Client(Duration time_limit = Duration(0), Redirects redirects = Redirects::kFollow,
                  std::shared_ptr<const Transport> transport = nullptr);

  // Runs one exchange. A malformed request (URL, method or header) fails
  // before anything is sent. When stop fires, the exchange is abandoned at
  // once (kCanceled), wherever it stands: resolving, connecting, writing or
  // waiting for the reply.
  Reply Do(const Request& request) const;
  Reply Do(const Request& request, const chan::Signal& stop) const;

  Duration time_limit() const { return time_limit_; }
  Redirects redirects() const { return redirects_; }

 private:
  Duration time_limit_;
  Redirects redirects_;
  std::shared_ptr<const Transport> transport_;
};

// The process-wide default client (no time limit and following redirects
// until one is installed), for components that bring no client of their own.
void InstallDefaultClient(Client client);
Client DefaultClient();

}  // namespace bw::httpc
