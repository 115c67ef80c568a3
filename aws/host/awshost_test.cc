/*
 * Tests GetRDSHostInfo and its steps against a fake DNS table installed through SetCNAMELookup.
 * FakeDNS swaps in its table lookup for as long as it lives and puts the previous hook back when
 * destroyed. Each test therefore builds it before its first lookup. Log lines are captured to
 * check which lookup failures hostInDomain reports and which it keeps quiet.
 */
#include "aws/host/awshost.h"

#include <gtest/gtest.h>

#include "aws/host/awshost_internal.h"
#include "log/logtest/logtest.h"

namespace bw::aws::host {
namespace {

// Replaces the CNAME lookup with a table for the length of a test.
class FakeDNS {
 public:
  explicit FakeDNS(std::map<std::string, tl::expected<std::string, LookupError>> table) : table_(std::move(table)) {
    // The lambda captures this, so the FakeDNS must outlive every lookup made through it.
    old_ = SetCNAMELookup([this](const std::string& host) -> tl::expected<std::string, LookupError> {
      ++lookups;
      auto it = table_.find(host);
      // Names missing from the table fail as the resolver's "no such host", which hostInDomain
      // does not log.
      if (it == table_.end()) return tl::unexpected(LookupError{"no such host", true, false});
      return it->second;
    });
  }
  // Putting the old hook back keeps one test's table from answering another's lookups.
  ~FakeDNS() { SetCNAMELookup(old_); }
  int lookups = 0;

 private:
  std::map<std::string, tl::expected<std::string, LookupError>> table_;
  CNAMELookup old_;
};

TEST(GetRDSHostInfo, HostNames) {
  // db.example.com reaches a cluster-ro endpoint in two hops, with trailing dots on the way.
  // self.example.com resolves to itself, which ends the walk without a match.
  FakeDNS dns({
      {"db.example.com", "alias.example.net."},
      {"alias.example.net.", "prod.cluster-ro-abcdefgh.us-east-1.rds.amazonaws.com."},
      {"self.example.com", "self.example.com"},
  });
  struct Case {
    Credentials creds;
    std::optional<AWSHostInfo> want;
    std::string error;
  };
  // The cases cover direct endpoints with and without a trailing dot, a cluster endpoint, the
  // CNAME chain and wrong label counts. A name in the domain is used even when awsRDSInstanceId is
  // set. An uppercase endpoint does not match and, absent from the table, falls back to a blank
  // id. An IP address falls back to the credentials, with the region taken from awsRegion when
  // given.
  const Case cases[] = {
      {{{"host", "db1.abcdefgh.eu-west-1.rds.amazonaws.com"}}, AWSHostInfo{"eu-west-1", "db1", "AWS/RDS", false}, ""},
      {{{"host", "db1.abcdefgh.eu-west-1.rds.amazonaws.com."}}, AWSHostInfo{"eu-west-1", "db1", "AWS/RDS", false}, ""},
      {{{"host", "prod.cluster-abcdefgh.us-east-1.rds.amazonaws.com"}},
       AWSHostInfo{"us-east-1", "prod", "AWS/RDS", true},
       ""},
      {{{"host", "db.example.com"}}, AWSHostInfo{"us-east-1", "prod", "AWS/RDS", true}, ""},
      {{{"host", "abcdefgh.eu-west-1.rds.amazonaws.com"}, {"awsRDSInstanceId", "db1"}},
       std::nullopt,
       "unexpected RDS host name \"abcdefgh.eu-west-1.rds.amazonaws.com\" with prefix \"abcdefgh.eu-west-1\" (2 parts)"},
      {{{"host", "a.db1.abcdefgh.eu-west-1.rds.amazonaws.com"}},
       std::nullopt,
       "unexpected RDS host name \"a.db1.abcdefgh.eu-west-1.rds.amazonaws.com\" with prefix "
       "\"a.db1.abcdefgh.eu-west-1\" (4 parts)"},
      {{{"host", "DB1.ABCDEFGH.EU-WEST-1.RDS.AMAZONAWS.COM"}},
       std::nullopt,
       "host \"DB1.ABCDEFGH.EU-WEST-1.RDS.AMAZONAWS.COM\" in unrecognized domain and creds[awsRDSInstanceId]=\"\": "
       "InstanceIdentifier is blank"},
      {{{"host", "self.example.com"}, {"awsRDSInstanceId", "my--db"}},
       std::nullopt,
       "host \"self.example.com\" in unrecognized domain and creds[awsRDSInstanceId]=\"my--db\": "
       "InstanceIdentifier=\"my--db\" contains two consecutive hyphens"},
      {{{"host", "10.0.0.5"}, {"awsRDSInstanceId", "db1"}}, AWSHostInfo{"", "db1", "AWS/RDS", false}, ""},
      {{{"host", "10.0.0.5"}, {"awsRDSInstanceId", "db1"}, {"awsRegion", "eu-central-1"}},
       AWSHostInfo{"eu-central-1", "db1", "AWS/RDS", false},
       ""},
      {{}, std::nullopt, "host \"\" in unrecognized domain and creds[awsRDSInstanceId]=\"\": InstanceIdentifier is blank"},
  };
  for (const auto& c : cases) {
    auto got = GetRDSHostInfo(c.creds);
    if (c.want) {
      // On an unexpected error the message shows its text; below, an unexpected success shows the
      // instance found.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want) << got->Instance;
    } else {
      ASSERT_FALSE(got) << got->Instance;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(HostInDomain, CNAMEWalkAndItsLogLines) {
  // Lines at INFO and above are captured as text for the length of the test.
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  FakeDNS dns({
      {"a.example", "b.example."},
      {"b.example.", "c.example."},
      {"c.example.", "x.y.z.rds.amazonaws.com."},
      {"loop1", "loop2"},
      {"loop2", "loop1"},
      {"temp", tl::unexpected(LookupError{"lookup temp: dnsquery: server misbehaving", true, true})},
      {"perm", tl::unexpected(LookupError{"lookup perm: dnsquery: no answer", true, false})},
      {"invalid", tl::unexpected(LookupError{"invalid domain name", true, false})},
      {"hook", tl::unexpected(LookupError{"no such host", false, false})},
  });
  // Three hops: a.example → b.example. → c.example. → x.y.z.rds.amazonaws.com., whose prefix is
  // "x.y.z".
  EXPECT_EQ(hostInDomain("rds.amazonaws.com", "a.example"), "x.y.z");
  EXPECT_EQ(hostInDomain("rds.amazonaws.com", "unknown"), "");
  EXPECT_EQ(hostInDomain("rds.amazonaws.com", "perm"), "");
  EXPECT_EQ(hostInDomain("rds.amazonaws.com", "invalid"), "");
  // An unknown name, a dnsquery error that will not pass and a malformed name leave no log line.
  EXPECT_TRUE(sink->Take().empty());
  EXPECT_EQ(hostInDomain("rds.amazonaws.com", "temp"), "");
  EXPECT_EQ(hostInDomain("rds.amazonaws.com", "hook"), "");
  EXPECT_EQ(hostInDomain("rds.amazonaws.com", "loop1"), "");
  // The temporary dnsquery error is logged. So is "hook", whose text is "no such host" but whose
  // resolver flag is false. loop1 is logged once, after the hop limit.
  EXPECT_EQ(sink->Take(), (std::vector<std::string>{
                              "error resolving CNAME: lookup temp: dnsquery: server misbehaving",
                              "error resolving CNAME: no such host",
                              "error resolving CNAME: too many CNAMEs for loop1",
                          }));

  // A walk that ended on a lookup that may work later makes the failure one
  // that may pass; any other end does not.
  const std::pair<const char*, bool> ends[] = {{"temp", true}, {"perm", false}, {"unknown", false}, {"loop1", false}};
  // Each name fails both the domain and the fallback, so only the end of the CNAME walk decides
  // Temporary().
  for (const auto& [name, temporary] : ends) {
    auto info = GetRDSHostInfo({{"host", name}});
    ASSERT_FALSE(info) << name;
    EXPECT_EQ(info.error().Temporary(), temporary) << name;
  }
}

TEST(ValidInstanceIdentifier, Boundaries) {
  // 63 is the longest identifier accepted, and 64 the shortest refused for length.
  const std::string max(63, 'a');
  const std::string over(64, 'a');
  struct Case {
    std::string id;
    std::string error;  // "" when valid
  };
  const Case cases[] = {
      {"db1", ""},
      {"a", ""},
      {"My-DB-2", ""},
      {max, ""},
      {"", "InstanceIdentifier is blank"},
      {" ", "InstanceIdentifier=\" \" does not start with a letter"},
      {over, "InstanceIdentifier=\"" + over + "\" too long, len=64>63"},
      {"1db", "InstanceIdentifier=\"1db\" does not start with a letter"},
      {"db-", "InstanceIdentifier=\"db-\" ends with a hyphen"},
      {"my--db", "InstanceIdentifier=\"my--db\" contains two consecutive hyphens"},
      {"my_db", "InstanceIdentifier=\"my_db\" contains invalid characters"},
      {"db.1", "InstanceIdentifier=\"db.1\" contains invalid characters"},
      {"db-\xc3\xa9", "InstanceIdentifier=\"db-\xc3\xa9\" contains invalid characters"},
  };
  for (const auto& c : cases) {
    Status st = validInstanceIdentifier(c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.id << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.id;
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace bw::aws::host
