/*
 * Runs a loopback HTTP/1.1 server that imitates AWS endpoints for tests. An acceptor thread starts
 * one thread per connection; each thread parses requests and routes them either to an
 * instance-metadata emulation (paths under /latest/) or to a Signature Version 4 check, followed
 * by model validation, scripted replies, registered handlers and built-in SSM parameter and
 * CloudWatch metric operations. All configuration and the log of received requests live in one
 * State guarded by a single mutex. Its condition variable wakes waiters when a request is recorded
 * and when the server stops. Servers come only from Start, and the destructor joins the acceptor
 * and every connection thread before closing sockets.
 */
#include "testing/fakeaws/server.h"

#include "testing/fakeaws/models.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <set>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "text/strings.h"

namespace bw::testing::fakeaws {
namespace {

// A header block still lacking its blank line after more than 65536 buffered bytes ends the
// connection without a reply.
constexpr std::size_t kMaxHeaderBytes = 64 << 10;
// A Content-Length above 16777216 bytes also ends the connection without a reply.
constexpr std::size_t kMaxBodyBytes = 16 << 20;

// Removes leading spaces and tabs and trailing spaces, tabs and carriage returns, so header values
// split from CRLF lines lose the '\r'.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// ---- Signature Version 4, verified from what arrived ----

std::string toHex(const unsigned char* p, std::size_t n) {
  // Lowercase hex, high nibble first, two digits per byte; e.g. byte 0x3a gives "3a", which is the
  // form SigV4 hashes and signatures are compared in.
  std::ostringstream os;
  for (std::size_t i = 0; i < n; i++) {
    static const char* d = "0123456789abcdef";
    os << d[p[i] >> 4] << d[p[i] & 0xf];
  }
  return os.str();
}

// SHA-256 of data as 64 lowercase hex characters; used both for the payload hash and for the hash
// of the canonical request.
std::string digestHex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  EVP_Q_digest(nullptr, "SHA256", nullptr, data.data(), data.size(), md, &len);
  return toHex(md, len);
}

// HMAC-SHA256 returned as the raw 32 bytes rather than hex, so each result can serve directly as
// the key of the next step in the signing-key chain.
std::string mac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Returns -1 for any character that is not a hex digit, which lets unescape keep a malformed
// escape literally.
int fromHex(char c) {
  if (std::isdigit(static_cast<unsigned char>(c))) return c - '0';
  c = text::LowerASCII(c);
  return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

// Percent-decodes s; with plus_is_space, '+' becomes a space as in form bodies. E.g. "a%2Fb" gives
// "a/b", while "%zz" or a '%' with fewer than two characters after it is copied as is.
std::string unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && fromHex(s[i + 1]) >= 0 && fromHex(s[i + 2]) >= 0) {
      out += static_cast<char>(fromHex(s[i + 1]) * 16 + fromHex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Keeps letters, digits and "-._~" and writes every other byte as uppercase %XX; '/' is kept only
// when path is true. E.g. "a b/c" gives "a%20b/c" as a path and "a%20b%2Fc" as a query part.
std::string escape(std::string_view s, bool path) {
  std::ostringstream os;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (path && c == '/')) {
      os << c;
    } else {
      static const char* d = "0123456789ABCDEF";
      os << '%' << d[c >> 4] << d[c & 0xf];
    }
  }
  return os.str();
}

// The parts of an Authorization header; date is the day from the credential scope, compared later
// with X-Amz-Date.
struct AuthFields {
  std::string key_id, date, region, service, signed_headers, signature;
};

// Accepts only "AWS4-HMAC-SHA256 " followed by comma-separated name=value pairs; a pair without
// '=' rejects the header, and a repeated name keeps its last value. Credential must split on '/'
// into exactly five parts ending in aws4_request, e.g. "KEY/DAY/REGION/SERVICE/aws4_request".
std::optional<AuthFields> parseAuthorization(std::string_view v) {
  constexpr std::string_view kAlg = "AWS4-HMAC-SHA256 ";
  if (v.substr(0, kAlg.size()) != kAlg) return std::nullopt;
  v.remove_prefix(kAlg.size());
  std::map<std::string, std::string> kv;
  std::stringstream ss{std::string(v)};
  std::string part;
  while (std::getline(ss, part, ',')) {
    std::string_view p = trim(part);
    auto eq = p.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    kv[std::string(p.substr(0, eq))] = std::string(p.substr(eq + 1));
  }
  AuthFields f;
  std::vector<std::string> scope;
  // Indexing kv inserts an empty Credential when none was sent, which then yields zero scope parts
  // and a rejection.
  std::stringstream cs(kv["Credential"]);
  while (std::getline(cs, part, '/')) scope.push_back(part);
  if (scope.size() != 5 || scope[4] != "aws4_request") return std::nullopt;
  f.key_id = scope[0];
  f.date = scope[1];
  f.region = scope[2];
  f.service = scope[3];
  f.signed_headers = kv["SignedHeaders"];
  f.signature = kv["Signature"];
  if (f.signed_headers.empty() || f.signature.empty()) return std::nullopt;
  return f;
}

// The signature the request should carry, from its own bytes.
std::string expectedSignature(const Request& r, const AuthFields& a, const std::string& secret,
                              const std::string& amz_date, std::string_view raw_query) {
  // Header names are used in the order the client listed them in SignedHeaders; the canonical
  // headers are rebuilt from that list, not re-sorted.
  std::vector<std::string> names;
  std::stringstream sh(a.signed_headers);
  for (std::string n; std::getline(sh, n, ';');) names.push_back(n);

  std::ostringstream canon;
  // The canonical request starts with the method and the path as it arrived in the target,
  // percent-encoded with '/' kept.
  canon << r.method << '\n' << escape(r.path, true) << '\n';
  std::vector<std::pair<std::string, std::string>> q;
  std::stringstream qs{std::string(raw_query)};
  // Each query pair is decoded and re-encoded so the canonical query does not depend on how the
  // client escaped it; a name without '=' gets an empty value, and pairs are sorted by name and
  // then value.
  for (std::string kv; std::getline(qs, kv, '&');) {
    if (kv.empty()) continue;
    auto eq = kv.find('=');
    q.emplace_back(escape(unescape(kv.substr(0, eq), false), false),
                   eq == std::string::npos ? "" : escape(unescape(kv.substr(eq + 1), false), false));
  }
  std::sort(q.begin(), q.end());
  for (std::size_t i = 0; i < q.size(); i++) canon << (i ? "&" : "") << q[i].first << '=' << q[i].second;
  canon << '\n';
  // Every request header matching a signed name case-insensitively contributes, with runs of
  // whitespace collapsed to one space and repeated headers joined by commas; a signed name with no
  // matching header still yields a "name:" line.
  for (const auto& n : names) {
    std::string joined;
    for (const auto& h : r.headers) {
      if (text::ToLowerASCII(h.name) != n) continue;
      std::string v;
      std::istringstream words(h.value);
      for (std::string w; words >> w;) v += (v.empty() ? "" : " ") + w;
      joined += (joined.empty() ? "" : ",") + v;
    }
    canon << n << ':' << joined << '\n';
  }
  // The blank line ends the header block, then come the signed header list and the hex SHA-256 of
  // the body, which is hashed even when empty.
  canon << '\n' << a.signed_headers << '\n' << digestHex(r.body);

  // The string to sign uses the full X-Amz-Date timestamp but only the day in the scope.
  std::string scope = a.date + "/" + a.region + "/" + a.service + "/aws4_request";
  std::string sts = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + digestHex(canon.str());
  // Signing key derivation: HMAC of the day under "AWS4" plus the secret, then chained through
  // region, service and "aws4_request"; the final HMAC over the string to sign is hex-encoded.
  std::string k = mac("AWS4" + secret, a.date);
  for (const std::string& s : {a.region, a.service, std::string("aws4_request")}) k = mac(k, s);
  std::string sig = mac(k, sts);
  return toHex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

// ssm and logs speak the JSON protocol (operation from X-Amz-Target, JSON errors); every other
// service is treated as form-encoded with an Action parameter and XML replies.
bool isJSONService(std::string_view s) { return s == "ssm" || s == "logs"; }

// Replaces only <, >, & and double quotes; apostrophes and control characters pass through
// unchanged.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Statuses not listed get the phrase "Status", so the status line is always well formed.
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// A canned reply for one service and operation, optionally limited to requests the matcher
// accepts.
struct ScriptEntry {
  std::string service, operation;
  Reply reply;
  // Decremented on each use and removed when it reaches zero; since only positive counts are
  // decremented, negative values never expire either.
  int left;  // 0: for ever
  Server::Matcher when;  // empty: every request of the operation
};

// secret signs requests; token must equal the X-Amz-Security-Token header, and an empty token
// means the header must be absent.
struct Key {
  std::string secret, token;
};

}  // namespace

// The body shape follows the protocol: JSON __type and message for ssm and logs, the
// Response/Errors XML for ec2, and the ErrorResponse XML for everything else, including the empty
// service used before authentication is parsed.
Reply ErrorReply(std::string_view service, int status, std::string_view code, std::string_view message) {
  Reply r;
  r.status = status;
  if (isJSONService(service)) {
    r.content_type = "application/x-amz-json-1.1";
    r.body = nlohmann::json{{"__type", code}, {"message", message}}.dump();
  } else if (service == "ec2") {
    r.content_type = "text/xml;charset=UTF-8";
    r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error><Code>" + xmlEscape(code) +
             "</Code><Message>" + xmlEscape(message) + "</Message></Error></Errors><RequestID>fake-req</RequestID></Response>";
  } else {
    r.content_type = "text/xml";
    r.body = "<ErrorResponse xmlns=\"http://fake/doc/\">\n  <Error>\n    <Type>Sender</Type>\n    <Code>" +
             xmlEscape(code) + "</Code>\n    <Message>" + xmlEscape(message) +
             "</Message>\n  </Error>\n  <RequestId>fake-req</RequestId>\n</ErrorResponse>\n";
  }
  return r;
}

// Returns the first header whose name matches case-insensitively; later headers of the same name
// are ignored.
std::optional<std::string> Request::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::EqualFoldASCII(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Scans the form body for the first pair whose decoded name equals key; a name without '=' yields
// an empty string and an absent name yields nullopt.
std::optional<std::string> Request::FormParam(std::string_view key) const {
  std::stringstream ss(body);
  for (std::string kv; std::getline(ss, kv, '&');) {
    auto eq = kv.find('=');
    if (unescape(kv.substr(0, eq), true) == key) {
      return eq == std::string::npos ? "" : unescape(kv.substr(eq + 1), true);
    }
  }
  return std::nullopt;
}

// All pairs in body order with duplicates kept and empty segments skipped.
std::vector<std::pair<std::string, std::string>> Request::FormParams() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::stringstream ss(body);
  for (std::string kv; std::getline(ss, kv, '&');) {
    if (kv.empty()) continue;
    auto eq = kv.find('=');
    out.emplace_back(unescape(kv.substr(0, eq), true), eq == std::string::npos ? "" : unescape(kv.substr(eq + 1), true));
  }
  return out;
}

struct Server::State {
  int listen_fd = -1;
  std::thread acceptor;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Set once by the destructor; the acceptor and silent metadata connections check it to exit.
  bool stopping = false;                 // guarded by mu
  std::list<std::thread> conns;          // guarded by mu
  // Descriptors are only appended while the server runs; the destructor shuts them down and closes
  // them.
  std::vector<int> conn_fds;             // guarded by mu
  // Every answered request is recorded in arrival order, including rejected ones, together with
  // the fields derived while answering it.
  std::vector<Request> requests;         // guarded by mu
  std::map<std::string, Key> keys;       // guarded by mu
  std::vector<ScriptEntry> scripts;           // guarded by mu
  std::map<std::pair<std::string, std::string>, Handler> handlers;  // guarded by mu
  std::map<std::string, Parameter> params;  // guarded by mu
  // Number of parameters returned per GetParametersByPath page.
  int page_size = 10;                    // guarded by mu
  std::vector<CloudWatchMetric> cw_metrics;  // guarded by mu
  int cw_page_size = 500;                    // guarded by mu
  std::map<std::string, std::string> metadata;  // guarded by mu
  // With times 2, the next two GETs of path fail and later ones are served normally; a count of
  // zero or less never reaches zero again, so that failure persists.
  std::map<std::string, std::pair<int, int>> metadata_failures;  // guarded by mu; path -> {status, times left}
  TokenMode token_mode = TokenMode::kRequired;  // guarded by mu
  int token_refusal = 405;               // guarded by mu
  // Tokens are never removed, so any token issued earlier stays valid for the server's lifetime.
  std::vector<std::string> tokens;       // guarded by mu
  int token_count = 0;                   // guarded by mu

  void acceptLoop();
  void serve(int fd);
  // Fills the reply; false: do not answer (silent metadata).
  bool answer(Request& req, std::string_view raw_query, Reply& reply);
  bool answerMetadata(Request& req, Reply& reply);
  void answerSigned(Request& req, std::string_view raw_query, Reply& reply);
  Reply getParametersByPath(const Request& req);
  Reply listMetrics(const Request& req);
  Reply getMetricStatistics(const Request& req);
};

// accept runs without the lock; the lock is taken afterwards so stopping is read consistently.
// Once stopping is set, a just-accepted socket is closed and the loop ends; EINTR and ECONNABORTED
// are retried, and any other error (such as accept failing after the destructor's shutdown) ends
// the loop.
void Server::State::acceptLoop() {
  while (true) {
    int fd = ::accept(listen_fd, nullptr, nullptr);
    std::lock_guard lock(mu);
    if (stopping) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Recording the descriptor lets the destructor shut it down to unblock the connection thread's
    // recv.
    conn_fds.push_back(fd);
    conns.emplace_back([this, fd] { serve(fd); });
  }
}

// Keep-alive loop per connection: read up to the blank line, parse the request line and headers,
// read exactly Content-Length body bytes, answer, and repeat. Any failed read or write or
// oversized input returns; the descriptor is closed only by the destructor.
void Server::State::serve(int fd) {
  std::string buf;
  char chunk[16384];
  auto fill = [&]() {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  auto writeAll = [&](std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  while (true) {
    std::size_t end;
    // buf may already hold the start of a pipelined next request, so the search runs before
    // reading more.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHeaderBytes || !fill()) return;
    }
    std::string head = buf.substr(0, end);
    // The extra 4 drops the CRLFCRLF separator so buf starts at the body.
    buf.erase(0, end + 4);
    Request req;
    std::istringstream hs(head);
    std::string line;
    std::getline(hs, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream rl(line);
    std::string version;
    rl >> req.method >> req.target >> version;
    while (std::getline(hs, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      // Lines without a colon are skipped; header names keep the case they were sent in.
      if (colon == std::string::npos) continue;
      req.headers.push_back({line.substr(0, colon), std::string(trim(std::string_view(line).substr(colon + 1)))});
    }
    std::size_t length = 0;
    // strtoull yields 0 for a non-numeric value, so such a request is treated as having no body.
    if (auto cl = req.HeaderValue("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
    if (length > kMaxBodyBytes) return;
    // The interim 100 Continue must be sent before reading the body, or a client waiting for it
    // would stall.
    if (auto ex = req.HeaderValue("Expect"); ex && text::EqualFoldASCII(*ex, "100-continue")) {
      if (!writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    while (buf.size() < length) {
      if (!fill()) return;
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);

    std::string_view target = req.target;
    if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
      req.proxied = true;
      std::size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    std::string_view raw_query;
    // Split at the first '?'; the raw, undecoded query is kept for the signature check.
    if (auto q = target.find('?'); q != std::string_view::npos) {
      raw_query = target.substr(q + 1);
      target = target.substr(0, q);
    }
    req.path = std::string(target);

    Reply reply;
    std::string query(raw_query);
    // answer returns false only in silent metadata mode: the thread then waits until the server
    // stops and never replies, so the client sees a timeout.
    if (!answer(req, query, reply)) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping; });
      return;
    }
    // Content-Length always states the body size, even for HEAD where the body itself is left out.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& h : reply.headers) out += h.name + ": " + h.value + "\r\n";
    out += "\r\n";
    if (req.method != "HEAD") out += reply.body;
    if (!writeAll(out)) return;
  }
}

bool Server::State::answer(Request& req, std::string_view raw_query, Reply& reply) {
  // Paths starting with /latest/ are served without signature checks; everything else must be
  // signed.
  if (req.path.rfind("/latest/", 0) == 0) return answerMetadata(req, reply);
  answerSigned(req, raw_query, reply);
  return true;
}

// The request is recorded before any decision, so silent, refused and failing metadata calls all
// appear in Requests. Checks run in order: silent mode, token endpoint, token validity, scripted
// failures, lookup.
bool Server::State::answerMetadata(Request& req, Reply& reply) {
  std::unique_lock lock(mu);
  req.metadata = true;
  req.operation = req.path;
  requests.push_back(req);
  cv.notify_all();
  reply.content_type = "text/plain";
  if (token_mode == TokenMode::kSilent) return false;
  // The token endpoint accepts only PUT, answers the configured status in refused mode, requires
  // the TTL header without checking its value, and issues tokens numbered fake-imds-token-1,
  // fake-imds-token-2 and so on.
  if (req.path == "/latest/api/token") {
    if (req.method != "PUT") {
      reply.status = 405;
      return true;
    }
    if (token_mode == TokenMode::kRefused) {
      reply.status = token_refusal;
      return true;
    }
    if (!req.HeaderValue("X-aws-ec2-metadata-token-ttl-seconds")) {
      reply.status = 400;
      return true;
    }
    tokens.push_back("fake-imds-token-" + std::to_string(++token_count));
    reply.body = tokens.back();
    return true;
  }
  auto tok = req.HeaderValue("X-aws-ec2-metadata-token");
  bool valid = tok && std::find(tokens.begin(), tokens.end(), *tok) != tokens.end();
  // A presented token must always be one issued here; a missing token is rejected only in
  // kRequired mode, so e.g. in kRefused mode requests without a token are served.
  if ((tok && !valid) || (token_mode == TokenMode::kRequired && !valid)) {
    reply.status = 401;
    return true;
  }
  // Failures apply only to GET and are checked after token validation, so a 401 does not use up a
  // failure.
  if (auto f = metadata_failures.find(req.path); req.method == "GET" && f != metadata_failures.end()) {
    reply.status = f->second.first;
    if (--f->second.second == 0) metadata_failures.erase(f);
    return true;
  }
  auto it = metadata.find(req.path);
  // Any method other than GET gets 404, even for a path that has metadata set.
  if (req.method != "GET" || it == metadata.end()) {
    reply.status = 404;
    return true;
  }
  reply.body = it->second;
  return true;
}

void Server::State::answerSigned(Request& req, std::string_view raw_query, Reply& reply) {
  // The mutex is held for the whole answer, including calls to scripted matchers and handlers;
  // since std::mutex is not recursive, those callbacks must not call Server members that lock it.
  std::unique_lock lock(mu);
  // Records the request with whatever fields were filled in so far, so a rejected request shows
  // how far it got (e.g. signature_ok stays false).
  auto finish = [&](Reply r) {
    requests.push_back(req);
    cv.notify_all();
    reply = std::move(r);
  };
  auto auth_text = req.HeaderValue("Authorization");
  std::optional<AuthFields> auth = auth_text ? parseAuthorization(*auth_text) : std::nullopt;
  // Without a parseable Authorization header the service is unknown, so the error uses the
  // ErrorResponse XML form.
  if (!auth) return finish(ErrorReply("", 403, "MissingAuthenticationToken", "Request is missing Authentication Token"));
  req.service = auth->service;
  req.region = auth->region;
  req.access_key_id = auth->key_id;
  if (isJSONService(req.service)) {
    std::string t = req.HeaderValue("X-Amz-Target").value_or("");
    // The operation is the text after the first '.' in X-Amz-Target, e.g.
    // "AmazonSSM.GetParametersByPath" gives "GetParametersByPath"; a target without '.' gives an
    // empty operation.
    req.operation = t.substr(t.find('.') == std::string::npos ? t.size() : t.find('.') + 1);
  } else {
    // The Action is read from the form body only, not from the query string.
    req.operation = req.FormParam("Action").value_or("");
  }
  const bool json = isJSONService(req.service);
  auto key = keys.find(auth->key_id);
  if (key == keys.end()) {
    return finish(ErrorReply(req.service, 403, json ? "UnrecognizedClientException" : "InvalidClientTokenId",
                             "The security token included in the request is invalid."));
  }
  std::string amz_date = req.HeaderValue("X-Amz-Date").value_or("");
  // Surrounding the list with ';' makes find match whole names only, e.g. ";host;" does not match
  // a signed "x-host".
  std::string signed_list = ";" + auth->signed_headers + ";";
  // X-Amz-Date must be 16 characters whose first 8 equal the credential day, and both x-amz-date
  // and host must be among the signed headers.
  bool date_ok = amz_date.size() == 16 && amz_date.substr(0, 8) == auth->date &&
                 signed_list.find(";x-amz-date;") != std::string::npos &&
                 signed_list.find(";host;") != std::string::npos;
  if (!date_ok || expectedSignature(req, *auth, key->second.secret, amz_date, raw_query) != auth->signature) {
    return finish(ErrorReply(req.service, 403, "SignatureDoesNotMatch",
                             "The request signature we calculated does not match the signature you provided. "
                             "Check your AWS Secret Access Key and signing method."));
  }
  auto token = req.HeaderValue("X-Amz-Security-Token");
  bool token_signed = signed_list.find(";x-amz-security-token;") != std::string::npos;
  // The session token must match exactly: a key registered with an empty token rejects any token
  // header, a key with a token requires it, and a sent token must itself be signed.
  if (token.value_or("") != key->second.token || (token && !token_signed)) {
    return finish(ErrorReply(req.service, 403, json ? "UnrecognizedClientException" : "InvalidClientTokenId",
                             "The security token included in the request is invalid."));
  }
  req.signature_ok = true;
  // Model validation runs only after authentication passes; a violation returns 400 with the
  // model's code and also records the error text on the request.
  if (HasModel(req.service, req.operation)) {
    req.model_checked = true;
    if (auto v = CheckModel(req)) {
      req.model_error = v->code + ": " + v->message;
      return finish(ErrorReply(req.service, 400, v->code, v->message));
    }
  }
  // Scripts are searched newest first, so a later Script call overrides an earlier one for the
  // same operation. std::next(it).base() is the forward iterator of the same element; the function
  // returns right after the erase, so the invalidated reverse iterator is not used again.
  for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
    if (it->service != req.service || it->operation != req.operation) continue;
    if (it->when && !it->when(req)) continue;
    Reply r = it->reply;
    if (it->left > 0 && --it->left == 0) scripts.erase(std::next(it).base());
    // Without an explicit content type the reply gets the default of its protocol.
    if (r.content_type.empty()) r.content_type = json ? "application/x-amz-json-1.1" : "text/xml";
    return finish(std::move(r));
  }
  // Handlers are consulted only when no script matches, and a registered handler takes precedence
  // over the built-in operations below.
  if (auto h = handlers.find({req.service, req.operation}); h != handlers.end()) {
    Reply r = h->second(req);
    if (r.content_type.empty()) r.content_type = json ? "application/x-amz-json-1.1" : "text/xml";
    return finish(std::move(r));
  }
  if (req.service == "ssm" && req.operation == "GetParametersByPath") return finish(getParametersByPath(req));
  if (req.service == "monitoring" && req.operation == "ListMetrics") return finish(listMetrics(req));
  if (req.service == "monitoring" && req.operation == "GetMetricStatistics") return finish(getMetricStatistics(req));
  if (json) return finish(ErrorReply(req.service, 400, "UnknownOperationException", ""));
  return finish(ErrorReply(req.service, 400, "InvalidAction", "Could not find operation " + req.operation));
}

Reply Server::State::getParametersByPath(const Request& req) {
  // Parsing without exceptions marks bad JSON as discarded, so malformed input returns a
  // ValidationException instead of throwing.
  auto in = nlohmann::json::parse(req.body, nullptr, false);
  if (in.is_discarded() || !in.is_object() || !in.contains("Path") || !in["Path"].is_string()) {
    return ErrorReply("ssm", 400, "ValidationException", "invalid request");
  }
  std::string path = in["Path"];
  bool recursive = in.value("Recursive", false);
  bool decrypt = in.value("WithDecryption", false);
  std::size_t start = 0;
  // NextToken is "page-N", where N is the index in the sorted match list at which the page starts.
  if (in.contains("NextToken")) {
    std::string tok = in["NextToken"];
    if (tok.rfind("page-", 0) != 0) return ErrorReply("ssm", 400, "InvalidNextToken", "The specified token is not valid.");
    start = std::stoul(tok.substr(5));
  }
  // The trailing '/' makes "/app" match "/app/x" but not "/apps/x".
  std::string prefix = path.back() == '/' ? path : path + "/";
  std::vector<const Parameter*> found;
  // params is a std::map, so matches come in name order and page boundaries stay stable between
  // calls.
  for (const auto& [name, p] : params) {
    if (name.rfind(prefix, 0) != 0) continue;
    // Non-recursive requests keep direct children only: with prefix "/app/", "/app/x" is included
    // and "/app/x/y" is not.
    if (!recursive && name.find('/', prefix.size()) != std::string::npos) continue;
    found.push_back(&p);
  }
  nlohmann::json out = {{"Parameters", nlohmann::json::array()}};
  // E.g. 25 matches with page_size 10: start 10 gives end 20 and NextToken "page-20"; start 20
  // gives end 25 and no NextToken.
  std::size_t end = std::min(found.size(), start + static_cast<std::size_t>(page_size));
  for (std::size_t i = start; i < end; i++) {
    const Parameter& p = *found[i];
    // SecureString values are masked unless WithDecryption is true, and Version is always 1.
    out["Parameters"].push_back({{"Name", p.name},
                                 {"Type", p.secure ? "SecureString" : "String"},
                                 {"Value", p.secure && !decrypt ? "AQICAHencrypted" : p.value},
                                 {"Version", 1}});
  }
  if (end < found.size()) out["NextToken"] = "page-" + std::to_string(end);
  Reply r;
  r.content_type = "application/x-amz-json-1.1";
  r.body = out.dump();
  return r;
}

namespace {

// Wraps inner XML in <OpResponse><OpResult> elements with the CloudWatch namespace and a fixed
// request id.
std::string cwResponse(std::string_view op, std::string_view inner) {
  return "<" + std::string(op) + "Response xmlns=\"http://monitoring.amazonaws.com/doc/2010-08-01/\"><" +
         std::string(op) + "Result>" + std::string(inner) + "</" + std::string(op) + "Result><ResponseMetadata>" +
         "<RequestId>fake-req</RequestId></ResponseMetadata></" + std::string(op) + "Response>";
}

// Reads Dimensions.member.1.Name, .2.Name and so on until the first missing name, so a gap ends
// the list; a missing Value becomes empty.
std::vector<std::pair<std::string, std::string>> formDimensions(const Request& req) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 1;; i++) {
    auto name = req.FormParam("Dimensions.member." + std::to_string(i) + ".Name");
    if (!name) return out;
    out.emplace_back(*name, req.FormParam("Dimensions.member." + std::to_string(i) + ".Value").value_or(""));
  }
}

// Seconds since the epoch as UTC in the form YYYY-MM-DDTHH:MM:SSZ.
std::string formatTime(std::int64_t unix_seconds) {
  std::time_t t = unix_seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Interpreted as UTC via timegm; characters after the seconds, such as a trailing "Z", are
// ignored, and text that does not parse yields 0.
std::int64_t parseTime(const std::string& s) {
  std::tm tm{};
  if (strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return 0;
  return timegm(&tm);
}

// Seventeen significant digits let a double be printed without losing precision, e.g. 0.1 prints
// as 0.10000000000000001.
std::string number(double v) {
  std::ostringstream os;
  os.precision(17);
  os << v;
  return os.str();
}

}  // namespace

// Namespace and MetricName filter only when given. Each dimension filter needs some dimension of
// the metric with that name, and also with that value unless the filter's value is empty; e.g.
// {InstanceId, ""} matches any metric that has an InstanceId dimension.
Reply Server::State::listMetrics(const Request& req) {
  auto ns = req.FormParam("Namespace");
  auto name = req.FormParam("MetricName");
  auto filters = formDimensions(req);
  std::vector<const CloudWatchMetric*> found;
  for (const auto& m : cw_metrics) {
    if ((ns && m.ns != *ns) || (name && m.name != *name)) continue;
    bool all = true;
    for (const auto& [fn, fv] : filters) {
      bool one = false;
      for (const auto& [dn, dv] : m.dimensions) one = one || (dn == fn && (fv.empty() || dv == fv));
      all = all && one;
    }
    if (all) found.push_back(&m);
  }
  std::size_t start = 0;
  if (auto tok = req.FormParam("NextToken")) {
    // Tokens have the form "cw-page-N", N being the start index in the match list.
    if (tok->rfind("cw-page-", 0) != 0) return ErrorReply("monitoring", 400, "InvalidNextToken", "invalid token");
    start = std::stoul(tok->substr(8));
  }
  std::size_t end = std::min(found.size(), start + static_cast<std::size_t>(cw_page_size));
  std::string inner = "<Metrics>";
  for (std::size_t i = start; i < end; i++) {
    inner += "<member><Namespace>" + xmlEscape(found[i]->ns) + "</Namespace><MetricName>" + xmlEscape(found[i]->name) +
             "</MetricName><Dimensions>";
    for (const auto& [dn, dv] : found[i]->dimensions) {
      inner += "<member><Name>" + xmlEscape(dn) + "</Name><Value>" + xmlEscape(dv) + "</Value></member>";
    }
    inner += "</Dimensions></member>";
  }
  inner += "</Metrics>";
  if (end < found.size()) inner += "<NextToken>cw-page-" + std::to_string(end) + "</NextToken>";
  Reply r;
  r.content_type = "text/xml";
  r.body = cwResponse("ListMetrics", inner);
  return r;
}

// Metrics must match namespace, name and the whole dimension list exactly, including order and
// count. Datapoints are kept when start <= time < end; since unparseable times become 0, a request
// missing both StartTime and EndTime fails the start-before-end check.
Reply Server::State::getMetricStatistics(const Request& req) {
  auto ns = req.FormParam("Namespace").value_or("");
  auto name = req.FormParam("MetricName").value_or("");
  auto dims = formDimensions(req);
  std::int64_t from = parseTime(req.FormParam("StartTime").value_or(""));
  std::int64_t to = parseTime(req.FormParam("EndTime").value_or(""));
  if (from >= to) {
    return ErrorReply("monitoring", 400, "InvalidParameterCombination",
                      "The parameter StartTime must be less than the parameter EndTime.");
  }
  // A datapoint statistic is written only when it was requested and the datapoint has a value for
  // it; Unit is always None.
  std::set<std::string> stats;
  for (int i = 1;; i++) {
    auto s = req.FormParam("Statistics.member." + std::to_string(i));
    if (!s) break;
    stats.insert(*s);
  }
  std::string inner = "<Label>" + xmlEscape(name) + "</Label><Datapoints>";
  for (const auto& m : cw_metrics) {
    if (m.ns != ns || m.name != name || m.dimensions != dims) continue;
    for (const auto& d : m.datapoints) {
      if (d.unix_seconds < from || d.unix_seconds >= to) continue;
      inner += "<member><Timestamp>" + formatTime(d.unix_seconds) + "</Timestamp>";
      auto add = [&](const char* tag, const std::optional<double>& v) {
        if (v && stats.contains(tag)) inner += std::string("<") + tag + ">" + number(*v) + "</" + tag + ">";
      };
      add("SampleCount", d.sample_count);
      add("Sum", d.sum);
      add("Minimum", d.minimum);
      add("Maximum", d.maximum);
      inner += "<Unit>None</Unit></member>";
    }
  }
  inner += "</Datapoints>";
  Reply r;
  r.content_type = "text/xml";
  r.body = cwResponse("GetMetricStatistics", inner);
  return r;
}

Result<std::unique_ptr<Server>> Server::Start() {
  auto st = std::make_unique<State>();
  st->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (st->listen_fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(st->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(st->listen_fd, 64) != 0 ||
      ::getsockname(st->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string e = std::strerror(errno);
    ::close(st->listen_fd);
    return Fail("listen: " + e);
  }
  std::uint16_t port = ntohs(addr.sin_port);
  // The acceptor gets a raw State pointer; it stays valid because the Server owns the State and
  // its destructor joins the acceptor before the State is freed.
  State* raw = st.get();
  st->acceptor = std::thread([raw] { raw->acceptLoop(); });
  auto server = std::unique_ptr<Server>(new Server(std::move(st)));
  server->port_ = port;
  return server;
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Shutting down connection sockets and setting stopping under the lock unblocks recv calls and
// wakes silent waiters; shutting down the listening socket makes accept return. The acceptor is
// joined before the connection list is taken, so no thread can be added after the swap, and
// descriptors are closed only after every thread has ended.
Server::~Server() {
  std::list<std::thread> conns;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (int fd : state_->conn_fds) ::shutdown(fd, SHUT_RDWR);
    state_->cv.notify_all();
  }
  ::shutdown(state_->listen_fd, SHUT_RDWR);
  state_->acceptor.join();
  {
    std::lock_guard lock(state_->mu);
    conns.swap(state_->conns);
  }
  for (auto& t : conns) t.join();
  for (int fd : state_->conn_fds) ::close(fd);
  ::close(state_->listen_fd);
}

std::string Server::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Registering the same access key id again replaces its secret and token.
void Server::AddKey(std::string access_key_id, std::string secret, std::string session_token) {
  std::lock_guard lock(state_->mu);
  state_->keys[std::move(access_key_id)] = Key{std::move(secret), std::move(session_token)};
}

void Server::Script(std::string service, std::string operation, Reply reply, int times) {
  Script(std::move(service), std::move(operation), Matcher(), std::move(reply), times);
}

void Server::Script(std::string service, std::string operation, Matcher when, Reply reply, int times) {
  std::lock_guard lock(state_->mu);
  state_->scripts.push_back({std::move(service), std::move(operation), std::move(reply), times, std::move(when)});
}

void Server::Handle(std::string service, std::string operation, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->handlers[{std::move(service), std::move(operation)}] = std::move(handler);
}

void Server::ScriptError(std::string service, std::string operation, int status, std::string code,
                         std::string message, int times) {
  Reply r = ErrorReply(service, status, code, message);
  Script(std::move(service), std::move(operation), std::move(r), times);
}

void Server::AddCloudWatchMetric(CloudWatchMetric m) {
  std::lock_guard lock(state_->mu);
  state_->cw_metrics.push_back(std::move(m));
}

// Values below 1 are raised to 1.
void Server::SetCloudWatchPageSize(int n) {
  std::lock_guard lock(state_->mu);
  state_->cw_page_size = n < 1 ? 1 : n;
}

void Server::PutParameter(Parameter p) {
  std::lock_guard lock(state_->mu);
  // The name is copied before p is moved, so the map key is not read from a moved-from object.
  std::string name = p.name;
  state_->params[name] = std::move(p);
}

void Server::SetPageSize(int n) {
  std::lock_guard lock(state_->mu);
  state_->page_size = n;
}

void Server::SetMetadata(std::string path, std::string body) {
  std::lock_guard lock(state_->mu);
  state_->metadata[std::move(path)] = std::move(body);
}

void Server::FailMetadata(std::string path, int status, int times) {
  std::lock_guard lock(state_->mu);
  state_->metadata_failures[std::move(path)] = {status, times};
}

void Server::SetTokenMode(TokenMode mode, int token_refusal_status) {
  std::lock_guard lock(state_->mu);
  state_->token_mode = mode;
  // The refusal status takes effect only in kRefused mode.
  state_->token_refusal = token_refusal_status;
}

// Returns a copy, so later requests do not change the caller's vector.
std::vector<Request> Server::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

// True once at least n requests are recorded in total, counting those before the call; false if
// the timeout passes first. ClearRequests resets the count.
bool Server::WaitForRequests(std::size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

// Clears only the request log; keys, scripts, tokens and other settings stay.
void Server::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
}

}  // namespace bw::testing::fakeaws
