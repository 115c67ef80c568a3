/*
 * Table tests of endpoint resolution: the default hosts, the China domain, the general and
 * per-service overrides and which of them wins. Also tests the regions and URLs that must be
 * refused.
 */
#include "awsapi/endpoint.h"

#include <gtest/gtest.h>

namespace bw::awsapi {
namespace {

TEST(Endpoint, DefaultsAndOverrides) {
  struct Case {
    const Service* svc;
    std::string region;
    std::map<std::string, std::string> vars;
    std::string url, host, path;
  };
  // The fifth case has an empty region and still succeeds, because an override skips the region
  // check. The last case shows that another service's override does not apply.
  const Case cases[] = {
      {&kSSM, "eu-west-1", {}, "https://ssm.eu-west-1.amazonaws.com/", "ssm.eu-west-1.amazonaws.com", "/"},
      {&kCloudWatch, "us-east-1", {}, "https://monitoring.us-east-1.amazonaws.com/",
       "monitoring.us-east-1.amazonaws.com", "/"},
      {&kRDS, "cn-north-1", {}, "https://rds.cn-north-1.amazonaws.com.cn/", "rds.cn-north-1.amazonaws.com.cn", "/"},
      {&kSSM, "eu-west-1", {{"AWS_ENDPOINT_URL", "http://127.0.0.1:4566"}}, "http://127.0.0.1:4566/",
       "127.0.0.1:4566", "/"},
      {&kSSM,
       "",
       {{"AWS_ENDPOINT_URL", "http://all:1"}, {"AWS_ENDPOINT_URL_SSM", "https://ssm.local/x/"}},
       "https://ssm.local/x/",
       "ssm.local",
       "/x/"},
      {&kCloudWatchLogs, "r1", {{"AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", "http://[::1]:9/"}}, "http://[::1]:9/",
       "[::1]:9", "/"},
      {&kCloudWatch, "r1", {{"AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", "http://logs:1/"}},
       "https://monitoring.r1.amazonaws.com/", "monitoring.r1.amazonaws.com", "/"},
  };
  for (const auto& c : cases) {
    auto e = ResolveEndpoint(*c.svc, c.region, FixedEnv(c.vars));
    ASSERT_TRUE(e) << c.url << ": " << e.error().Text();
    EXPECT_EQ(e->url, c.url);
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->path, c.path);
  }
}

TEST(Endpoint, RefusesWhatWouldChangeTheHost) {
  // Each of these regions is not one lower-case DNS label, so it could change the host or break
  // it.
  const std::string bad_regions[] = {"", "eu-west-1.evil.com", "EU-WEST-1", "a/b", "-x", "eu west"};
  for (const auto& r : bad_regions) {
    auto e = ResolveEndpoint(kSSM, r, FixedEnv({}));
    ASSERT_FALSE(e) << r;
    EXPECT_NE(e.error().Text().find("is not a valid region name"), std::string::npos);
  }
  // Each URL breaks one rule: the scheme, a missing host, user information, a non-numeric port, a
  // query, a fragment, no scheme, an unclosed bracket, a port without a host, and a space in the
  // path.
  const std::string bad_urls[] = {"ftp://x",       "http://",         "http://u:p@h/", "http://h:x/",
                                  "http://h/?q=1", "http://h/#f",     "127.0.0.1:80",  "http://[::1/",
                                  "http://:80/",   "http://h/a b"};
  for (const auto& u : bad_urls) {
    EXPECT_FALSE(ParseEndpointURL(u)) << u;
  }
}

}  // namespace
}  // namespace bw::awsapi
