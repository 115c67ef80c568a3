// The API client against the fake API on loopback: exact request lines,
// headers and bodies of every service, reply decoding, dry run, refused
// redirects, the time limit, size limits, the unexpected-payload warning,
// traffic counters and secrets kept out of error texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api-client/client.h"
#include "api-client/records_json.h"
#include "chan/signal.h"
#include "httpc/httpc.h"
#include "log/logtest/logtest.h"
#include "testing/fakeapi/server.h"

namespace bw::api_client {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fakeapi = ::bw::testing::fakeapi;

constexpr char kToken[] = "tok-5ecret-42";
constexpr char kAgent[] = "bw-mysql-metrics";
constexpr auto kWait = std::chrono::seconds(10);

class FakeAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fakeapi::Server::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    client_ = NewClient(kToken, options());
  }

  ClientOptions options() const {
    ClientOptions o;
    o.base_url = server_->BaseURL();
    return o;
  }

  // The one request the fake recorded.
  fakeapi::Request only() const {
    auto reqs = server_->Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? fakeapi::Request{} : reqs.back();
  }

  std::vector<std::string> warnings() const { return sink_->LinesWith("unexpected payload"); }

  // The process logger's lines, collected from construction on.
  std::shared_ptr<log::logtest::CaptureSink> sink_ = std::make_shared<log::logtest::CaptureSink>();
  log::logtest::SinkScope logs_{sink_};
  std::unique_ptr<fakeapi::Server> server_;
  std::shared_ptr<Client> client_;
};

// Every service: its request line, the fixed headers and the JSON inside
// the gzip body, byte for byte.
TEST_F(FakeAPITest, EveryServiceSendsItsRequest) {
  AgentStatus status{4242, "1.2.3", 1700000000, "abc", 1700000060, std::vector<AgentTaskStatus>{
                                                                       {"connectToDB", "OK", "", 1700000059}}};
  AgentFeature feature{"DB Connection", "d", "Running", "info", "", {}, 1700000001};
  ConfigData config;
  config.Elems.emplace();
  (*config.Elems)["api-token"] = {kToken, "cmdline", false};
  (*config.Elems)["host-id"] = {"42", "cmdline", false};
  (*config.Elems)["proxy-uri"] = {"http://u:pw@proxy:3128", "environ", false};
  (*config.Elems)["secret-x"] = {"s3", "", false};
  Assert as;
  as.ID = 3;
  as.Host = 42;
  as.Condition = "c";
  Event ev;
  ev.Start = 1700000000;
  ev.UUID = "0123456789abcdef0123456789abcdef";
  ev.Host = 42;
  ev.Type = "Agent Startup";
  ev.Message = "hello";
  TagsPayload tags{std::vector<Tag>{{"env", "prod"}}, std::nullopt};
  Query q{18446744073709551615u, 1700000000, "select", "SELECT ?"};
  QuerySample sample;
  sample.Query = 7;
  sample.Host = 42;
  sample.Text = "SELECT 1";

  struct Case {
    const char* name;
    std::function<Result<ApiResponse>(Client&)> call;
    std::string request_line;
    std::string body;
  };
  const Case cases[] = {
      {"CheckIn", [&](Client& c) { return c.Agents.CheckIn(42, kAgent, status); },
       "POST /api/v2/hosts/42/agents/bw-mysql-metrics/checkin",
       R"({"pid":4242,"version":"1.2.3","started":1700000000,"sha":"abc","ts":1700000060,)"
       R"("tasks":[{"name":"connectToDB","status":"OK","event":"","ts":1700000059}]})"},
      {"PublishFeatures", [&](Client& c) { return c.Agents.PublishFeatures(42, kAgent, {feature}); },
       "POST /api/v2/hosts/42/agents/bw-mysql-metrics/features",
       R"([{"name":"DB Connection","description":"d","state":"Running","severity":"info",)"
       R"("extra":"","ts":1700000001}])"},
      {"GetConfig", [&](Client& c) { return c.Agents.GetConfig(42, kAgent); },
       "GET /api/v2/hosts/42/agents/bw-mysql-metrics/config", "{}"},
      {"ReportConfig", [&](Client& c) { return c.Agents.ReportConfig(42, kAgent, config); },
       "PUT /api/v2/hosts/42/agents/bw-mysql-metrics/config/current?version=1",
       R"({"Elems":{"api-token":{"value":"secret","source":"cmdline"},)"
       R"("host-id":{"value":"42","source":"cmdline"},)"
       R"("proxy-uri":{"value":"http://u:xxxxx@proxy:3128","source":"environ"},)"
       R"("secret-x":{"value":"secret"}}})"},
      {"SendProfile", [&](Client& c) { return c.Agents.SendProfile(42, kAgent, "cpu", "\x01\x02pprof"); },
       "POST /api/v2/hosts/42/agents/bw-mysql-metrics/profiles/cpu", R"("AQJwcHJvZg==")"},
      {"Asserts.Create", [&](Client& c) { return c.Asserts.Create({as}); }, "POST /api/v2/asserts/asserts",
       R"([{"id":3,"host":42,"assertType":0,"checkTs":0,"lastSeen":0,"passed":false,)"
       R"("suppressed":0,"userSuppressed":0,"condition":"c","message":"","severity":""}])"},
      {"Events.Create", [&](Client& c) { return c.Events.Create(ev); }, "POST /api/v2/events",
       R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef","host":42,)"
       R"("type":"Agent Startup","group":"system","metric":"","duration":0,"level":"","score":0,)"
       R"("digest":"0","message":"hello","meta":""})"},
      {"Hosts.List", [&](Client& c) { return c.Hosts.List({{{"id", 7}}}); }, "GET /api/v2/hosts?id=7",
       "{}"},
      {"Hosts.List two maps",
       [&](Client& c) { return c.Hosts.List({{{"b", "x y"}, {"a", 1}}, {{"b", true}}}); },
       "GET /api/v2/hosts?a=1&b=true", "{}"},
      {"SetCredentials",
       [&](Client& c) { return c.Hosts.SetCredentials(42, "mysql", {{"user", "mon"}, {"pass", "pw"}}); },
       "PUT /api/v2/hosts/42/credentials?type=mysql", R"({"pass":"pw","user":"mon"})"},
      {"GetCredentials", [&](Client& c) { return c.Hosts.GetCredentials(42, "mysql"); },
       "GET /api/v2/hosts/42/credentials?type=mysql", "{}"},
      {"ModifyProperties description",
       [&](Client& c) { return c.Hosts.ModifyProperties(42, HostDescription{"MySQL 8.0.36 on db1"}); },
       "PUT /api/v2/hosts/42", R"({"Description":"MySQL 8.0.36 on db1"})"},
      {"ModifyProperties tags",
       [&](Client& c) { return c.Hosts.ModifyProperties(42, HostTags{{"env:prod", "tier:db"}}); },
       "PUT /api/v2/hosts/42", R"({"Tags":["env:prod","tier:db"]})"},
      {"ReportVariables",
       [&](Client& c) { return c.Hosts.ReportVariables(42, {{"max_connections", "151"}}); },
       "PUT /api/v2/hosts/42/variables", R"({"max_connections":"151"})"},
      {"ModifyTags", [&](Client& c) { return c.Hosts.ModifyTags(42, tags); }, "PUT /api/v2/hosts/42/tags",
       R"({"additions":[{"key":"env","value":"prod"}],"removals":null})"},
      {"BulkCreate", [&](Client& c) { return c.Queries.BulkCreate({q}); }, "PUT /api/v2/queries",
       R"([{"id":"18446744073709551615","created":1700000000,"type":"select","digest":"SELECT ?"}])"},
      {"AddSamples", [&](Client& c) { return c.Queries.AddSamples({sample}); },
       "POST /api/v2/queries/samples",
       R"([{"query":"7","db":"","user":"","origin":"","applicationName":"","host":42,"ts":0,)"
       R"("latency":0,"text":"U0VMRUNUIDE=","truncated":false,"FailedRules":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    Result<ApiResponse> r = c.call(*client_);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status_code, 200);
    EXPECT_EQ(r->status, "200 OK");
    const auto req = only();
    EXPECT_EQ(req.method + " " + req.target, c.request_line);
    EXPECT_NE(req.endpoint, "");
    EXPECT_EQ(req.HeaderValue("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_THAT(req.HeaderValue("User-Agent").value_or(""), EndsWith("-api-client/v0.2.4"));
    EXPECT_EQ(req.HeaderValue("User-Agent"), "brindlewick-agent-api-client/v0.2.4");
    EXPECT_EQ(req.HeaderValue("Accept"), "application/json");
    EXPECT_EQ(req.HeaderValue("Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(req.HeaderValue("Pragma"), "no-cache");
    EXPECT_EQ(req.HeaderValue("Content-Type"), "application/json");
    EXPECT_EQ(req.HeaderValue("Content-Encoding"), "gzip");
    EXPECT_EQ(req.HeaderValue("Content-Length"), std::to_string(req.wire_body_size));
    // Exactly the client's headers, besides the two that frame the request.
    std::vector<std::string> names;
    for (const auto& h : req.headers) names.push_back(h.name);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("Host", "Content-Length", "Accept", "Cache-Control", "Pragma",
                                                       "Authorization", "User-Agent", "Content-Type",
                                                       "Content-Encoding"));
    EXPECT_EQ(req.body, c.body);
  }
  EXPECT_EQ(ev.Group, "system") << "the caller's event now carries the group";
  EXPECT_EQ((*config.Elems)["api-token"].Value, kToken) << "caller's configuration unchanged";
  EXPECT_TRUE(warnings().empty());
}

TEST_F(FakeAPITest, RepliesAreDecodedIntoResults) {
  auto hosts = client_->Hosts.List({{{"id", 7}}});
  ASSERT_TRUE(hosts) << hosts.error().Text();
  ASSERT_EQ(hosts->value.size(), 1u);
  EXPECT_EQ(hosts->value[0].ID, 7u);
  EXPECT_EQ(hosts->value[0].Description, "MySQL on host-7");

  auto missing = client_->Hosts.GetCredentials(42, "mysql");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), StartsWith("HTTP Status Code: 404 Not Found"));
  EXPECT_EQ(missing.error().HTTPStatus(), 404);
  ASSERT_TRUE(client_->Hosts.SetCredentials(42, "mysql", {{"user", "mon"}, {"db", "x"}}));
  auto creds = client_->Hosts.GetCredentials(42, "mysql");
  ASSERT_TRUE(creds) << creds.error().Text();
  EXPECT_EQ(creds->value, (StringMap{{"db", "x"}, {"user", "mon"}}));

  struct Case {
    const char* name;
    fakeapi::Reply reply;
    StringMap want;
    std::string error;  // "" for none
  };
  auto reply = [](int status, std::string body, fakeapi::Framing f = fakeapi::Framing::kContentLength) {
    fakeapi::Reply r;
    r.status = status;
    r.body = std::move(body);
    r.framing = f;
    return r;
  };
  const Case cases[] = {
      {"object", reply(200, R"({"log-level":"6","dry-run":"true"})"),
       {{"dry-run", "true"}, {"log-level", "6"}}, ""},
      {"trailing data ignored", reply(200, "{\"a\":\"1\"} {\"b\":\"2\"} junk"), {{"a", "1"}}, ""},
      {"Content-Length 0", reply(200, ""), {}, ""},
      {"chunked empty", reply(200, "", fakeapi::Framing::kChunked), {}, ""},
      {"close-delimited empty", reply(200, "", fakeapi::Framing::kCloseDelimited), {}, ""},
      {"null", reply(200, "null"), {}, ""},
      {"wrong type", reply(200, R"({"a":1})"), {}, "json"},
      {"not JSON", reply(200, "<html>"), {}, "json"},
      {"blank with a length", reply(200, "  \n"), {}, "EOF"},
      {"status with a decodable body", reply(503, R"({"a":"b"})"), {},
       "HTTP Status Code: 503 Service Unavailable [sending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetReply("GET", "/hosts/*/agents/*/config", c.reply, 1);
    auto r = client_->Agents.GetConfig(42, kAgent);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->status_code, c.reply.status);
      EXPECT_EQ(r->value, c.want);
    } else {
      // A failed call hands out no value, also when the reply decoded; only
      // a refused call names a status.
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Text(), StartsWith(c.error));
      EXPECT_EQ(r.error().HTTPStatus(), c.reply.status > 299 ? c.reply.status : 0);
    }
  }
  EXPECT_TRUE(warnings().empty()) << "decoded replies are not unexpected";
}

TEST_F(FakeAPITest, DryRunSendsReadsButNoWrites) {
  client_->SetReadOnly(true);
  auto w = client_->Agents.CheckIn(42, kAgent, {});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status_code, 200);
  EXPECT_EQ(w->status, "200 OK");
  Event ev;
  EXPECT_EQ(client_->Events.Create(ev)->status_code, 200);
  EXPECT_EQ(client_->Queries.AddSamples({QuerySample{}})->status_code, 200);
  EXPECT_EQ(server_->RequestCount(), 0u);
  EXPECT_EQ(client_->GetStats(), Stats{});

  auto g = client_->Agents.GetConfig(42, kAgent);
  EXPECT_TRUE(g);
  auto l = client_->Hosts.List({{{"id", 1}}});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->value.size(), 1u);
  const auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /api/v2/hosts/42/agents/bw-mysql-metrics/config");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "GET /api/v2/hosts?id=1");
  EXPECT_EQ(client_->GetStats().requests, 2u);
}

TEST_F(FakeAPITest, RedirectIsRefused) {
  server_->Redirect("POST", "/events", server_->BaseURL() + "/v2/queries/samples", 302);
  Event ev;
  auto r = client_->Events.Create(ev);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kRedirectNotFollowed));
  EXPECT_EQ(r.error().Text(), "Post \"" + server_->BaseURL() +
                                  "/v2/events\": api-client does not follow HTTP redirects");
  EXPECT_EQ(server_->RequestCount(), 1u) << "the redirect was followed";
  EXPECT_EQ(client_->GetStats().requests, 1u);
  EXPECT_THAT(r.error().Text(), Not(HasSubstr(kToken)));
}

TEST_F(FakeAPITest, SlowReplyIsCutAtTheTimeLimit) {
  ClientOptions o = options();
  o.time_limit = std::chrono::milliseconds(300);
  auto c = NewClient(kToken, o);
  server_->Delay("POST", "/hosts/*/agents/*/checkin", std::chrono::minutes(5));
  auto r = c->Agents.CheckIn(42, kAgent, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(httpc::kTimeLimit)) << r.error().Text();
  const Stats s = c->GetStats();
  EXPECT_EQ(s.requests, 1u) << "a request that timed out is counted";
  EXPECT_EQ(s.bytes_by_area.count("hosts"), 1u);
  // A read cut the same way.
  server_->Delay("GET", "/hosts", std::chrono::minutes(5));
  EXPECT_TRUE(c->Hosts.List().error().Is(httpc::kTimeLimit));
}

TEST_F(FakeAPITest, StatusErrorNamesStatusAndBytesSent) {
  server_->FailWith("POST", "/queries/samples", 404);
  std::vector<QuerySample> batch(20);
  for (size_t i = 0; i < batch.size(); i++) {
    batch[i].Query = i * 0x9E3779B97F4A7C15u;
    batch[i].Text = "SELECT " + std::to_string(i * 7919) + " FROM t" + std::to_string(i);
  }
  auto r = client_->Queries.AddSamples(batch);
  const auto req = only();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "HTTP Status Code: 404 Not Found [sending " + std::to_string(req.wire_body_size) + " bytes]");
  EXPECT_EQ(client_->GetStats().bytes_by_area.at("queries"), req.wire_body_size);
}

TEST_F(FakeAPITest, UnexpectedPayloadIsWarnedOnce) {
  client_->SetLogger(ProcessLogger());
  fakeapi::Reply ok;
  ok.body = "ok";
  server_->SetReply("POST", "/events", ok, 1);
  Event ev;
  ASSERT_TRUE(client_->Events.Create(ev));
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_THAT(w[0], HasSubstr("[WARN] "));
  EXPECT_THAT(w[0], EndsWith("POST /events unexpected payload[2] \"ok\"\n"));

  fakeapi::Reply tab;
  tab.body = "\t" + std::string(48, 'a') + "\"" + std::string(30, 'b');  // 80 bytes
  server_->SetReply("PUT", "/hosts/*/variables", tab, 1);
  ASSERT_TRUE(client_->Hosts.ReportVariables(42, {}));
  w = warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_THAT(w[1], EndsWith("PUT /hosts/42/variables unexpected payload[80] \"." + std::string(48, 'a') +
                             "\\\"\"\n"));

  // A body that echoes the token is masked.
  fakeapi::Reply echo;
  echo.body = std::string("Bearer ") + kToken;
  server_->SetReply("PUT", "/queries", echo, 1);
  ASSERT_TRUE(client_->Queries.BulkCreate({}));
  w = warnings();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_THAT(w[2], EndsWith("PUT /queries unexpected payload[20] \"Bearer xxxxx\"\n"));

  // Failed calls and empty replies warn nothing.
  fakeapi::Reply failed;
  failed.status = 500;
  failed.body = "oops";
  server_->SetReply("POST", "/events", failed, 1);
  EXPECT_FALSE(client_->Events.Create(ev));
  EXPECT_TRUE(client_->Events.Create(ev));
  EXPECT_EQ(warnings().size(), 3u);
  for (const auto& line : sink_->Lines()) EXPECT_THAT(line, Not(HasSubstr(kToken)));
}

TEST_F(FakeAPITest, ARequestWithoutReplyIsAnErrorAndNeverSentAgain) {
  // The first check-in leaves a kept-alive connection; the second is read
  // on it and met with a close. Sent again, the API would record it twice.
  AgentStatus status{4242, "1.2.3", 1700000000, "abc", 1700000060, {}};
  ASSERT_TRUE(client_->Agents.CheckIn(42, kAgent, status));
  server_->Drop("POST", "/hosts/*/agents/*/checkin", 1);
  auto r = client_->Agents.CheckIn(42, kAgent, status);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(httpc::kNoReply)) << r.error().Text();
  EXPECT_EQ(server_->RequestCount(), 2u);
}

TEST_F(FakeAPITest, AStopEndsACallInFlight) {
  server_->Delay("POST", "/events", std::chrono::seconds(60));
  chan::Signal stop;
  auto services = client_->WithStop(stop);
  Event ev;
  ev.Type = "Agent Shutdown";
  Result<ApiResponse> r = ApiResponse{};
  std::thread caller([&] { r = services->Events.Create(ev); });
  ASSERT_TRUE(server_->WaitForRequests(1, kWait));
  stop.Fire();
  caller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(httpc::kCanceled)) << r.error().Text();
  // The client's own services know nothing of that stop.
  server_->ClearOverrides();
  EXPECT_TRUE(client_->Events.Create(ev));
}

TEST_F(FakeAPITest, RequestWithoutBodyIsCountedWithoutBytes) {
  auto r = client_->makeRequest("GET", "/hosts", {{"id", "9"}}, std::nullopt, nullptr);
  EXPECT_TRUE(r);
  const auto req = only();
  EXPECT_EQ(req.target, "/api/v2/hosts?id=9");
  EXPECT_EQ(req.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(req.HeaderValue("Content-Encoding"), std::nullopt);
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(client_->GetStats(), (Stats{1, 0, {}}));
}

TEST_F(FakeAPITest, TrafficIsCountedPerAreaAndSummedOverClients) {
  const Stats before = GetStats();
  auto other = NewClient(kToken, options());
  ASSERT_TRUE(client_->Hosts.ReportVariables(7, {{"a", "b"}}));
  ASSERT_TRUE(client_->Queries.AddSamples({QuerySample{}}));
  ASSERT_TRUE(client_->Queries.BulkCreate({}));
  Event ev;
  ASSERT_TRUE(other->Events.Create(ev));
  ASSERT_TRUE(other->Asserts.Create({}));
  // Not found: still counted.
  EXPECT_FALSE(other->makeRequest("POST", "x", {}, std::string("{}"), nullptr));

  const auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 6u);
  const Stats mine = client_->GetStats();
  EXPECT_EQ(mine.requests, 3u);
  EXPECT_EQ(mine.bytes_by_area, (std::map<std::string, uint64_t>{
                                    {"hosts", reqs[0].wire_body_size},
                                    {"queries", reqs[1].wire_body_size + reqs[2].wire_body_size}}));
  EXPECT_EQ(mine.bytes, reqs[0].wire_body_size + reqs[1].wire_body_size + reqs[2].wire_body_size);
  const Stats theirs = other->GetStats();
  EXPECT_EQ(theirs.requests, 3u);
  EXPECT_EQ(theirs.bytes_by_area.at("events"), reqs[3].wire_body_size);
  EXPECT_EQ(theirs.bytes_by_area.at("asserts"), reqs[4].wire_body_size);
  EXPECT_EQ(theirs.bytes_by_area.at("_"), reqs[5].wire_body_size);

  const Stats after = GetStats();
  EXPECT_EQ(after.requests - before.requests, 6u);
  EXPECT_EQ(after.bytes - before.bytes, mine.bytes + theirs.bytes);
  for (const auto& [area, n] : mine.bytes_by_area) {
    const uint64_t was = before.bytes_by_area.count(area) ? before.bytes_by_area.at(area) : 0;
    EXPECT_GE(after.bytes_by_area.at(area) - was, n) << area;
  }
  // Counters outlive their client.
  other.reset();
  EXPECT_EQ(GetStats(), after);
}

TEST_F(FakeAPITest, BaseURLEndingInSlashIsNotTrimmed) {
  ClientOptions o = options();
  o.base_url += "/";
  auto c = NewClient(kToken, o);
  Event ev;
  auto r = c->Events.Create(ev);
  EXPECT_EQ(only().target, "/api//v2/events");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("HTTP Status Code: 404 Not Found"));
}

TEST_F(FakeAPITest, OversizedReplyFailsCleanly) {
  ClientOptions o = options();
  o.max_reply_bytes = 1024;
  auto c = NewClient(kToken, o);
  fakeapi::Reply big;
  big.body = "{\"a\":\"" + std::string(4096, 'x') + "\"}";
  server_->SetReply("GET", "/hosts/*/agents/*/config", big);
  auto r = c->Agents.GetConfig(42, kAgent);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(httpc::kResponseTooLarge)) << r.error().Text();
  big.framing = fakeapi::Framing::kChunked;
  server_->SetReply("GET", "/hosts/*/agents/*/config", big);
  EXPECT_TRUE(c->Agents.GetConfig(42, kAgent).error().Is(httpc::kResponseTooLarge));

  // Deep nesting within the limit is an error, not a stack overflow.
  fakeapi::Reply deep;
  deep.body = std::string(1 << 20, '[') + std::string(1 << 20, ']');
  server_->SetReply("GET", "/hosts/*/agents/*/config", deep);
  auto d = client_->Agents.GetConfig(42, kAgent);
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().Text(), StartsWith("json"));
}

TEST_F(FakeAPITest, SecretsStayOutOfErrorTexts) {
  // Nothing listens on a port the fake used and gave back.
  std::string dead_base;
  {
    auto s = fakeapi::Server::Start();
    ASSERT_TRUE(s);
    dead_base = (*s)->BaseURL();
  }
  ClientOptions o;
  o.base_url = dead_base;
  auto direct = NewClient(kToken, o);
  auto r = direct->Agents.CheckIn(42, kAgent, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), Not(HasSubstr(kToken)));
  EXPECT_EQ(direct->GetStats().requests, 1u) << "a transport failure is counted";

  // Through a proxy with a password that refuses the connection.
  auto transport = std::make_shared<httpc::Transport>(httpc::DefaultTransport());
  transport->proxy = [dead_base](const httpc::Target&) -> Result<httpc::Proxy> {
    const auto port = dead_base.substr(0, dead_base.rfind('/'));
    return httpc::Proxy{port, "proxyuser", "Pr0xyPassw0rd"};
  };
  o.base_url = server_->BaseURL();
  o.transport = transport;
  auto proxied = NewClient(kToken, o);
  auto p = proxied->Hosts.GetCredentials(42, "mysql");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Text(), Not(HasSubstr("Pr0xyPassw0rd")));
  EXPECT_THAT(p.error().Text(), Not(HasSubstr(kToken)));

  // A status text or a decoder message quoting a reply that echoes the token.
  fakeapi::Reply echo;
  echo.status = 400;
  echo.reason = std::string("Bad ") + kToken;
  echo.body = std::string("\"") + kToken + "\" trailing";
  server_->SetReply("GET", "/hosts/*/agents/*/config", echo, 1);
  auto e = client_->Agents.GetConfig(42, kAgent);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "HTTP Status Code: 400 Bad xxxxx [sending " +
                                 std::to_string(server_->Requests().back().wire_body_size) + " bytes]");
  echo.status = 200;
  echo.reason = "";
  echo.body = std::string("{\"a\": ") + kToken + "}";
  server_->SetReply("GET", "/hosts/*/agents/*/config", echo, 1);
  e = client_->Agents.GetConfig(42, kAgent);
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().Text(), StartsWith("json"));
  EXPECT_THAT(e.error().Text(), Not(HasSubstr(kToken)));
}

}  // namespace
}  // namespace bw::api_client
