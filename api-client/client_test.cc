#include "api-client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <limits>
#include <string>

#include "api-client/client_internal.h"
#include "api-client/records_json.h"
#include "testing/gzip/gzip.h"

namespace bw::api_client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

ClientOptions at(std::string base_url) {
  ClientOptions o;
  o.base_url = std::move(base_url);
  return o;
}

TEST(QueryString, FormEncodesSortedPairs) {
  struct Case {
    StringMap query;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"id", "7"}}, "?id=7"},
      {{{"b", "1"}, {"a", "x y/z~-_."}}, "?a=x+y%2Fz~-_.&b=1"},
      {{{"k&=", "\xc3\xa9%+"}}, "?k%26%3D=%C3%A9%25%2B"},
      {{{"Z", "1"}, {"a", "2"}}, "?Z=1&a=2"},  // byte order: upper case first
  };
  for (const auto& c : cases) EXPECT_EQ(internal::buildQueryString(c.query), c.want);
}

TEST(AreaKey, FirstPathSegmentOrUnderscore) {
  const std::pair<std::string, std::string> cases[] = {
      {"/hosts/7/variables", "hosts"}, {"/queries/samples", "queries"},
      {"/events", "events"},           {"/asserts/asserts", "asserts"},
      {"/hosts/42/credentials?type=mysql", "hosts"},
      {"x", "_"},                      {"/", "_"},
      {"", "_"},                       {"//hosts", "_"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(internal::areaKey(path), want) << path;
}

TEST(PayloadExcerpt, PrintableFiftyBytesWithSecretsMasked) {
  const std::string tab80 = "\t" + std::string(79, 'a');
  EXPECT_EQ(internal::payloadExcerpt("ok", ""), "ok");
  EXPECT_EQ(internal::payloadExcerpt(tab80, ""), "." + std::string(49, 'a'));
  EXPECT_EQ(internal::payloadExcerpt("a\x01\x7f\xff\n\"\\~ z", ""), "a....\"\\~ z");
  EXPECT_EQ(internal::payloadExcerpt("tok=SECRET123;", "SECRET123"), "tok=xxxxx;");
  // A token that straddles the cut is masked before cutting.
  const std::string straddle = std::string(45, '-') + "SECRET123" + std::string(10, '-');
  EXPECT_EQ(internal::payloadExcerpt(straddle, "SECRET123"), std::string(45, '-') + "xxxxx");
  // A second copy is masked too, also where masking the first pulls it into
  // the excerpt.
  const std::string twice = "SECRET123" + std::string(43, '-') + "SECRET123";
  EXPECT_EQ(internal::payloadExcerpt(twice, "SECRET123"), "xxxxx" + std::string(43, '-') + "xx");
}

TEST(MaskConfig, SecretsNeverLeaveInClear) {
  ConfigData in;
  in.Elems.emplace();
  auto& e = *in.Elems;
  e["secret-key"] = {"hunter2", "cmdline", false};
  e["secret-empty"] = {"", "cmdline", false};
  e["api-token"] = {"tok-123", "environ", false};
  e["proxy-uri"] = {"socks5://user:pw0rd@proxy:1080", "cfgfile", false};
  e["api-uri"] = {"https://u:apipw@api.example/api", "", false};
  e["security-gateway"] = {"https://gw.example", "", false};
  e["marked"] = {"value", "api", true};
  e["log-dir"] = {"/var/log/x", "", false};
  const ConfigData copy = in;

  const ConfigData out = internal::maskConfig(in);
  EXPECT_EQ(in, copy) << "caller's record changed";
  const auto& m = *out.Elems;
  EXPECT_EQ(m.at("secret-key"), (ConfigElem{"secret", "cmdline", false}));
  EXPECT_EQ(m.at("secret-empty"), (ConfigElem{"", "cmdline", false}));
  EXPECT_EQ(m.at("api-token"), (ConfigElem{"secret", "environ", false}));
  EXPECT_EQ(m.at("proxy-uri"), (ConfigElem{"socks5://user:xxxxx@proxy:1080", "cfgfile", false}));
  EXPECT_EQ(m.at("api-uri").Value, "https://u:xxxxx@api.example/api");
  EXPECT_EQ(m.at("security-gateway").Value, "https://gw.example");
  EXPECT_EQ(m.at("marked"), (ConfigElem{"secret", "api", true}));
  EXPECT_EQ(m.at("log-dir").Value, "/var/log/x");
  const std::string json = ToJSON(out);
  for (const char* secret : {"hunter2", "tok-123", "pw0rd", "apipw"}) {
    EXPECT_THAT(json, Not(HasSubstr(secret)));
  }

  EXPECT_EQ(internal::maskConfig(ConfigData{}), ConfigData{});
}

TEST(Gzip, OneMemberThatUnpacksToTheInput) {
  std::string big;
  for (uint64_t i = 0; i < 300000; i++) big += std::to_string(i * 7919 % 100003) + ",";
  for (const std::string& in : {std::string(), std::string("{}"), big}) {
    auto z = internal::gzip(in, Z_DEFAULT_COMPRESSION);
    ASSERT_TRUE(z) << z.error().Text();
    ASSERT_GE(z->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0x8b);
    const Result<std::string> back = ::bw::testing::gzip::Gunzip(*z);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, in);
  }
}

TEST(ParamValue, PlainTextForms) {
  EXPECT_EQ(ParamValue(7).Text(), "7");
  EXPECT_EQ(ParamValue(std::numeric_limits<uint64_t>::max()).Text(), "18446744073709551615");
  EXPECT_EQ(ParamValue(int64_t{-3}).Text(), "-3");
  EXPECT_EQ(ParamValue(true).Text(), "true");
  EXPECT_EQ(ParamValue(1.5).Text(), "1.5");
  EXPECT_EQ(ParamValue("a b").Text(), "a b");
}

TEST(Client, FixedHeaders) {
  auto c = NewClient("tok-123", at("http://127.0.0.1:9/api"));
  EXPECT_EQ(c->Headers(), (StringMap{
                              {"Accept", "application/json"},
                              {"Authorization", "Bearer tok-123"},
                              {"Cache-Control", "no-cache, no-store"},
                              {"Pragma", "no-cache"},
                              {"User-Agent", "brindlewick-agent-api-client/v0.2.4"},
                          }));
  EXPECT_EQ(NewClient("", at("http://127.0.0.1:9/api"))->Headers().at("Authorization"),
            "Bearer ");
  EXPECT_FALSE(c->ReadOnly());
}

TEST(Client, BaseURLFromPackageValueAtCreation) {
  const std::string before = APIBaseURL();
  EXPECT_EQ(before, kDefaultAPIBaseURL);
  SetAPIBaseURL("http://api.test/api/");
  auto c = NewClient("t");
  SetAPIBaseURL(before);
  EXPECT_EQ(c->BaseURL(), "http://api.test/api/");
  EXPECT_EQ(NewClient("t")->BaseURL(), kDefaultAPIBaseURL);
}

// Nothing below reaches the network: dry-run writes, refused host types and
// URLs that cannot be sent all return before sending (port 9 is never
// contacted) and count nothing.
TEST(Client, CallsThatSendNothing) {
  auto c = NewClient("tok-123", at("http://127.0.0.1:9/api"));
  c->SetReadOnly(true);
  Event ev;
  struct Case {
    const char* name;
    std::function<Result<ApiResponse>()> call;
  };
  const Case writes[] = {
      {"CheckIn", [&] { return c->Agents.CheckIn(42, "a", {}); }},
      {"PublishFeatures", [&] { return c->Agents.PublishFeatures(42, "a", {}); }},
      {"ReportConfig", [&] { return c->Agents.ReportConfig(42, "a", {}); }},
      {"SendProfile", [&] { return c->Agents.SendProfile(42, "a", "cpu", "x"); }},
      {"Asserts.Create", [&] { return c->Asserts.Create({}); }},
      {"Events.Create", [&] { return c->Events.Create(ev); }},
      {"SetCredentials", [&] { return c->Hosts.SetCredentials(42, "mysql", {}); }},
      {"ModifyProperties", [&] { return c->Hosts.ModifyProperties(42, HostDescription{"d"}); }},
      {"ReportVariables", [&] { return c->Hosts.ReportVariables(42, {}); }},
      {"ModifyTags", [&] { return c->Hosts.ModifyTags(42, {}); }},
      {"BulkCreate", [&] { return c->Queries.BulkCreate({}); }},
      {"AddSamples", [&] { return c->Queries.AddSamples({}); }},
  };
  for (const auto& w : writes) {
    Result<ApiResponse> r = w.call();
    ASSERT_TRUE(r) << w.name << ": " << r.error().Text();
    EXPECT_EQ(r->status_code, 200);
    EXPECT_EQ(r->status, "200 OK");
    EXPECT_TRUE(r->headers.empty());
  }
  EXPECT_EQ(ev.Group, "system") << "the group is set even when nothing is sent";

  c->SetReadOnly(false);
  auto g = c->Hosts.GetCredentials(42, "");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(errEmptyHostType));
  EXPECT_EQ(g.error().Text(), "empty host type");
  auto s = c->Hosts.SetCredentials(42, "", {{"user", "u"}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(errEmptyHostType));

  // The agent name goes into the path as it is; one that cannot be sent
  // fails before sending.
  auto bad = c->Agents.CheckIn(42, "bad name", {});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("invalid character in URL"));
  for (const char* base : {"ftp://127.0.0.1:9/api", "not a url", "http:///api"}) {
    auto other = NewClient("tok-123", at(base));
    auto r = other->Queries.BulkCreate({});
    ASSERT_FALSE(r) << base;
    EXPECT_THAT(r.error().Text(), Not(HasSubstr("tok-123")));
    EXPECT_EQ(other->GetStats(), Stats{}) << base;
  }

  EXPECT_EQ(c->GetStats(), Stats{});
}

}  // namespace
}  // namespace bw::api_client
