#include "httpc/httpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "log/log.h"
#include "log/logtest/logtest.h"
#include "testing/env/env.h"
#include "testing/servers/servers.h"

namespace bw::httpc {
namespace {

namespace env = ::bw::testing::env;
using std::chrono::seconds;
using ::bw::testing::servers::Bytes;
using ::bw::testing::servers::HttpServer;
using ::bw::testing::servers::Socks5Script;
using ::bw::testing::servers::Socks5Server;

std::shared_ptr<const Transport> direct() { return std::make_shared<const Transport>(); }

std::string url(const HttpServer& s, const std::string& path) { return "http://" + s.Addr() + path; }

// "Post" for POST: how a method leads an error text.
std::string methodText(const std::string& method) {
  std::string out = method.substr(0, 1);
  for (char c : method.substr(1)) out += static_cast<char>(c - 'A' + 'a');
  return out;
}

TEST(Do, SendsTheRequestAsGiven) {
  struct Case {
    std::string method, body;
    Headers headers;
    std::string want_line;
    std::optional<std::string> want_length;
  } cases[] = {
      {"POST", "{\"a\":1}", {{"Content-Type", "application/json"}, {"X-Empty", ""}}, "POST /p?q=1 HTTP/1.1", "7"},
      {"GET", "{}", {{"Content-Encoding", "gzip"}}, "GET /p?q=1 HTTP/1.1", "2"},
      {"GET", "", {}, "GET /p?q=1 HTTP/1.1", std::nullopt},
      {"PUT", "", {}, "PUT /p?q=1 HTTP/1.1", "0"},
      {"DELETE", "", {}, "DELETE /p?q=1 HTTP/1.1", std::nullopt},
      {"HEAD", "", {}, "HEAD /p?q=1 HTTP/1.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    HttpServer server({});
    Request req;
    req.method = c.method;
    req.url = url(server, "/p?q=1");
    req.headers = c.headers;
    req.body = c.body;
    auto reply = Client(seconds(60), Redirects::kRefuse, direct()).Do(req);
    ASSERT_FALSE(reply.error) << reply.error->Text();
    ASSERT_TRUE(reply.response);

    auto seen = server.WaitRequest();
    EXPECT_EQ(seen.request_line, c.want_line);
    EXPECT_EQ(seen.Header("Content-Length"), c.want_length);
    EXPECT_EQ(seen.body, c.method == "HEAD" ? "" : c.body);
    for (const auto& h : c.headers) EXPECT_EQ(seen.Header(h.name), h.value) << h.name;
    // libcurl's own defaults stay out of the request.
    EXPECT_FALSE(seen.Header("Expect"));
    EXPECT_FALSE(seen.Header("Accept"));
    if (c.headers.empty()) {
      EXPECT_FALSE(seen.Header("Content-Type"));
    }
    EXPECT_EQ(seen.Header("Accept-Encoding"), "gzip");
    EXPECT_EQ(seen.Header("Host"), server.Addr());
  }
}

TEST(Do, ReturnsStatusHeadersAndBody) {
  // "hello", gzip-compressed.
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00",
                       25);
  struct Case {
    std::string reply;
    int code;
    std::string status, body;
    std::optional<std::int64_t> length;
    Headers headers;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nX-A: 1\r\nx-a: 2\r\nConnection: close\r\n\r\nnope", 404,
       "404 Not Found", "nope", 4, {{"Content-Length", "4"}, {"X-A", "1"}, {"x-a", "2"}, {"Connection", "close"}}},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 25\r\nConnection: close\r\n\r\n" + gz, 200,
       "200 OK", "hello", std::nullopt, {{"Connection", "close"}}},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", 200, "200 OK", "until the end", std::nullopt,
       {{"Connection", "close"}}},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 201, "201 Created", "", 0,
       {{"Content-Length", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HttpServer server({.reply = c.reply});
    auto reply = Client(seconds(60), Redirects::kRefuse, direct()).Do(Request{.url = url(server, "/")});
    ASSERT_FALSE(reply.error) << reply.error->Text();
    ASSERT_TRUE(reply.response);
    const Response& r = *reply.response;
    EXPECT_EQ(r.status_code, c.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.content_length, c.length);
    ASSERT_EQ(r.headers.size(), c.headers.size());
    for (std::size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(r.headers[i].name, c.headers[i].name);
      EXPECT_EQ(r.headers[i].value, c.headers[i].value);
    }
  }
}

TEST(Do, RefusesRedirectsUnlessTheClientFollows) {
  HttpServer target({});
  std::string location = url(target, "/there");
  HttpServer redirect(
      {.reply = "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       .connections = 2});
  auto refused = Client(seconds(60), Redirects::kRefuse, direct()).Do(Request{.url = url(redirect, "/here")});
  ASSERT_TRUE(refused.response);
  EXPECT_EQ(refused.response->status_code, 302);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->Is(kRedirectRefused));
  EXPECT_EQ(refused.error->Text(), "Get \"" + url(redirect, "/here") + "\": redirect refused");

  auto followed = Client(seconds(60), Redirects::kFollow, direct()).Do(Request{.url = url(redirect, "/here")});
  ASSERT_FALSE(followed.error) << followed.error->Text();
  EXPECT_EQ(followed.response->status_code, 200);
  EXPECT_EQ(followed.response->body, "ok");
  EXPECT_EQ(target.WaitRequest().request_line, "GET /there HTTP/1.1");
}

TEST(Do, LimitsTheReplyBody) {
  HttpServer server({.reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"});
  Request req{.url = url(server, "/"), .max_response_bytes = 4};
  auto reply = Client(seconds(60), Redirects::kRefuse, direct()).Do(req);
  EXPECT_FALSE(reply.response);
  ASSERT_TRUE(reply.error);
  EXPECT_TRUE(reply.error->Is(kResponseTooLarge));
}

TEST(Do, RefusesMalformedRequestsBeforeSending) {
  struct Case {
    Request req;
    std::string error;
  } cases[] = {
      {Request{.url = "ftp://h/x"}, R"(Get "ftp://h/x": unsupported protocol scheme "ftp")"},
      {Request{.url = "no url"}, R"(Get "no url": parse "no url": )"},
      {Request{.method = "GE T", .url = "http://h/"}, R"(Ge t "http://h/": invalid method "GE T")"},
      {Request{.url = "http://h/", .headers = {{"Authorization", "Bearer tok3n\r\nX-Evil: 1"}}},
       R"(Get "http://h/": invalid header field value for "Authorization")"},
      {Request{.url = "http://h/", .headers = {{"Bad Name", "v"}}},
       R"(Get "http://h/": invalid header field name "Bad Name")"},
  };
  for (const auto& c : cases) {
    auto reply = Client().Do(c.req);
    EXPECT_FALSE(reply.response);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->Text().substr(0, c.error.size()), c.error);
  }
}

TEST(Do, ErrorsNeverShowSecrets) {
  std::string closed;
  {
    ::bw::testing::servers::Listener gone;
    closed = gone.Addr();
  }
  auto t = std::make_shared<Transport>();
  t->proxy = [&](const Target&) -> Result<Proxy> { return Proxy{"http://" + closed, "proxyuser", "proxy-secret"}; };
  Request req{.url = "http://user:url-secret@example.invalid/x", .headers = {{"Authorization", "Bearer tok3n"}}};
  auto reply = Client(seconds(60), Redirects::kRefuse, t).Do(req);
  ASSERT_TRUE(reply.error);
  const std::string& text = reply.error->Text();
  EXPECT_EQ(text.find("proxy-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("url-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok3n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind(R"(Get "http://user:xxxxx@example.invalid/x": )", 0), 0u) << text;

  // Should a message of libcurl ever repeat a secret, it is masked.
  t->proxy = [&](const Target&) -> Result<Proxy> {
    return Proxy{"http://secret-host.invalid:3128", "proxyuser", "secret-host.invalid"};
  };
  auto echoed = Client(seconds(60), Redirects::kRefuse, t).Do(Request{.url = "http://example.invalid/"});
  ASSERT_TRUE(echoed.error);
  EXPECT_EQ(echoed.error->Text(), R"(Get "http://example.invalid/": Could not resolve proxy: xxxxx)");
}

// Saves and restores the proxy variables that libcurl would read on its own.
class CurlEnv : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                                           "NO_PROXY",   "no_proxy"};

 private:
  env::SavedVariables saved_{kNames, env::SavedVariables::Start::kKeep};
};

TEST_F(CurlEnv, TheTransportsProxyChoiceIsTheOnlyOne) {
  std::string dead_proxy;  // nothing listens there: a request sent to it fails
  {
    ::bw::testing::servers::Listener gone;
    dead_proxy = "http://" + gone.Addr();
  }
  for (const char* n : {"http_proxy", "ALL_PROXY", "all_proxy"}) ::setenv(n, dead_proxy.c_str(), 1);
  ::setenv("NO_PROXY", "*", 1);

  // Direct, whatever the environment says.
  HttpServer server({});
  auto reply = Client(seconds(60), Redirects::kRefuse, direct()).Do(Request{.url = url(server, "/direct")});
  ASSERT_FALSE(reply.error) << reply.error->Text();
  EXPECT_EQ(server.WaitRequest().request_line, "GET /direct HTTP/1.1");

  // Through the chosen forward proxy, although NO_PROXY says "*".
  HttpServer proxy({});
  auto t = std::make_shared<Transport>();
  t->proxy = [&](const Target& target) -> Result<Proxy> {
    EXPECT_EQ(target.scheme, "http");
    EXPECT_EQ(target.host, "example.invalid");
    EXPECT_EQ(target.port, 8080);
    return Proxy{"http://" + proxy.Addr(), "u", "p"};
  };
  auto via = Client(seconds(60), Redirects::kRefuse, t).Do(Request{.url = "http://example.invalid:8080/x?y=1"});
  ASSERT_FALSE(via.error) << via.error->Text();
  auto seen = proxy.WaitRequest();
  EXPECT_EQ(seen.request_line, "GET http://example.invalid:8080/x?y=1 HTTP/1.1");
  EXPECT_EQ(seen.Header("Proxy-Authorization"), "Basic dTpw");
}

TEST(Do, SpeaksSOCKS5ThroughTheChosenProxy) {
  HttpServer dest({.reply = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nyes"});
  Socks5Server socks(Socks5Script{.method_reply = {5, 2}, .auth_reply = {1, 0}});
  auto t = std::make_shared<Transport>();
  t->proxy = [&](const Target&) -> Result<Proxy> { return Proxy{"socks5h://" + socks.Addr(), "user", "pass"}; };
  auto reply = Client(seconds(60), Redirects::kRefuse, t)
                   .Do(Request{.url = "http://localhost:" + std::to_string(dest.Port()) + "/s"});
  ASSERT_FALSE(reply.error) << reply.error->Text();
  EXPECT_EQ(reply.response->body, "yes");
  EXPECT_EQ(dest.WaitRequest().request_line, "GET /s HTTP/1.1");

  auto seen = socks.WaitSeen();
  EXPECT_EQ(seen.greeting, (Bytes{5, 2, 0, 2}));
  EXPECT_EQ(seen.auth, (Bytes{1, 4, 'u', 's', 'e', 'r', 4, 'p', 'a', 's', 's'}));
  EXPECT_EQ(seen.dest_host, "localhost");  // sent unresolved
  EXPECT_EQ(seen.request[3], 3);
  EXPECT_EQ(seen.dest_port, dest.Port());
}

TEST(Do, TLSChoices) {
  HttpServer other({.connections = 0, .tls = true});
  struct Case {
    std::string name;
    bool skip;
    int roots;  // 0 system store, 1 the server's own certificate, 2 an unrelated certificate
    bool ok;
  } cases[] = {
      {"system roots", false, 0, false},        {"own roots", false, 1, true}, {"unrelated roots", false, 2, false},
      {"skip", true, 0, true},                  {"skip with unrelated roots", true, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server({.tls = true});
    auto t = std::make_shared<Transport>();
    t->skip_verify = c.skip;
    if (c.roots == 1) t->trusted_roots_pem = std::make_shared<const std::string>(server.CertPEM());
    if (c.roots == 2) t->trusted_roots_pem = std::make_shared<const std::string>(other.CertPEM());
    auto reply = Client(seconds(60), Redirects::kRefuse, t)
                     .Do(Request{.url = "https://localhost:" + std::to_string(server.Port()) + "/t"});
    EXPECT_EQ(!reply.error, c.ok) << (reply.error ? reply.error->Text() : "");
    if (c.ok) {
      ASSERT_TRUE(reply.response);
      EXPECT_EQ(reply.response->body, "ok");
    }
  }
}

// A transport whose clock the test moves.
struct ManualClock {
  std::atomic<std::int64_t> shift_ns{0};
  Clock clock() {
    return [this] { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(shift_ns.load()); };
  }
  void Advance(std::chrono::nanoseconds d) { shift_ns += d.count(); }
};

TEST(Do, AbandonsAnExchange) {
  struct Case {
    std::string name;
    const errors::Sentinel* want;
    bool logged;
    std::string method, body, op;
  } cases[] = {
      {"stop requested", &kCanceled, true, "POST", "data", "Post"},
      {"time limit", &kTimeLimit, true, "POST", "data", "Post"},
      // Without a body the request counts as written once the connection
      // is ready, which is before the server can have read it.
      {"no response header", &kHeaderTimeout, false, "GET", "", "Get"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<log::logtest::CaptureSink>();
    log::logtest::SinkScope logs(sink);
    HttpServer server({.hold = true});
    ManualClock clock;
    auto t = std::make_shared<Transport>();
    t->clock = clock.clock();
    t->response_header_timeout = seconds(30);
    chan::Signal stop;
    Request req{.method = c.method, .url = url(server, "/slow?x=1"), .body = c.body};
    Reply reply;
    std::thread caller([&] { reply = Client(seconds(60), Redirects::kRefuse, t).Do(req, stop); });
    server.WaitRequest();  // the request is written; the reply is held
    if (c.want == &kCanceled) stop.Fire();
    if (c.want == &kTimeLimit) clock.Advance(seconds(61));
    if (c.want == &kHeaderTimeout) clock.Advance(seconds(31));
    caller.join();
    server.Release();

    EXPECT_FALSE(reply.response);
    ASSERT_TRUE(reply.error);
    EXPECT_TRUE(reply.error->Is(*c.want)) << reply.error->Text();
    EXPECT_EQ(reply.error->Text(), c.op + " \"" + url(server, "/slow?x=1") + "\": " + c.want->text);
    std::string log_text = sink->Text();
    bool cancelling = log_text.find("Cancelling request with uri \"/slow?x=1\"") != std::string::npos;
    bool cancelled = log_text.find("Request with uri \"/slow?x=1\" successfully cancelled after ") != std::string::npos;
    EXPECT_EQ(cancelling, c.logged) << log_text;
    EXPECT_EQ(cancelled, c.logged) << log_text;
  }
}

TEST(Do, AStopThatFiredBeforeSendsNothing) {
  HttpServer server({});
  chan::Signal stop;
  stop.Fire();
  auto reply = Client(seconds(60), Redirects::kRefuse, direct()).Do(Request{.url = url(server, "/x")}, stop);
  ASSERT_TRUE(reply.error);
  EXPECT_TRUE(reply.error->Is(kCanceled)) << reply.error->Text();
  EXPECT_EQ(server.RequestCount(), 0);
}

TEST(Do, NeverSendsARequestTwice) {
  // The first request keeps its connection alive; the second one, written on
  // that connection, is read and then met with a close. Sending it again on a
  // new connection could make the server act on it twice.
  const std::string keep = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (std::string method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    HttpServer server({.connections = 2, .requests_per_connection = 2, .replies = {keep, ""}});
    Client client(seconds(60), Redirects::kRefuse, direct());
    std::string body = method == "POST" ? "{\"n\":1}" : "";
    auto first = client.Do(Request{.method = method, .url = url(server, "/a"), .body = body});
    ASSERT_FALSE(first.error) << first.error->Text();
    auto second = client.Do(Request{.method = method, .url = url(server, "/b"), .body = body});
    EXPECT_FALSE(second.response);
    ASSERT_TRUE(second.error);
    EXPECT_TRUE(second.error->Is(kNoReply)) << second.error->Text();
    EXPECT_EQ(second.error->Text(), methodText(method) + " \"" + url(server, "/b") + "\": connection closed before a reply");
    EXPECT_EQ(server.RequestCount(), 2);
  }
}

TEST(Do, AsksForGzipUnlessTold) {
  for (bool accept_gzip : {true, false}) {
    SCOPED_TRACE(accept_gzip);
    HttpServer server({});
    Request req{.url = url(server, "/x"), .headers = {{"Accept", "application/json"}}};
    req.accept_gzip = accept_gzip;
    auto reply = Client(seconds(60), Redirects::kRefuse, direct()).Do(req);
    ASSERT_FALSE(reply.error) << reply.error->Text();
    auto seen = server.WaitRequest();
    EXPECT_EQ(seen.Header("Accept-Encoding"), accept_gzip ? std::optional<std::string>("gzip") : std::nullopt);
    std::vector<std::string> names;
    for (const auto& [name, value] : seen.headers) names.push_back(name);
    if (!accept_gzip) {
      EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept"}));
    }
  }
}

TEST(Do, RunsOnManyThreadsAtOnce) {
  constexpr int kThreads = 4, kEach = 5;
  HttpServer server({.connections = kThreads * kEach});
  auto t = direct();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Client client(seconds(60), Redirects::kRefuse, t);
      for (int j = 0; j < kEach; ++j) {
        auto reply = client.Do(Request{.url = url(server, "/" + std::to_string(i) + "/" + std::to_string(j))});
        if (!reply.error && reply.response->body == "ok") ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
}

TEST(Transport, TheInstalledOneIsLookedUpAtEachRequest) {
  HttpServer a({}), b({});
  Client client(seconds(60), Redirects::kRefuse);  // no transport of its own
  for (auto* server : {&a, &b}) {
    Transport t;
    t.proxy = [server](const Target&) -> Result<Proxy> { return Proxy{"http://" + server->Addr(), "", ""}; };
    InstallTransport(t);
    auto reply = client.Do(Request{.url = "http://example.invalid/x"});
    ASSERT_FALSE(reply.error) << reply.error->Text();
    EXPECT_EQ(server->WaitRequest().request_line, "GET http://example.invalid/x HTTP/1.1");
  }
}

}  // namespace
}  // namespace bw::httpc
