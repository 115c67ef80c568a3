/*
 * A loopback HTTP/1.x server that stands in for the API in tests. Start binds and listens; an
 * acceptor thread hands each connection to a thread of its own. That thread parses requests,
 * unpacks chunked or gzip bodies, routes paths under the prefix through kEndpoints to a default
 * reply, and records each request. Tests read the recorded requests and add overrides, which edit
 * the replies of matching requests, newest rule first, for a number of uses or without limit. One
 * mutex guards requests, overrides, credentials and open descriptors. The destructor stops the
 * loop, wakes blocked reads and joins every thread.
 */
#include "testing/fakeapi/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "api-client/records.h"
#include "api-client/records_internal.h"
#include "api-client/records_json.h"
#include "testing/certs/certs.h"
#include "testing/gzip/gzip.h"
#include "testing/io/io.h"
#include "text/strings.h"

namespace bw::testing::fakeapi {
namespace {

// How an endpoint answers when no override says otherwise.
enum class Answer {
  kEmpty,           // 200, empty body: the client expects nothing back
  kEmptyObject,     // 200, "{}": the client decodes a JSON object of strings
  kHostList,        // 200, {"data":[...]}: one host when the query names an id
  kGetCredentials,  // the stored credentials of (host, type), else 404
  kSetCredentials,  // stores the body as the credentials of (host, type)
};

// Pairs a public Endpoint with the built-in reply kind that defaultReply produces for it.
struct EndpointEntry {
  Endpoint endpoint;
  Answer answer;
};

// Every endpoint the agent calls, below kAPIPrefix, with its default reply.
const EndpointEntry kEndpoints[] = {
    {{"Agents.CheckIn", "POST", "/hosts/*/agents/*/checkin"}, Answer::kEmpty},
    {{"Agents.PublishFeatures", "POST", "/hosts/*/agents/*/features"}, Answer::kEmpty},
    {{"Agents.GetConfig", "GET", "/hosts/*/agents/*/config"}, Answer::kEmptyObject},
    {{"Agents.ReportConfig", "PUT", "/hosts/*/agents/*/config/current"}, Answer::kEmptyObject},
    {{"Agents.SendProfile", "POST", "/hosts/*/agents/*/profiles/*"}, Answer::kEmpty},
    {{"Asserts.Create", "POST", "/asserts/asserts"}, Answer::kEmpty},
    {{"Events.Create", "POST", "/events"}, Answer::kEmpty},
    {{"Hosts.List", "GET", "/hosts"}, Answer::kHostList},
    {{"Hosts.GetCredentials", "GET", "/hosts/*/credentials"}, Answer::kGetCredentials},
    {{"Hosts.SetCredentials", "PUT", "/hosts/*/credentials"}, Answer::kSetCredentials},
    {{"Hosts.ModifyProperties", "PUT", "/hosts/*"}, Answer::kEmpty},
    {{"Hosts.ReportVariables", "PUT", "/hosts/*/variables"}, Answer::kEmpty},
    {{"Hosts.ModifyTags", "PUT", "/hosts/*/tags"}, Answer::kEmpty},
    {{"Queries.BulkCreate", "PUT", "/queries"}, Answer::kEmpty},
    {{"Queries.AddSamples", "POST", "/queries/samples"}, Answer::kEmpty},
};

// Strips only spaces and tabs from both ends; the result is a view into s.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Keeps empty fields, so n separators give n+1 pieces. For example, "/a/b" on '/' gives "", "a"
// and "b", and an empty string gives one empty piece, so the result is never empty.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t end = s.find(sep, start);
    out.push_back(
        s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Turns '+' into a space and %XX into one byte. The test i + 2 < s.size() needs two characters
// after the '%'; when they do not parse completely as base 16, the '%' is kept and the following
// characters are copied as they are.
std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (r.ec == std::errc() && r.ptr == s.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
      } else {
        out.push_back('%');
      }
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Codes not in the table get a phrase built from the number, e.g. 418 gives "Status 418".
std::string reasonPhrase(int status) {
  static const std::map<int, std::string> kPhrases = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {413, "Request Entity Too Large"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  const auto it = kPhrases.find(status);
  return it == kPhrases.end() ? "Status " + std::to_string(status) : it->second;
}

// One accepted connection, plain or TLS, with a read buffer.
class Conn {
 public:
  // Does not own fd or ssl; serve frees and closes both after the Conn is gone.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Bytes up to delim (not included; delim is consumed). False on end of
  // input, on an error or when more than max bytes come without delim.
  bool readUntil(std::string_view delim, size_t max, std::string* out, bool* too_long) {
    *too_long = false;
    // The search restarts from searched rather than pos_, so bytes already scanned are not scanned
    // again each time more data arrives.
    size_t searched = pos_;
    while (true) {
      const size_t at = buf_.find(delim, searched);
      if (at != std::string::npos) {
        out->assign(buf_, pos_, at - pos_);
        pos_ = at + delim.size();
        compact();
        return true;
      }
      // The limit applies only after a failed search, to the unconsumed bytes. A complete head
      // longer than max that is already buffered is still returned.
      if (buf_.size() - pos_ > max) {
        *too_long = true;
        return false;
      }
      // The search backs up delim.size() - 1 bytes so a delimiter split across two reads is still
      // found. With "\r\n\r\n" and 10 buffered bytes, the next search starts at byte 7.
      searched =
          buf_.size() >= delim.size() ? std::max(pos_, buf_.size() - delim.size() + 1) : pos_;
      if (!fill()) return false;
    }
  }

  // Appends rather than assigns, so chunk data accumulates in one string. Returns false if input
  // ends first, and then out is unchanged.
  bool readExact(size_t n, std::string* out) {
    while (buf_.size() - pos_ < n) {
      if (!fill()) return false;
    }
    out->append(buf_, pos_, n);
    pos_ += n;
    compact();
    return true;
  }

  // Plain sockets use MSG_NOSIGNAL so a closed peer raises no SIGPIPE. TLS writes are capped at 1
  // MiB per call because SSL_write takes an int, and a TLS failure is reported to io::WriteAll as
  // -1 with errno EIO.
  bool writeAll(std::string_view data) {
    return io::WriteAll(data, [this](const char* p, size_t n) -> ssize_t {
      if (ssl_ == nullptr) return ::send(fd_, p, n, MSG_NOSIGNAL);
      const int w = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
      if (w > 0) return w;
      errno = EIO;
      return -1;
    });
  }


 private:
  // Performs one read into buf_. Only a plain recv interrupted by a signal is retried; end of
  // input or any error returns false, which every caller treats as the connection ending.
  bool fill() {
    char tmp[16384];
    while (true) {
      ssize_t n;
      if (ssl_ != nullptr) {
        n = SSL_read(ssl_, tmp, sizeof tmp);
        if (n <= 0) return false;
      } else {
        n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
      }
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  // Drops consumed bytes only after more than 64 KiB have piled up, so most reads just advance
  // pos_ instead of shifting the buffer.
  void compact() {
    if (pos_ > (1 << 16)) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }

  int fd_;
  SSL* ssl_;
  std::string buf_;
  // Start of the unconsumed bytes in buf_.
  size_t pos_ = 0;
};

// One test-installed edit of replies, for method (empty means any method) and a path pattern under
// the prefix.
struct OverrideRule {
  std::string method;
  std::string pattern;
  Server::Edit edit;
  // Counts down with each use; serveOne sets -1 on a used-up rule, which stays in the list but
  // never matches again.
  int left;  // 0: unlimited
};

// done is shared with the thread so the acceptor can tell, without blocking, which threads are
// ready to be joined.
struct ConnThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

// Everything the server's threads share; Server owns it and joins those threads before it is
// destroyed.
struct Server::State {
  Options options;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // a byte on wake[1] ends the accept loop
  SSL_CTX* ssl_ctx = nullptr;
  std::thread acceptor;
  std::list<ConnThread> conns;  // only the acceptor touches it until it is joined
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  // Signalled when a request is recorded and when the server stops.
  mutable std::condition_variable cv;
  std::vector<Request> requests;                   // guarded by mu
  std::vector<OverrideRule> overrides;             // guarded by mu
  std::map<std::string, std::string> credentials;  // guarded by mu; "<host>?<type>" -> body
  // Descriptors still being served, so the destructor can shut each one down.
  std::set<int> live_fds;                          // guarded by mu

  // Runs only after Server's destructor has joined every thread, so nothing uses these descriptors
  // or the context by then.
  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
    if (ssl_ctx != nullptr) SSL_CTX_free(ssl_ctx);
  }

  void acceptLoop();
  void serve(int fd);
  // Serves one request; false when the connection must close.
  bool serveOne(Conn& c);
  Reply defaultReply(const EndpointEntry* entry, const Request& req);
  // Sends a bodiless error with Connection: close; passing GET keeps writeReply's HEAD rule out of
  // play.
  void answerError(Conn& c, int status) {
    Reply r;
    r.status = status;
    writeReply(c, "GET", r, true);
  }
  static bool writeReply(Conn& c, std::string_view method, const Reply& r, bool close);
};

// Waits in poll on the listener and the wake pipe. A set stopping flag ends the loop. Each
// accepted socket gets its own thread, and finished threads are joined when the next connection is
// accepted.
void Server::State::acceptLoop() {
  while (true) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    // Any poll failure other than an interrupted call ends the loop.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (stopping.load()) break;
    // Woken only by the pipe or an interrupt, with no pending connection, so the loop checks
    // again.
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Reap the threads of connections that ended.
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    {
      // stopping is checked again under mu. The destructor sets it and shuts down live_fds under
      // the same lock, so a socket accepted meanwhile is either closed here or registered in time
      // to be shut down.
      std::lock_guard lock(mu);
      if (stopping.load()) {
        ::close(fd);
        break;
      }
      live_fds.insert(fd);
    }
    // TCP_NODELAY sends small replies at once instead of holding them back.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns.push_back({std::thread([this, fd, done] {
                       serve(fd);
                       done->store(true);
                     }),
                     done});
  }
}

// Runs the TLS handshake when a context is set, then serves requests until one ends the connection
// or the server stops. The descriptor leaves live_fds before it is closed, so the destructor never
// shuts down a number the system might have reused.
void Server::State::serve(int fd) {
  SSL* ssl = nullptr;
  bool ok = true;
  if (ssl_ctx != nullptr) {
    ssl = SSL_new(ssl_ctx);
    ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
  }
  if (ok) {
    Conn c(fd, ssl);
    while (!stopping.load() && serveOne(c)) {
    }
  }
  {
    std::lock_guard lock(mu);
    live_fds.erase(fd);
  }
  if (ssl != nullptr) {
    // SSL_shutdown is sent only after a completed handshake.
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  // Empties this thread's OpenSSL error queue, which a failed handshake or read can leave filled.
  ERR_clear_error();
  ::close(fd);
}

// Reads one request head, reads and decodes its body, routes it, records it, applies the newest
// matching override and writes the reply. Returns true only when the connection stays open.
bool Server::State::serveOne(Conn& c) {
  std::string head;
  bool too_long = false;
  if (!c.readUntil("\r\n\r\n", options.max_header_bytes, &head, &too_long)) {
    // Only an oversized head gets an answer; end of input or a read error closes the connection
    // silently.
    if (too_long) answerError(c, 431);
    return false;
  }

  Request req;
  bool http10 = false;
  // Lines are split on '\n' alone, and each drops its own trailing '\r'. Because split never
  // returns an empty vector, lines[0] always exists.
  const auto lines = split(head, '\n');
  {
    std::string_view line = lines[0];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto parts = split(line, ' ');
    // The request line must be method, target and an HTTP/1.x version, separated by single spaces.
    if (parts.size() != 3 || parts[0].empty() || parts[1].empty() ||
        parts[2].substr(0, 7) != "HTTP/1.") {
      answerError(c, 400);
      return false;
    }
    req.method = parts[0];
    req.target = parts[1];
    // Only HTTP/1.0 closes after the reply by default.
    http10 = parts[2] == "HTTP/1.0";
    for (size_t i = 1; i < lines.size(); i++) {
      std::string_view l = lines[i];
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      const size_t colon = l.find(':');
      // Rejects header lines with no name and lines that start with whitespace.
      if (colon == std::string_view::npos || colon == 0 || l[0] == ' ' || l[0] == '\t') {
        answerError(c, 400);
        return false;
      }
      req.headers.push_back(
          {std::string(l.substr(0, colon)), std::string(trim(l.substr(colon + 1)))});
    }
  }
  // For example, target "/api/v1/hosts?id=3" with prefix "/api/v1" gives path "/api/v1/hosts",
  // query "id=3" and api_path "/hosts". A path equal to the prefix, or not under it, leaves
  // api_path empty, and such a request is answered 404 unless its body fails to decode.
  const size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  const std::string& prefix = options.prefix;
  if (req.path.size() > prefix.size() && req.path.compare(0, prefix.size(), prefix) == 0 &&
      req.path[prefix.size()] == '/') {
    req.api_path = req.path.substr(prefix.size());
  }

  // A Connection header can override this default either way. Only the first such header is read,
  // and a value with several tokens matches neither check.
  bool keep_alive = !http10;
  if (auto conn = req.HeaderValue("Connection"); conn && text::EqualFoldASCII(*conn, "close"))
    keep_alive = false;
  if (auto conn = req.HeaderValue("Connection"); conn && text::EqualFoldASCII(*conn, "keep-alive"))
    keep_alive = true;

  // The body, GETs included.
  const auto te = req.HeaderValue("Transfer-Encoding");
  // Any Transfer-Encoding containing "chunked" takes precedence, and Content-Length is then
  // ignored.
  req.chunked = te && text::ToLowerASCII(*te).find("chunked") != std::string::npos;
  std::optional<size_t> length;
  if (!req.chunked) {
    if (auto cl = req.HeaderValue("Content-Length")) {
      size_t n = 0;
      const auto r = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      // Anything other than a whole decimal number is answered 400.
      if (cl->empty() || r.ec != std::errc() || r.ptr != cl->data() + cl->size()) {
        answerError(c, 400);
        return false;
      }
      length = n;
    }
  }
  // The check comes before reading, so an oversized declared body is refused without being read.
  if (length && *length > options.max_body_bytes) {
    answerError(c, 413);
    return false;
  }
  // The interim 100 response goes out before the body is read, for clients that wait for it.
  if (auto expect = req.HeaderValue("Expect"); expect && text::EqualFoldASCII(*expect, "100-continue")) {
    if (!c.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  std::string wire;
  if (req.chunked) {
    while (true) {
      std::string line;
      // The chunk-size line may hold at most 1024 bytes; anything after ';' is ignored, and the
      // size is hex, e.g. "1a" is 26 bytes.
      if (!c.readUntil("\r\n", 1024, &line, &too_long)) {
        if (too_long) answerError(c, 400);
        return false;
      }
      const std::string_view size_text = trim(std::string_view(line).substr(0, line.find(';')));
      size_t n = 0;
      const auto r = std::from_chars(size_text.data(), size_text.data() + size_text.size(), n, 16);
      if (size_text.empty() || r.ec != std::errc() ||
          r.ptr != size_text.data() + size_text.size()) {
        answerError(c, 400);
        return false;
      }
      // The zero-size chunk ends the body; trailers are read and discarded up to the empty line.
      if (n == 0) {
        // Trailers up to the empty line.
        do {
          if (!c.readUntil("\r\n", options.max_header_bytes, &line, &too_long)) return false;
        } while (!line.empty());
        break;
      }
      // The cap applies to the running total: with a 1000-byte limit, chunks of 600 and 500 bytes
      // are refused at the second.
      if (wire.size() + n > options.max_body_bytes) {
        answerError(c, 413);
        return false;
      }
      std::string crlf;
      // Each chunk's data must be followed by CRLF.
      if (!c.readExact(n, &wire) || !c.readExact(2, &crlf)) return false;
      if (crlf != "\r\n") {
        answerError(c, 400);
        return false;
      }
    }
  } else if (length) {
    if (!c.readExact(*length, &wire)) return false;
  }
  // Size as received, before any gzip decoding.
  req.wire_body_size = wire.size();
  const auto encoding = req.HeaderValue("Content-Encoding");
  // An empty body is stored as it is, whatever Content-Encoding says.
  if (wire.empty() || !encoding || trim(*encoding).empty() ||
      text::EqualFoldASCII(trim(*encoding), "identity")) {
    req.body = std::move(wire);
  } else if (text::EqualFoldASCII(trim(*encoding), "gzip")) {
    // Decoding is capped at max_body_bytes as well. A failed decode keeps the raw bytes and sets
    // decode_error, which makes the reply 400 below.
    auto plain = testing::gzip::Gunzip(wire, options.max_body_bytes);
    if (plain) {
      req.body = std::move(*plain);
    } else {
      req.decode_error = plain.error().Text();
      req.body = std::move(wire);
    }
  } else {
    req.decode_error = "unsupported Content-Encoding " + *encoding;
    req.body = std::move(wire);
  }

  // Route.
  const EndpointEntry* entry = nullptr;
  // path_known tells a known path with the wrong method (405) apart from an unknown path (404).
  bool path_known = false;
  if (!req.api_path.empty()) {
    for (const auto& e : kEndpoints) {
      if (!PathMatches(e.endpoint.pattern, req.api_path)) continue;
      path_known = true;
      // The first entry matching both pattern and method wins.
      if (e.endpoint.method == req.method) {
        entry = &e;
        break;
      }
    }
  }
  if (entry != nullptr) req.endpoint = entry->endpoint.name;

  // A decode error takes precedence over routing.
  Reply reply;
  if (!req.decode_error.empty()) {
    reply.status = 400;
  } else if (entry != nullptr) {
    reply = defaultReply(entry, req);
  } else {
    reply.status = path_known ? 405 : 404;
  }

  Edit edit;
  {
    // The request is recorded and waiters are woken before the reply is written, so a test can see
    // a request whose reply has not yet gone out.
    std::lock_guard lock(mu);
    requests.push_back(req);
    cv.notify_all();
    // Newest rule first, so a later Override shadows an earlier one for the same requests. Rules
    // match only requests under the prefix.
    for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
      if ((it->method.empty() || it->method == req.method) && !req.api_path.empty() &&
          PathMatches(it->pattern, req.api_path) && it->left >= 0) {
        edit = it->edit;
        // With times 2, left goes 2, then 1, then -1, and the rule is skipped from then on. A 0
        // stored at creation keeps meaning unlimited.
        if (it->left > 0 && --it->left == 0) it->left = -1;  // used up
        break;
      }
    }
  }
  // The edit runs after mu has been released.
  if (edit) edit(req, reply);

  if (reply.delay.count() > 0) {
    std::unique_lock lock(mu);
    // The wait is on cv, so the destructor's notify cuts a delay short. When stopping, the
    // connection closes without a reply.
    if (cv.wait_for(lock, reply.delay, [this] { return stopping.load(); })) return false;
  }
  // A dropped request stays recorded, but the connection closes without any reply bytes.
  if (reply.drop) return false;
  // A reply with neither a length nor chunking ends only when the connection closes.
  if (reply.framing == Framing::kCloseDelimited) keep_alive = false;
  if (!writeReply(c, req.method, reply, !keep_alive)) return false;
  return keep_alive;
}

// Builds the built-in reply for a routed request: status 200 unless noted, with a body chosen by
// the entry's Answer.
Reply Server::State::defaultReply(const EndpointEntry* entry, const Request& req) {
  Reply r;
  switch (entry->answer) {
    case Answer::kEmpty:
      break;
    case Answer::kEmptyObject:
      r.body = "{}";
      break;
    case Answer::kHostList: {
      api_client::hostList list;
      list.Data.emplace();
      uint64_t id = 0;
      // Only an id that parses completely as an unsigned decimal yields a host; otherwise the list
      // is empty. For example, id=7 gives one host with ID 7 named "host-7".
      const auto want = req.QueryParam("id");
      const auto parsed = want ? std::from_chars(want->data(), want->data() + want->size(), id)
                               : std::from_chars_result{};
      if (want && !want->empty() && parsed.ec == std::errc() &&
          parsed.ptr == want->data() + want->size()) {
        api_client::Host h;
        h.ID = id;
        h.UUID = "fakeapi-host-" + *want;
        h.Name = "host-" + *want;
        h.Type = "mysql";
        h.Description = "MySQL on " + h.Name;
        h.Tags.emplace();
        list.Data->push_back(std::move(h));
      }
      r.body = api_client::ToJSON(list);
      break;
    }
    case Answer::kGetCredentials:
    case Answer::kSetCredentials: {
      // For example, "/hosts/12/credentials?type=mysql" gives the key "12?mysql", and a missing
      // type gives "12?".
      const auto segments = split(req.api_path, '/');  // "", "hosts", id, "credentials"
      const std::string key = std::string(segments.size() > 2 ? segments[2] : "") + "?" +
                              req.QueryParam("type").value_or("");
      // defaultReply is called without mu held, so it takes the lock itself here.
      std::lock_guard lock(mu);
      if (entry->answer == Answer::kSetCredentials) {
        // The decoded body is stored, and a later set for the same key replaces it.
        credentials[key] = req.body;
      } else if (auto it = credentials.find(key); it != credentials.end()) {
        r.body = it->second;
      } else {
        r.status = 404;
      }
      break;
    }
  }
  return r;
}

// Serialises the status line, framing header, headers and body into one string and sends it with a
// single writeAll.
bool Server::State::writeReply(Conn& c, std::string_view method, const Reply& r, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                    (r.reason.empty() ? reasonPhrase(r.status) : r.reason) + "\r\n";
  switch (r.framing) {
    case Framing::kContentLength:
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
      break;
    case Framing::kChunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
    case Framing::kCloseDelimited:
      // No framing header: the body ends when the connection closes.
      break;
  }
  const bool typed = std::any_of(r.headers.begin(), r.headers.end(),
                                 [](const Header& h) { return text::EqualFoldASCII(h.name, "Content-Type"); });
  // application/json is added only for a non-empty body without a Content-Type set by the test.
  if (!typed && !r.body.empty()) out += "Content-Type: application/json\r\n";
  for (const auto& h : r.headers) out += h.name + ": " + h.value + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  // A HEAD reply keeps its framing headers but sends no body.
  if (method != "HEAD") {
    if (r.framing == Framing::kChunked) {
      // A non-empty body goes out as one chunk with its size in hex (26 bytes as "1a"), followed
      // by the terminating zero chunk.
      if (!r.body.empty()) {
        char size[32];
        const auto res = std::to_chars(size, size + sizeof size, r.body.size(), 16);
        out.append(size, res.ptr);
        out += "\r\n" + r.body + "\r\n";
      }
      out += "0\r\n\r\n";
    } else {
      out += r.body;
    }
  }
  return c.writeAll(out);
}

// ---------------------------------------------------------------------------

std::optional<std::string> Request::HeaderValue(std::string_view name) const {
  // Header names are compared ASCII case-insensitively, and the first of several headers with the
  // same name wins.
  for (const auto& h : headers) {
    if (text::EqualFoldASCII(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Both keys and values are form-decoded, and the first matching pair wins. For "type=a%20b&x",
// type gives "a b", and x, which has no '=', gives "".
std::optional<std::string> Request::QueryParam(std::string_view key) const {
  if (query.empty()) return std::nullopt;
  for (const auto pair : split(query, '&')) {
    const size_t eq = pair.find('=');
    if (formDecode(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

const std::vector<Endpoint>& Endpoints() {
  // Built on the first call from kEndpoints, in the same order; later calls return the same
  // vector.
  static const std::vector<Endpoint> list = [] {
    std::vector<Endpoint> out;
    for (const auto& e : kEndpoints) out.push_back(e.endpoint);
    return out;
  }();
  return list;
}

bool PathMatches(std::string_view pattern, std::string_view api_path) {
  const auto want = split(pattern, '/');
  const auto got = split(api_path, '/');
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); i++) {
    if (want[i] == "*" ? got[i].empty() : want[i] != got[i]) return false;
  }
  return true;
}

Result<std::unique_ptr<Server>> Server::Start(const Options& options) {
  // A client that hangs up mid-reply must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);

  auto st = std::make_unique<State>();
  st->options = options;
  auto sysFail = [](std::string_view what) {
    return Fail("fakeapi: " + std::string(what) + ": " + std::strerror(errno));
  };
  st->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (st->listen_fd < 0) return sysFail("socket");
  // SO_REUSEADDR lets a fixed port be bound again soon after an earlier server on it has closed.
  const int one = 1;
  ::setsockopt(st->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options.port);
  if (::bind(st->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return sysFail("bind to port " + std::to_string(options.port));
  if (::listen(st->listen_fd, 128) != 0) return sysFail("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(st->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return sysFail("getsockname");
  }
  if (::pipe2(st->wake, O_CLOEXEC) != 0) return sysFail("pipe");

  std::string pem;
  if (options.tls) {
    auto tls = certs::NewSelfSignedServer();
    if (!tls) return Fail(tls.error());
    st->ssl_ctx = tls->ctx;
    pem = std::move(tls->cert_pem);
  }

  // The acceptor holds a raw State pointer, which stays valid because the destructor joins that
  // thread before state_ is freed.
  std::unique_ptr<Server> server(new Server(std::move(st)));
  server->port_ = ntohs(addr.sin_port);
  server->cert_pem_ = std::move(pem);
  State* raw = server->state_.get();
  raw->acceptor = std::thread([raw] { raw->acceptLoop(); });
  return server;
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Sets stopping and shuts down every live socket under mu, wakes delayed replies through cv and
// the acceptor through the pipe, then joins the acceptor. Each connection thread is joined
// afterwards, once conns can no longer change.
Server::~Server() {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    st.stopping.store(true);
    // Wakes reads blocked on every open connection (plain or TLS).
    for (int fd : st.live_fds) ::shutdown(fd, SHUT_RDWR);
  }
  st.cv.notify_all();
  const char byte = 1;
  // The write is retried only when interrupted by a signal.
  while (::write(st.wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  if (st.acceptor.joinable()) st.acceptor.join();
  // Threads blocked in a read return because their sockets were shut down above.
  for (auto& c : st.conns) c.thread.join();
}

std::string Server::BaseURL() const {
  // The prefix without its last segment, the version the client adds.
  const std::string& prefix = state_->options.prefix;
  return std::string(state_->ssl_ctx != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         prefix.substr(0, prefix.rfind('/'));
}

// A times value of zero or less means unlimited. Rules are only appended, and serveOne tries the
// newest first.
void Server::Override(std::string method, std::string pattern, Edit edit, int times) {
  std::lock_guard lock(state_->mu);
  state_->overrides.push_back(
      {std::move(method), std::move(pattern), std::move(edit), times > 0 ? times : 0});
}

// The matching reply is replaced as a whole by a copy of reply.
void Server::SetReply(std::string method, std::string pattern, Reply reply, int times) {
  Override(
      std::move(method), std::move(pattern), [reply](const Request&, Reply& r) { r = reply; },
      times);
}

// Every field other than the status comes from a default-constructed Reply.
void Server::FailWith(std::string method, std::string pattern, int status, int times) {
  Reply reply;
  reply.status = status;
  SetReply(std::move(method), std::move(pattern), std::move(reply), times);
}

// Only one override applies per request, so this keeps the default reply and does not combine with
// another rule.
void Server::Delay(std::string method, std::string pattern, std::chrono::nanoseconds delay,
                   int times) {
  Override(
      std::move(method), std::move(pattern), [delay](const Request&, Reply& r) { r.delay = delay; },
      times);
}

// The redirect's body and other fields come from a default-constructed Reply, with only the status
// and a Location header set.
void Server::Redirect(std::string method, std::string pattern, std::string location, int status,
                      int times) {
  Reply reply;
  reply.status = status;
  reply.headers.push_back({"Location", std::move(location)});
  SetReply(std::move(method), std::move(pattern), std::move(reply), times);
}

// The request is still recorded before the connection closes without a reply.
void Server::Drop(std::string method, std::string pattern, int times) {
  Override(
      std::move(method), std::move(pattern), [](const Request&, Reply& r) { r.drop = true; },
      times);
}

// An edit already picked by serveOne is a copy, so it still runs after this call.
void Server::ClearOverrides() {
  std::lock_guard lock(state_->mu);
  state_->overrides.clear();
}

// Returns a copy, so the caller can read it while new requests keep arriving.
std::vector<Request> Server::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

size_t Server::RequestCount() const {
  std::lock_guard lock(state_->mu);
  return state_->requests.size();
}

// Counts every request recorded since the last ClearRequests, not only new ones. Returns true once
// at least n exist and false on timeout.
bool Server::WaitForRequests(size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

void Server::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
}

}  // namespace bw::testing::fakeapi
