#include "httpc/httpc.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "httpc/env_proxy.h"
#include "log/log.h"
#include "netbase/url.h"
#include "text/quote.h"
#include "text/strings.h"

namespace bw::httpc {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;
constexpr std::size_t kMaxHeaderBytes = 1u << 20;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex g_mu;
std::shared_ptr<const Transport>& transportSlot() {
  static std::shared_ptr<const Transport> t = std::make_shared<const Transport>(DefaultTransport());  // guarded by g_mu
  return t;
}
Client& defaultClientSlot() {
  static Client c;  // guarded by g_mu
  return c;
}

// One libcurl easy handle and one multi handle per thread: the multi
// handle's connection cache lets a task's successive requests reuse
// kept-alive connections, and its wake-up lets a stop end an exchange at
// once. A nested use on the same thread (not expected) gets handles of its
// own.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

struct Handles {
  // The multi handle goes last: easy handles must not be in it when it is
  // cleaned up, and none is between exchanges.
  MultiPtr multi;
  EasyPtr easy;
};

class ThreadHandle {
 public:
  ThreadHandle() {
    Handles* hs = &own_;
    if (!inUse()) {
      inUse() = true;
      owns_thread_handles_ = true;
      hs = &handles();
    }
    if (!hs->multi) hs->multi.reset(curl_multi_init());
    if (!hs->easy) {
      hs->easy.reset(curl_easy_init());
    } else {
      curl_easy_reset(hs->easy.get());
    }
    easy_ = hs->easy.get();
    multi_ = hs->multi.get();
  }
  ~ThreadHandle() {
    if (owns_thread_handles_) inUse() = false;
  }
  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }

 private:
  static Handles& handles() {
    thread_local Handles h;
    return h;
  }
  static bool& inUse() {
    thread_local bool in_use = false;
    return in_use;
  }
  Handles own_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool owns_thread_handles_ = false;
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK || s == nullptr) return "";
  std::string out = s;
  curl_free(s);
  return out;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "Get", "Post": how a method leads an error text.
std::string methodWord(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

long wholeSecondsUp(Duration d) {
  auto s = (d.count() + 999'999'999) / 1'000'000'000;
  return s < 1 ? 1 : static_cast<long>(s);
}

long millis(Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms < 1 ? 1 : static_cast<long>(ms);
}

// Replaces every occurrence of each secret in text with "xxxxx". libcurl's
// messages are not known to repeat credentials; this is the second line of
// defence. Secrets shorter than 4 bytes are left alone: they cannot be told
// apart from ordinary words ("p" in "port").
std::string maskSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.size() < 4) continue;
    for (auto pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 5)) {
      text.replace(pos, s.size(), "xxxxx");
    }
  }
  return text;
}

enum class Abort { kNone, kCanceled, kTimeLimit, kHeaderTimeout, kNoReply };

// The state of one exchange, shared with libcurl's callbacks (all of which
// run on the calling thread, inside curl_easy_perform).
struct Exchange {
  const Request* request = nullptr;
  const chan::Signal* stop = nullptr;
  Clock now;
  std::optional<SteadyClock::time_point> deadline;
  Duration header_timeout{0};
  std::string request_uri;  // path and query, for the cancellation log lines

  bool request_ready = false;  // connected, the request about to be written
  std::optional<SteadyClock::time_point> sent_at;
  bool header_seen = false;
  Abort abort = Abort::kNone;
  std::optional<SteadyClock::time_point> cancel_started;

  Response response;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool body_too_large = false;

  void startCancel(Abort why) {
    abort = why;
    cancel_started = now();
    log::Warnf("Cancelling request with uri %q", request_uri);
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  ex->header_bytes += len;
  if (ex->header_bytes > kMaxHeaderBytes) {
    ex->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx, or the next one of a redirect chain)
    // replaces what came before.
    ex->header_seen = true;
    ex->response = Response{};
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : trimBlanks(line.substr(sp + 1));
    int code = 0;
    std::size_t i = 0;
    for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
    ex->response.status_code = code;
    ex->response.status = std::string(rest);
    return len;
  }
  if (line.empty()) return len;
  if ((line.front() == ' ' || line.front() == '\t') && !ex->response.headers.empty()) {
    auto& v = ex->response.headers.back().value;
    v += ' ';
    v += trimBlanks(line);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  ex->response.headers.push_back({std::string(trimBlanks(line.substr(0, colon))),
                                  std::string(trimBlanks(line.substr(colon + 1)))});
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  if (ex->response.body.size() + len > ex->request->max_response_bytes) {
    ex->body_too_large = true;
    return 0;
  }
  ex->response.body.append(data, len);
  return len;
}

int onPrereq(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  // A request that was written and drew no reply comes back here when
  // libcurl wants to send it again on a new connection (its kept-alive one
  // having closed). The server may have acted on it: never send it twice.
  if (ex->request_ready && !ex->header_seen) {
    ex->abort = Abort::kNoReply;
    return CURL_PREREQFUNC_ABORT;
  }
  ex->request_ready = true;
  ex->header_seen = false;
  // A request without a body is written at once; one with a body counts as
  // written when libcurl reports all of it sent (see onProgress).
  const Request& r = *ex->request;
  bool has_body = r.method != "HEAD" && !r.body.empty();
  if (has_body) {
    ex->sent_at.reset();
  } else {
    ex->sent_at = ex->now();
  }
  return CURL_PREREQFUNC_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->abort != Abort::kNone) return 1;
  if (ex->stop->Fired()) {
    ex->startCancel(Abort::kCanceled);
    return 1;
  }
  auto now = ex->now();
  if (ex->deadline && now >= *ex->deadline) {
    ex->startCancel(Abort::kTimeLimit);
    return 1;
  }
  if (ex->header_timeout.count() > 0 && ex->request_ready && !ex->header_seen) {
    if (!ex->sent_at && ulnow >= ultotal) ex->sent_at = now;
    if (ex->sent_at && now - *ex->sent_at >= ex->header_timeout) {
      ex->abort = Abort::kHeaderTimeout;
      return 1;
    }
  }
  return 0;
}

// Parsed and checked request parts.
struct Prepared {
  UrlPtr url;
  Target target;
  std::string request_uri;
};

Result<Prepared> prepare(const Request& req) {
  if (!isToken(req.method)) return Fail("invalid method " + text::Quote(req.method));
  for (const auto& h : req.headers) {
    if (!isToken(h.name)) return Fail("invalid header field name " + text::Quote(h.name));
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail("invalid header field value for " + text::Quote(h.name));
    }
  }
  Prepared p;
  p.url.reset(curl_url());
  auto rc = curl_url_set(p.url.get(), CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Fail("parse " + text::Quote(netbase::RedactedURL(req.url)) + ": " + curl_url_strerror(rc));
  }
  p.target.scheme = urlPart(p.url.get(), CURLUPART_SCHEME);
  if (p.target.scheme != "http" && p.target.scheme != "https") {
    return Fail("unsupported protocol scheme " + text::Quote(p.target.scheme));
  }
  std::string host = urlPart(p.url.get(), CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Fail("no host in request URL");
  p.target.host = std::move(host);
  std::string port = urlPart(p.url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.target.port = port.empty() ? 0 : std::stoi(port);
  p.request_uri = urlPart(p.url.get(), CURLUPART_PATH);
  if (std::string q = urlPart(p.url.get(), CURLUPART_QUERY); !q.empty()) p.request_uri += "?" + q;
  return p;
}

void applyTLS(CURL* h, const Transport& t, curl_blob* roots) {
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(h, CURLOPT_PROXY_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (t.trusted_roots_pem) {
    roots->data = const_cast<char*>(t.trusted_roots_pem->data());
    roots->len = t.trusted_roots_pem->size();
    roots->flags = CURL_BLOB_NOCOPY;
    // The blob replaces the default bundle file; the default directory must
    // go too, or its roots would still be trusted.
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, roots);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, roots);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  }
  long verify = t.skip_verify ? 0L : 1L;
  long verify_host = t.skip_verify ? 0L : 2L;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify_host);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, verify_host);
}

}  // namespace

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::EqualFoldASCII(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Transport DefaultTransport() {
  Transport t;
  t.proxy = ProxyFromEnvironment();
  return t;
}

void InstallTransport(Transport transport) {
  auto t = std::make_shared<const Transport>(std::move(transport));
  std::lock_guard lock(g_mu);
  transportSlot() = std::move(t);
}

std::shared_ptr<const Transport> CurrentTransport() {
  std::lock_guard lock(g_mu);
  return transportSlot();
}

void InstallDefaultClient(Client client) {
  std::lock_guard lock(g_mu);
  defaultClientSlot() = std::move(client);
}

Client DefaultClient() {
  std::lock_guard lock(g_mu);
  return defaultClientSlot();
}

Client::Client(Duration time_limit, Redirects redirects, std::shared_ptr<const Transport> transport)
    : time_limit_(time_limit), redirects_(redirects), transport_(std::move(transport)) {}

namespace {

// The values of Authorization and Proxy-Authorization headers (whole, and
// without the scheme word): they must not reach an error text.
std::vector<std::string> secretsOf(const Request& req) {
  std::vector<std::string> secrets;
  for (const auto& h : req.headers) {
    if (text::EqualFoldASCII(h.name, "Authorization") || text::EqualFoldASCII(h.name, "Proxy-Authorization")) {
      secrets.push_back(h.value);
      if (auto sp = h.value.find(' '); sp != std::string::npos) secrets.push_back(h.value.substr(sp + 1));
    }
  }
  return secrets;
}

void setCallbacks(CURL* h, Exchange& ex) {
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
}

void setProtocol(CURL* h, CURLU* url, Redirects redirects, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_CURLU, url);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, redirects == Redirects::kFollow ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

void setLimits(CURL* h, const Transport& t, Duration limit) {
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(t.connect_timeout + t.tls_handshake_timeout));
  if (limit.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(limit));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, wholeSecondsUp(t.idle_timeout));
  if (t.keepalive.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, wholeSecondsUp(t.keepalive));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, wholeSecondsUp(t.keepalive));
  }
}

void setProxy(CURL* h, const Proxy& proxy) {
  // The proxy is always set, an empty one for a direct connection, and the
  // exception list is always empty: left unset, libcurl would apply its own
  // reading of the proxy environment variables.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (!proxy.url.empty() && !proxy.user.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
  }
  curl_easy_setopt(h, CURLOPT_SOCKS5_AUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
}

// The caller's headers, in order, minus Content-Length (it follows the
// body); libcurl's own defaults removed where the caller set none. Sets
// *decode when libcurl is to ask for gzip and decode the reply.
SlistPtr setHeaders(CURL* h, const Request& req, bool* decode) {
  SlistPtr headers;
  auto add = [&](const std::string& line) {
    if (auto* l = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  bool has_accept = false, has_content_type = false, has_accept_encoding = false;
  for (const auto& hd : req.headers) {
    if (text::EqualFoldASCII(hd.name, "Content-Length")) continue;
    has_accept |= text::EqualFoldASCII(hd.name, "Accept");
    has_content_type |= text::EqualFoldASCII(hd.name, "Content-Type");
    has_accept_encoding |= text::EqualFoldASCII(hd.name, "Accept-Encoding");
    add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  if (!has_accept) add("Accept:");
  if (!has_content_type) add("Content-Type:");
  add("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Like the common HTTP clients, ask for gzip and decode it, unless the
  // caller negotiates the encoding itself or wants no such header.
  *decode = req.accept_gzip && !has_accept_encoding;
  if (*decode) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  return headers;
}

void setMethodAndBody(CURL* h, const Request& req) {
  const std::string& m = req.method;
  bool declares_length = m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!req.body.empty() || declares_length) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (m != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

// Runs the exchange on the multi handle until it ends or stop fires; a
// firing wakes the wait at once instead of at libcurl's next progress tick.
CURLcode perform(CURL* h, CURLM* m, Exchange& ex, char* errbuf) {
  if (CURLMcode mc = curl_multi_add_handle(m, h); mc != CURLM_OK) {
    std::snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
    return CURLE_FAILED_INIT;
  }
  CURLcode rc = CURLE_OK;
  {
    chan::StopCallback wake(*ex.stop, [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      bool done = false;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          rc = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (mc == CURLM_OK && ex.stop->Fired()) {
        if (ex.abort == Abort::kNone) ex.startCancel(Abort::kCanceled);
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (mc == CURLM_OK) mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        std::snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
        rc = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  // Taking the handle out of an unfinished exchange closes its connection.
  curl_multi_remove_handle(m, h);
  return rc;
}

// The reply of an exchange that libcurl ended with rc.
Reply failure(CURLcode rc, Exchange& ex, Duration limit, Duration real_elapsed, const char* errbuf,
              const std::string& where, const std::vector<std::string>& secrets) {
  auto fail = [&](std::string cause) {
    return Reply{std::nullopt, Error(maskSecrets(where + ": " + cause, secrets))};
  };
  auto failWith = [&](const errors::Sentinel& s) { return Reply{std::nullopt, Error(s).Wrap(where)}; };
  if (ex.abort == Abort::kNone && rc == CURLE_OPERATION_TIMEDOUT && limit.count() > 0 &&
      real_elapsed >= limit - std::chrono::milliseconds(5)) {
    ex.startCancel(Abort::kTimeLimit);
  }
  if (ex.cancel_started) {
    log::Warnf("Request with uri %q successfully cancelled after %v", ex.request_uri,
               ex.now() - *ex.cancel_started);
  }
  switch (ex.abort) {
    case Abort::kCanceled:
      return failWith(kCanceled);
    case Abort::kTimeLimit:
      return failWith(kTimeLimit);
    case Abort::kHeaderTimeout:
      return failWith(kHeaderTimeout);
    case Abort::kNoReply:
      return failWith(kNoReply);
    case Abort::kNone:
      break;
  }
  if (ex.body_too_large) return failWith(kResponseTooLarge);
  if (ex.headers_too_large) return fail("response headers larger than " + std::to_string(kMaxHeaderBytes) + " bytes");
  std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  return fail(cause);
}

// The reply of an exchange that libcurl completed.
Reply success(Response resp, bool decoded, Redirects redirects, const std::string& where) {
  auto encoding = resp.Header("Content-Encoding");
  if (decoded && encoding && text::EqualFoldASCII(trimBlanks(*encoding), "gzip")) {
    std::erase_if(resp.headers, [](const Header& hd) {
      return text::EqualFoldASCII(hd.name, "Content-Encoding") || text::EqualFoldASCII(hd.name, "Content-Length");
    });
  } else if (auto cl = resp.Header("Content-Length")) {
    std::int64_t v = 0;
    bool ok = !cl->empty() && cl->size() < 19;
    for (char c : *cl) {
      if (c < '0' || c > '9') ok = false;
      if (ok) v = v * 10 + (c - '0');
    }
    if (ok) resp.content_length = v;
  }

  Reply reply;
  int code = resp.status_code;
  bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  if (redirect && redirects == Redirects::kRefuse && resp.Header("Location")) {
    reply.error = Error(kRedirectRefused).Wrap(where);
  }
  reply.response = std::move(resp);
  return reply;
}

// Never fires: the stop of an exchange whose caller brings none.
const chan::Signal& neverStops() {
  static const chan::Signal never;
  return never;
}

}  // namespace

Reply Client::Do(const Request& req) const { return Do(req, neverStops()); }

Reply Client::Do(const Request& req, const chan::Signal& stop) const {
  globalInit();
  std::shared_ptr<const Transport> transport = transport_ ? transport_ : CurrentTransport();
  const Transport& t = *transport;
  std::string where = methodWord(req.method) + " " + text::Quote(netbase::RedactedURL(req.url));
  std::vector<std::string> secrets = secretsOf(req);
  auto fail = [&](std::string cause) {
    return Reply{std::nullopt, Error(maskSecrets(where + ": " + cause, secrets))};
  };

  // Check the request and choose its proxy: nothing is sent on failure.
  auto prepared = prepare(req);
  if (!prepared) return fail(prepared.error().Text());
  Proxy proxy;
  if (t.proxy) {
    auto chosen = t.proxy(prepared->target);
    if (!chosen) return fail(chosen.error().Text());
    proxy = std::move(*chosen);
  }
  secrets.push_back(proxy.password);
  if (stop.Fired()) return Reply{std::nullopt, Error(kCanceled).Wrap(where)};

  Exchange ex;
  ex.request = &req;
  ex.stop = &stop;
  ex.now = t.clock ? t.clock : Clock([] { return SteadyClock::now(); });
  ex.header_timeout = t.response_header_timeout;
  ex.request_uri = prepared->request_uri;
  Duration limit = time_limit_;
  if (req.time_limit.count() > 0 && (limit.count() == 0 || req.time_limit < limit)) limit = req.time_limit;
  if (limit.count() > 0) ex.deadline = ex.now() + limit;

  // Set the handle up.
  ThreadHandle handle;
  CURL* h = handle.easy();
  if (h == nullptr || handle.multi() == nullptr) return fail("cannot create a libcurl handle");
  char errbuf[CURL_ERROR_SIZE] = {};
  setProtocol(h, prepared->url.get(), redirects_, errbuf);
  setCallbacks(h, ex);
  setLimits(h, t, limit);
  curl_blob roots{};
  applyTLS(h, t, &roots);
  setProxy(h, proxy);
  bool decode = false;
  SlistPtr headers = setHeaders(h, req, &decode);
  setMethodAndBody(h, req);

  // Exchange.
  auto real_start = SteadyClock::now();
  CURLcode rc = perform(h, handle.multi(), ex, errbuf);
  auto real_elapsed = SteadyClock::now() - real_start;
  // The handle outlives this call; nothing in it may point at this frame.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  // Answer.
  if (rc != CURLE_OK) return failure(rc, ex, limit, real_elapsed, errbuf, where, secrets);
  return success(std::move(ex.response), decode, redirects_, where);
}

}  // namespace bw::httpc
