/*
 * Tests the fake API server from outside, as a client would, and checks both the replies it sends
 * and the requests it records. Most tests go through fetch, which drives libcurl with a gzipped,
 * optionally chunked body. RawClient writes bytes straight to a socket for the things libcurl
 * hides: keep-alive, the interim 100 reply, malformed request lines and the server closing
 * connections. Each test starts its own server with start() and destroys it at scope end, so
 * recorded requests and overrides never leak between tests. PathMatches is tested directly,
 * without a server.
 */
#include "testing/fakeapi/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api-client/records_json.h"

namespace bw::testing::fakeapi {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Generous bound for waits that normally finish at once, so a slow machine does not fail a test.
constexpr auto kWait = std::chrono::seconds(30);

// Window bits of 16 + MAX_WBITS ask zlib for a gzip wrapper rather than a zlib one. The output is
// sized with deflateBound, so one deflate call with Z_FINISH must reach Z_STREAM_END. The same
// input always yields the same bytes, which lets tests compare wire sizes.
std::string gzip(std::string_view in) {
  z_stream zs{};
  EXPECT_EQ(
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Trims the deflateBound slack down to the bytes actually written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// One request for fetch; body absent means no body bytes and no upload options at all.
struct Call {
  Call(std::string method, std::string url, std::optional<std::string> body = std::nullopt,
       bool gzipped = false, bool chunked = false)
      : method(std::move(method)),
        url(std::move(url)),
        body(std::move(body)),
        gzipped(gzipped),
        chunked(chunked) {}

  std::string method;
  std::string url;
  std::optional<std::string> body;
  bool gzipped;        // sent gzip-compressed with "Content-Encoding: gzip"
  bool chunked;        // sent chunked instead of with Content-Length
  std::string ca_pem;  // trusted root for https
};

// status stays 0 when no HTTP reply arrived, for example after a dropped connection.
struct Response {
  long status = 0;
  std::string headers;
  std::string body;
  std::string error;  // libcurl's, "" on success
};

// libcurl write and header callback. Returning anything other than size * n makes libcurl abort
// the transfer.
size_t appendTo(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Holds the part of the upload body that has not yet been handed to libcurl.
struct Upload {
  std::string_view rest;
};

// libcurl read callback for chunked uploads. Returning 0 once rest is empty ends the body.
size_t readFrom(char* buf, size_t size, size_t n, void* in) {
  auto* up = static_cast<Upload*>(in);
  // At most 7 bytes per call, so even a short body goes out as several chunks. With a 20-byte body
  // the chunks are 7, 7 and 6 bytes.
  const size_t k = std::min(size * n, std::min<size_t>(up->rest.size(), 7));  // small chunks
  std::memcpy(buf, up->rest.data(), k);
  up->rest.remove_prefix(k);
  return k;
}

// Performs one blocking request on a fresh easy handle and returns whatever arrived, with
// libcurl's error text if the transfer failed.
Response fetch(const Call& call) {
  // A function-local static, so curl_global_init runs once even when several threads call fetch.
  static const bool init = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  EXPECT_TRUE(init);
  Response r;
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // body must outlive curl_easy_perform, because both POSTFIELDS and the Upload view point into
  // it.
  const std::string body = call.body ? (call.gzipped ? gzip(*call.body) : *call.body) : "";
  Upload up{body};
  if (call.body && call.gzipped) headers = curl_slist_append(headers, "Content-Encoding: gzip");
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  // A custom method keeps the body on GET and PUT requests, which the server reads whole for every
  // method.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // POST with a read callback and no size, plus the explicit Transfer-Encoding header, makes
  // libcurl send the body chunked.
  if (call.body && call.chunked) {
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, readFrom);
    curl_easy_setopt(h, CURLOPT_READDATA, &up);
  } else if (call.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, appendTo);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  // Keeps libcurl from using signals for timeouts, which matters when several threads fetch at
  // once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Bypasses any proxy named in the environment, so requests reach the loopback server directly.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  if (!call.ca_pem.empty()) {
    // CURL_BLOB_COPY makes libcurl copy the PEM, so the blob may go out of scope after setopt.
    curl_blob blob{const_cast<char*>(call.ca_pem.data()), call.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return r;
}

// A bare TCP client for what libcurl hides: keep-alive, 100-continue, and
// what the server does to an open connection when it stops.
class RawClient {
 public:
  // Connects to the server's port on 127.0.0.1. A failed connect is reported but does not stop the
  // test.
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawClient() { ::close(fd_); }

  void Send(std::string_view s) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }

  // Reads until text holds what, or the connection ends; returns everything
  // read since the last call up to and including what ("" at end of input).
  std::string ReadThrough(std::string_view what) {
    // Bytes read past what stay in buf_ and are returned by the next call, so replies that arrive
    // together are not lost.
    while (buf_.find(what) == std::string::npos) {
      char tmp[4096];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // On end of input or error, the bytes already buffered stay unreturned.
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
    const size_t end = buf_.find(what) + what.size();
    std::string out = buf_.substr(0, end);
    buf_.erase(0, end);
    return out;
  }

  // True when the peer closed the connection (after any unread bytes).
  bool ReadsEOF() {
    char tmp[4096];
    ssize_t n;
    // Drains the socket until recv stops returning data. Only a clean close (0) counts as EOF; an
    // error such as a reset gives false.
    while ((n = ::recv(fd_, tmp, sizeof tmp, 0)) > 0) {
    }
    return n == 0;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// Reports a start failure with its error text and returns nullptr, so a test's ASSERT_TRUE stops
// it.
std::unique_ptr<Server> start(const Options& options = {}) {
  auto s = Server::Start(options);
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  return s ? std::move(*s) : nullptr;
}

TEST(FakeAPI, RecordsGzippedRequestsWhole) {
  auto server = start();
  ASSERT_TRUE(server);
  // The base URL stops at "/api", so every call below adds the "/v2" version itself.
  EXPECT_EQ(server->BaseURL(), "http://127.0.0.1:" + std::to_string(server->Port()) + "/api");

  api_client::Event e;
  e.Type = "Agent Startup";
  // 2^53 + 1, the first integer a double cannot hold exactly, so the equality check below fails if
  // any step stores the value as a double.
  e.Digest = 9007199254740993ULL;
  const std::string json = api_client::ToJSON(e);
  auto r = fetch({"POST", server->BaseURL() + "/v2/events", json, /*gzipped=*/true});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");

  // A GET carries a body too.
  r = fetch({"GET", server->BaseURL() + "/v2/hosts/7/agents/bw-mysql-metrics/config", "{}", true});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");

  ASSERT_TRUE(server->WaitForRequests(2, kWait));
  const auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v2/events");
  EXPECT_EQ(reqs[0].api_path, "/events");
  EXPECT_EQ(reqs[0].endpoint, "Events.Create");
  EXPECT_EQ(reqs[0].body, json);
  // The wire size is the compressed size, which gzip reproduces byte for byte for the same input.
  EXPECT_EQ(reqs[0].wire_body_size, gzip(json).size());
  EXPECT_EQ(reqs[0].decode_error, "");
  EXPECT_EQ(reqs[0].HeaderValue("content-encoding"), "gzip");
  api_client::Event back;
  ASSERT_TRUE(api_client::FromJSON(reqs[0].body, &back));
  EXPECT_TRUE(back == e);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].endpoint, "Agents.GetConfig");
  EXPECT_EQ(reqs[1].body, "{}");
}

TEST(FakeAPI, EveryEndpointHasItsDefaultReply) {
  auto server = start();
  ASSERT_TRUE(server);
  const std::string v2 = server->BaseURL() + "/v2";
  // The requests the API client sends, written out here rather than taken
  // from the server's own table, so a wrong pattern there shows.
  struct Expected {
    const char* method;
    const char* target;
    const char* endpoint;
    long status;
  };
  const Expected calls[] = {
      {"POST", "/hosts/7/agents/bw-mysql-metrics/checkin", "Agents.CheckIn", 200},
      {"POST", "/hosts/7/agents/bw-mysql-metrics/features", "Agents.PublishFeatures", 200},
      {"GET", "/hosts/7/agents/bw-mysql-metrics/config", "Agents.GetConfig", 200},
      {"PUT", "/hosts/7/agents/bw-mysql-metrics/config/current?version=1", "Agents.ReportConfig", 200},
      {"POST", "/hosts/7/agents/bw-mysql-metrics/profiles/cpu", "Agents.SendProfile", 200},
      {"POST", "/asserts/asserts", "Asserts.Create", 200},
      {"POST", "/events", "Events.Create", 200},
      {"GET", "/hosts?id=7", "Hosts.List", 200},
      {"GET", "/hosts/7/credentials?type=mysql", "Hosts.GetCredentials", 404},  // nothing stored yet
      {"PUT", "/hosts/9/credentials?type=unused", "Hosts.SetCredentials", 200},  // a host read nowhere below
      {"PUT", "/hosts/7", "Hosts.ModifyProperties", 200},
      {"PUT", "/hosts/7/variables", "Hosts.ReportVariables", 200},
      {"PUT", "/hosts/7/tags", "Hosts.ModifyTags", 200},
      {"PUT", "/queries", "Queries.BulkCreate", 200},
      {"POST", "/queries/samples", "Queries.AddSamples", 200},
  };
  // Each endpoint in the server's table needs a row here, so a new endpoint without a test case
  // fails this check.
  EXPECT_EQ(std::size(calls), Endpoints().size()) << "an endpoint without a case here";
  for (const Expected& c : calls) {
    const auto r = fetch({c.method, v2 + c.target, "{}", true});
    EXPECT_EQ(r.status, c.status) << c.endpoint;
    // Requests are recorded before they are answered, so once fetch returns this wait succeeds at
    // once.
    ASSERT_TRUE(server->WaitForRequests(1, kWait));
    EXPECT_EQ(server->Requests().back().endpoint, c.endpoint) << c.method << " " << c.target;
    // Clearing after each call keeps back() and the wait for one request tied to the current call.
    server->ClearRequests();
  }

  struct Case {
    std::string method, target;
    std::optional<std::string> body;
    long status;
    // A list of hosts is empty unless the id query parameter parses as a host id.
    std::string reply;
  } cases[] = {
      {"PUT", "/v2/hosts/7/agents/a/config/current?version=1", "{}", 200, "{}"},
      {"GET", "/v2/hosts?id=7", "{}", 200,
       R"({"data":[{"id":7,"uuid":"fakeapi-host-7","created":0,"updated":0,"deleted":0,)"
       R"("lastSeen":0,"parent":0,"cluster":0,"name":"host-7","bindings":null,"type":"mysql",)"
       R"("description":"MySQL on host-7","status":0,"tags":[],"os":"","arch":"","discovered":0}]})"},
      {"GET", "/v2/hosts", "{}", 200, R"({"data":[]})"},
      // Only an id that is a host id names one.
      {"GET", "/v2/hosts?id=", "{}", 200, R"({"data":[]})"},
      {"GET", "/v2/hosts?id=7x", "{}", 200, R"({"data":[]})"},
      {"GET", "/v2/hosts?id=18446744073709551616", "{}", 200, R"({"data":[]})"},
      // Credentials: stored per host and type.
      {"GET", "/v2/hosts/7/credentials?type=mysql", "{}", 404, ""},
      {"PUT", "/v2/hosts/7/credentials?type=mysql", R"({"user":"bw"})", 200, ""},
      {"GET", "/v2/hosts/7/credentials?type=mysql", "{}", 200, R"({"user":"bw"})"},
      {"GET", "/v2/hosts/8/credentials?type=mysql", "{}", 404, ""},
      {"GET", "/v2/hosts/7/credentials?type=other", "{}", 404, ""},
      // Outside the table.
      {"DELETE", "/v2/events", std::nullopt, 405, ""},
      {"GET", "/v2/nothing/here", std::nullopt, 404, ""},
      {"GET", "/v1/events", std::nullopt, 404, ""},
      {"POST", "/v2/hosts/7/agents/a/checkin/", "{}", 404, ""},
  };
  for (const auto& c : cases) {
    const auto r = fetch({c.method, server->BaseURL() + c.target, c.body, true});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target;
  }
}

TEST(FakeAPI, OverridesChangeReplies) {
  auto server = start();
  ASSERT_TRUE(server);
  const std::string events = server->BaseURL() + "/v2/events";

  server->FailWith("POST", "/events", 503, /*times=*/1);
  auto r = fetch({"POST", events, "{}", true});
  EXPECT_EQ(r.status, 503);
  EXPECT_THAT(r.headers, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  // times = 1 makes the override apply only once, so the next request gets the default reply.
  EXPECT_EQ(fetch({"POST", events, "{}", true}).status, 200);  // used up

  // An empty method matches every method, and "*" matches both the host id and the agent segment.
  server->Redirect("", "/hosts/*/agents/*/checkin", "https://elsewhere.example/x");
  r = fetch({"POST", server->BaseURL() + "/v2/hosts/7/agents/a/checkin", "{}", true});
  EXPECT_EQ(r.status, 302);
  EXPECT_THAT(r.headers, HasSubstr("Location: https://elsewhere.example/x\r\n"));

  // Custom bodies with each framing; the newest matching override wins.
  Reply custom;
  custom.body = R"({"a":"1"})";
  custom.framing = Framing::kChunked;
  server->SetReply("GET", "/hosts/*/agents/*/config", custom);
  r = fetch({"GET", server->BaseURL() + "/v2/hosts/7/agents/a/config", "{}", true});
  EXPECT_EQ(r.body, custom.body);
  EXPECT_THAT(r.headers, HasSubstr("Transfer-Encoding: chunked\r\n"));
  // An empty chunked body is just the terminating zero chunk, which libcurl must accept without
  // error.
  custom.body = "";
  server->SetReply("GET", "/hosts/*/agents/*/config", custom);
  r = fetch({"GET", server->BaseURL() + "/v2/hosts/7/agents/a/config", "{}", true});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, "");
  custom.body = "ok";
  custom.framing = Framing::kCloseDelimited;
  custom.headers = {{"X-Bw-Meta-Credential-Type", "stored"}};
  server->SetReply("", "/events", custom);
  r = fetch({"POST", events, "{}", true});
  EXPECT_EQ(r.body, "ok");
  EXPECT_THAT(r.headers, HasSubstr("X-Bw-Meta-Credential-Type: stored\r\n"));
  // A close-delimited body is framed by closing the connection, so no Content-Length is sent.
  EXPECT_THAT(r.headers, ::testing::Not(HasSubstr("Content-Length")));

  // A callback sees the request.
  server->Override("POST", "/events", [](const Request& req, Reply& reply) {
    reply.status = 201;
    reply.body = std::to_string(req.body.size());
  });
  // The body travels gzipped, but req.body is already decoded, so its size is 5.
  r = fetch({"POST", events, "12345", true});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "5");

  server->Drop("POST", "/events");
  r = fetch({"POST", events, "{}", true});
  // The server closes the connection without replying, so libcurl reports an error instead of a
  // status.
  EXPECT_NE(r.error, "");  // no reply at all

  server->ClearOverrides();
  EXPECT_EQ(fetch({"POST", events, "{}", true}).status, 200);
}

TEST(FakeAPI, ChunkedBodiesAndUndecodableGzip) {
  auto server = start();
  ASSERT_TRUE(server);
  const std::string json = R"({"key":"a long enough value to need several chunks"})";
  // Both gzipped and chunked, so the server has to de-chunk the body before it gunzips it.
  auto r = fetch({"PUT", server->BaseURL() + "/v2/hosts/7/tags", json, true, /*chunked=*/true});
  EXPECT_EQ(r.status, 200);
  r = fetch({"POST", server->BaseURL() + "/v2/events", "not gzip", false});
  ASSERT_EQ(r.status, 200);  // no Content-Encoding: taken as it is
  // No body at all: the request is recorded with an empty body.
  EXPECT_EQ(fetch({"POST", server->BaseURL() + "/v2/events", std::nullopt}).status, 200);
  ASSERT_TRUE(server->WaitForRequests(3, kWait));

  {
    // Claims gzip but is not.
    CURL* h = curl_easy_init();
    curl_slist* hs = curl_slist_append(nullptr, "Content-Encoding: gzip");
    const std::string url = server->BaseURL() + "/v2/events";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // POSTFIELDS alone makes this a POST, without a custom method.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "plain text");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
    std::string sink;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendTo);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 400);
    curl_slist_free_all(hs);
    curl_easy_cleanup(h);
  }
  // The 400 reply still follows recording, so the request is the fourth one recorded.
  ASSERT_TRUE(server->WaitForRequests(4, kWait));
  const auto reqs = server->Requests();
  EXPECT_TRUE(reqs[0].chunked);
  EXPECT_EQ(reqs[0].body, json);
  EXPECT_EQ(reqs[0].endpoint, "Hosts.ModifyTags");
  EXPECT_EQ(reqs[1].body, "not gzip");
  EXPECT_EQ(reqs[2].body, "");
  EXPECT_EQ(reqs[3].body, "plain text");
  EXPECT_THAT(reqs[3].decode_error, HasSubstr("gunzip"));
}

TEST(FakeAPI, KeepAliveAndExpectContinue) {
  auto server = start();
  ASSERT_TRUE(server);
  RawClient c(server->Port());
  c.Send("GET /api/v2/hosts?id=3&x=a+b%21 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  // The default reply for a host id is one host in a JSON list ending in "}]}", so this reads
  // through the whole body.
  EXPECT_THAT(c.ReadThrough("}]}"), StartsWith("HTTP/1.1 200 OK\r\n"));

  // The body follows only after the interim 100 reply.
  c.Send(
      "POST /api/v2/events HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
      "4\r\n\r\n");
  // The server answers the Expect header with an interim reply before the body is sent.
  EXPECT_EQ(c.ReadThrough("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("body");
  // This reply comes on the same connection as the first one, which shows keep-alive.
  EXPECT_THAT(c.ReadThrough("\r\n\r\n"), StartsWith("HTTP/1.1 200 OK\r\n"));

  // Trailers after the last chunk; "Connection: close" ends the connection.
  c.Send(
      "POST /api/v2/events HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3;ext=1\r\nabc\r\n1\r\nd\r\n0\r\nTrailer: t\r\n\r\n");
  EXPECT_THAT(c.ReadThrough("\r\n\r\n"), HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(c.ReadsEOF());

  const auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query, "id=3&x=a+b%21");
  // Form decoding turns '+' into a space and "%21" into '!'.
  EXPECT_EQ(reqs[0].QueryParam("x"), "a b!");
  EXPECT_EQ(reqs[0].QueryParam("id"), "3");
  EXPECT_EQ(reqs[0].QueryParam("y"), std::nullopt);
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[1].body, "body");
  EXPECT_EQ(reqs[2].body, "abcd");

  RawClient bad(server->Port());
  bad.Send("NONSENSE\r\n\r\n");
  // A request line that cannot be parsed gets a 400 reply and then the connection is closed.
  EXPECT_THAT(bad.ReadThrough("\r\n\r\n"), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(bad.ReadsEOF());
}

TEST(FakeAPI, StopsWhileRepliesAreHeldAndConnectionsIdle) {
  auto server = start();
  ASSERT_TRUE(server);
  // The idle connection has had a reply and waits for its next request, so
  // the server surely took it: one still in the listen queue at the stop is
  // reset by the kernel, not closed by the server.
  RawClient idle(server->Port());
  idle.Send("POST /api/v2/events HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_THAT(idle.ReadThrough("\r\n\r\n"), StartsWith("HTTP/1.1 "));
  // Holds every later POST /events reply for an hour, which outlasts the test, so only the stop
  // can end the wait.
  server->Delay("POST", "/events", std::chrono::hours(1));
  RawClient held(server->Port());
  held.Send("POST /api/v2/events HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  // The held request is already recorded even though its reply will never come.
  ASSERT_TRUE(server->WaitForRequests(2, kWait));  // recorded before the reply
  // Confirms only two requests came in; the 1 ms timeout is meant to expire.
  EXPECT_FALSE(server->WaitForRequests(3, std::chrono::milliseconds(1)));

  // The destructor cuts the delay short and closes both connections before it returns, so each
  // client then sees a clean EOF.
  server.reset();  // returns only once every thread is joined
  EXPECT_TRUE(held.ReadsEOF());
  EXPECT_TRUE(idle.ReadsEOF());
}

TEST(FakeAPI, HTTPSWithGeneratedCertificate) {
  Options tls;
  tls.tls = true;
  auto server = start(tls);
  ASSERT_TRUE(server);
  EXPECT_THAT(server->BaseURL(), StartsWith("https://127.0.0.1:"));
  EXPECT_THAT(server->CertificatePEM(), StartsWith("-----BEGIN CERTIFICATE-----"));

  Call call{"POST", server->BaseURL() + "/v2/queries/samples", "[]", true};
  call.ca_pem = server->CertificatePEM();
  auto r = fetch(call);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(server->WaitForRequests(1, kWait));
  EXPECT_EQ(server->Requests()[0].body, "[]");

  // Without trusting the certificate the handshake fails.
  call.ca_pem.clear();
  // No trusted root is given this time, so libcurl's default roots cannot verify the self-signed
  // certificate.
  call.url = "https://localhost:" + std::to_string(server->Port()) + "/api/v2/events";
  r = fetch(call);
  EXPECT_NE(r.error, "");
}

TEST(FakeAPI, ConcurrentClients) {
  auto server = start();
  ASSERT_TRUE(server);
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // t * 100 + i is distinct for each thread and iteration because i stays below 100, so 80
        // distinct bodies are sent.
        const std::string body = std::to_string(t * 100 + i);
        EXPECT_EQ(fetch({"POST", server->BaseURL() + "/v2/events", body, true}).status, 200);
      }
    });
  }
  // The set size below shows that no request was lost or merged across concurrent connections.
  ASSERT_TRUE(server->WaitForRequests(kThreads * kEach, kWait));
  for (auto& t : threads) t.join();
  std::set<std::string> bodies;
  for (const auto& r : server->Requests()) bodies.insert(r.body);
  EXPECT_EQ(bodies.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(FakeAPI, PathPatterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"/hosts/*", "/hosts/7", true},       {"/hosts/*", "/hosts/", false},
      {"/hosts/*", "/hosts/7/tags", false}, {"/hosts/*/tags", "/hosts/7/tags", true},
      {"/events", "/events/", false},       {"/events", "/events", true},
  };
  // "*" stands for exactly one non-empty segment, and a trailing slash never matches a pattern
  // without one.
  for (const auto& c : cases)
    EXPECT_EQ(PathMatches(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

}  // namespace
}  // namespace bw::testing::fakeapi
