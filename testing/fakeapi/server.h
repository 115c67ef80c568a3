#pragma once
// A fake of the remote API for tests (test support; never shipped).
//
// Server::Start listens on 127.0.0.1 at a free port, plain HTTP/1.1 or, with
// Options::tls, HTTPS with a self-signed certificate made at start (its PEM
// is CertificatePEM(), for the client's trusted roots). Every connection gets
// its own thread and may carry any number of requests (keep-alive).
//
// Each request is read whole, GETs included: the body may come with
// Content-Length or chunked, "Expect: 100-continue" is honoured, and a body
// with "Content-Encoding: gzip" is gunzipped. The request (method, path,
// query, headers, decoded body) is recorded before it is answered, so a test
// can wait for it (WaitForRequests) even while its reply is held back.
//
// Replies: every endpoint the agent calls has a default reply in one table
// (Endpoints(), server.cc): an empty 200 for writes, "{}" for the
// configuration reads, a host list for GET /hosts (one host when the query
// names an id), and credentials that a PUT stores and a GET returns (404
// until stored). A known path with another method gets 405, an unknown path
// 404, a body that can't be gunzipped 400, one above the size limit 413.
// Overrides change the reply of matching requests: a status, a delay, a
// redirect, a custom body, a dropped connection, or any edit by a callback.
//
// Paths: the API lives under "/api/v2" (BaseURL() ends in "/api", the
// version is added by the client). Patterns name paths below that prefix,
// with "*" matching exactly one non-empty segment: "/hosts/*/agents/*/checkin".
//
// The destructor stops accepting, wakes every connection (also a reply held
// back by a delay), and joins every thread. All members may be called from
// any thread; override callbacks run on connection threads without the
// server's lock held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace bw::testing::fakeapi {

// The path prefix of the API's current version.
inline constexpr std::string_view kAPIPrefix = "/api/v2";

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;           // as on the request line
  std::string path;             // target before '?', escapes kept
  std::string query;            // target after '?', "" when none
  std::string api_path;         // path below kAPIPrefix ("/events"); "" when outside it
  std::string endpoint;         // name of the matching endpoint ("Events.Create"); "" when none
  std::vector<Header> headers;  // in the order received
  std::string body;             // de-chunked and, when gzip, gunzipped
  size_t wire_body_size = 0;    // body bytes as sent (de-chunked, before gunzip)
  bool chunked = false;         // the body came chunked
  std::string decode_error;     // why a gzip body could not be read (then answered 400)

  // The value of the first header of that name (case-insensitive).
  std::optional<std::string> HeaderValue(std::string_view name) const;
  // The form-decoded value of the first query parameter of that name.
  std::optional<std::string> QueryParam(std::string_view key) const;
};

enum class Framing {
  kContentLength,   // "Content-Length: n"
  kChunked,         // "Transfer-Encoding: chunked"
  kCloseDelimited,  // no length; the body ends when the connection closes
};

struct Reply {
  int status = 200;
  std::string reason;           // "" for the usual phrase of the status
  std::vector<Header> headers;  // after the framing headers
  std::string body;             // sent with "Content-Type: application/json"
                                // unless headers name another
  Framing framing = Framing::kContentLength;
  // Held back this long before answering (cut short when the server stops).
  std::chrono::nanoseconds delay{0};
  // Close the connection without answering.
  bool drop = false;
};

// One endpoint of the API as the agent calls it.
struct Endpoint {
  std::string_view name;     // "Agents.CheckIn"
  std::string_view method;   // "POST"
  std::string_view pattern;  // below kAPIPrefix: "/hosts/*/agents/*/checkin"
};

// Every endpoint, in the one table that also picks their default replies.
const std::vector<Endpoint>& Endpoints();

// Whether an API path matches a pattern ("*" = one non-empty segment).
bool PathMatches(std::string_view pattern, std::string_view api_path);

struct Options {
  bool tls = false;
  uint16_t port = 0;  // on 127.0.0.1; 0: a free one
  // Where the API's paths start: its last segment is the version the client
  // adds to BaseURL(). A twin service under another version (the security
  // gateway's "/v1") is served by the same endpoint table.
  std::string prefix{kAPIPrefix};
  size_t max_header_bytes = 64 << 10;
  size_t max_body_bytes = 64 << 20;  // also the limit after gunzip
};

class Server {
 public:
  // Edits the reply (already holding the default) of one request.
  using Edit = std::function<void(const Request&, Reply&)>;

  static Result<std::unique_ptr<Server>> Start(const Options& options = {});

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>/api" ("https://..." with tls): the prefix
  // without its last segment.
  std::string BaseURL() const;
  // The self-signed certificate in PEM form ("" without tls).
  const std::string& CertificatePEM() const { return cert_pem_; }

  // Overrides for requests with that method ("" = any) whose API path
  // matches pattern. The newest matching override with uses left applies
  // (times = 0: every matching request; otherwise that many requests).
  void Override(std::string method, std::string pattern, Edit edit, int times = 0);
  // Replaces the reply.
  void SetReply(std::string method, std::string pattern, Reply reply, int times = 0);
  // Answers with the status and an empty body.
  void FailWith(std::string method, std::string pattern, int status, int times = 0);
  // Holds the usual reply back for delay.
  void Delay(std::string method, std::string pattern, std::chrono::nanoseconds delay,
             int times = 0);
  // Answers a redirect to location with an empty body.
  void Redirect(std::string method, std::string pattern, std::string location, int status = 302,
                int times = 0);
  // Closes the connection without answering.
  void Drop(std::string method, std::string pattern, int times = 0);
  void ClearOverrides();

  // A copy of every request recorded so far, oldest first.
  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  // Waits until at least n requests are recorded; false when timeout passed
  // first.
  bool WaitForRequests(size_t n, std::chrono::nanoseconds timeout) const;
  void ClearRequests();

 private:
  struct State;
  explicit Server(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
  uint16_t port_ = 0;
  std::string cert_pem_;
};

}  // namespace bw::testing::fakeapi
