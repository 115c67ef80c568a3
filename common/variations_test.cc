/*
 * Exercises the variation functions end to end and step by step: candidate scores and order, empty
 * and file-sourced credentials, the environment binding bonus, endpoint expansion, binding match
 * rules, database names, pruning after failures and masked log lines.
 */
#include "common/variations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/variations_internal.h"
#include "log/logtest/logtest.h"
#include "sqldb/errors.h"

namespace bw::common {
namespace {

using ::testing::ElementsAre;

// Reduces each map to "host:port" so candidate lists compare as strings; missing keys leave a side
// empty.
std::vector<std::string> hostPorts(const std::vector<Creds>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(std::string(Get(c, "host")) + ":" + std::string(Get(c, "port")));
  return out;
}

TEST(PrioritizedEndpointVariations, ScoresAndOrdersTheWorkedExample) {
  const Creds given = {{"host", "localhost"}, {"port", "3306"}, {"user", "u"}, {"pass", "p"}, {"source", "api"}};
  auto scored = internal::prioritized(given, "0.0.0.0:3306", {""}, {""});
  struct Want {
    uint32_t score;
    std::string host, user, pass;
  } want[] = {
      {57, "localhost", "u", "p"}, {51, "127.0.0.1", "u", "p"}, {49, "::1", "u", "p"},
      {41, "localhost", "u", ""},  {35, "127.0.0.1", "u", ""},  {33, "::1", "u", ""},
      {25, "localhost", "", ""},   {19, "127.0.0.1", "", ""},   {17, "::1", "", ""},
      {9, "localhost", "", "p"},   {3, "127.0.0.1", "", "p"},   {1, "::1", "", "p"},
  };
  ASSERT_EQ(scored.size(), std::size(want));
  for (size_t i = 0; i < scored.size(); ++i) {
    EXPECT_EQ(scored[i].score, want[i].score) << i;
    EXPECT_EQ(Get(scored[i].creds, "host"), want[i].host) << i;
    EXPECT_EQ(Get(scored[i].creds, "port"), "3306") << i;
    EXPECT_EQ(Get(scored[i].creds, "user"), want[i].user) << i;
    EXPECT_EQ(Get(scored[i].creds, "pass"), want[i].pass) << i;
    EXPECT_EQ(Get(scored[i].creds, "source"), "api") << i;
  }
}

// From the file the extras are dropped, and with no own user or password there is nothing to
// cross, so every endpoint yields zero candidates.
TEST(PrioritizedEndpointVariations, FileAndEmptyCredentials) {
  // From the file without user and password: nothing to try.
  EXPECT_TRUE(PrioritizedEndpointVariations({{"host", "db1"}, {"port", "3306"}, {"source", "file"}}, "", {""}, {""})
                  .empty());
  // Nothing given: the binding's loopback names without user and password,
  // in collection order.
  auto list = PrioritizedEndpointVariations({}, "127.0.0.1:3306", {""}, {""});
  // The map has nothing to score against, so no sort runs and the order is loopbackOrder.
  EXPECT_THAT(hostPorts(list), ElementsAre("127.0.0.1:3306", "::1:3306", "localhost:3306"));
  for (const auto& c : list) {
    EXPECT_EQ(Get(c, "user"), "");
    EXPECT_EQ(Get(c, "pass"), "");
  }
}

TEST(PrioritizedEndpointVariations, EnvironmentCredentialsPreferTheBinding) {
  // The server listens on 127.0.0.1:3307 only; the delivered port is wrong.
  const Creds given = {{"host", "localhost"}, {"port", "3306"}, {"user", "u"}, {"pass", "p"},
                       {"source", "environment"}};
  auto list = PrioritizedEndpointVariations(given, "127.0.0.1:3307", {}, {});
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(hostPorts(list).front(), "127.0.0.1:3307");
  // Without the environment as source the binding gives no bonus.
  auto api = PrioritizedEndpointVariations(Variation(given, {{"source", "api"}}), "127.0.0.1:3307", {}, {});
  EXPECT_EQ(hostPorts(api).front(), "localhost:3306");
}

TEST(EndpointVariations, HostsPortsAndBindings) {
  struct Case {
    Creds c;
    std::string binding;
    std::vector<std::string> want;
  } cases[] = {
      {{{"host", "0.0.0.0"}, {"port", "3306"}}, "", {"0.0.0.0:3306"}},
      {{{"host", "0.0.0.0"}, {"port", "3306"}}, "10.1.1.1:3306", {"0.0.0.0:3306", "127.0.0.1:3306", "::1:3306",
                                                                  "localhost:3306", "10.1.1.1:3306"}},
      {{{"host", "db1"}, {"port", "3306"}}, "db1:3306", {"db1:3306"}},
      // Two addresses: the 4567 one is the cluster port and ignored.
      {{{"host", "db1"}, {"port", "3306"}}, "10.0.0.5:3306,10.0.0.6:4567", {"db1:3306", "10.0.0.5:3306"}},
      // Only the 4567 address: used.
      {{{"host", "db1"}, {"port", "3306"}}, "10.0.0.6:4567", {"db1:3306", "db1:4567", "10.0.0.6:3306", "10.0.0.6:4567"}},
      {{{"host", "::1"}, {"port", "3306"}}, "", {"::1:3306"}},
      {{{"host", "::1"}, {"port", "3306"}}, "[::1]:3306", {"::1:3306", "127.0.0.1:3306", "localhost:3306"}},
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostPorts(EndpointVariations(c.c, c.binding)), c.want) << c.binding;
  }
  EXPECT_THAT(internal::hostVariations("0.0.0.0"), ElementsAre("127.0.0.1", "::1", "localhost"));
  EXPECT_THAT(internal::hostVariations("::1"), ElementsAre("::1", "127.0.0.1", "localhost"));
  EXPECT_THAT(internal::hostVariations("db1"), ElementsAre("db1"));
}

TEST(EndpointScoreBinding, PortsOutOfRangeNeverMatch) {
  for (std::string port : {"0", "70000", "abc", ""}) {
    auto m = internal::hostPortMatchesBinding("127.0.0.1:0,0.0.0.0:3306", "127.0.0.1", port);
    EXPECT_TRUE(m.host) << port;
    EXPECT_FALSE(m.port) << port;
    EXPECT_FALSE(m.exact) << port;
  }
  auto m = internal::hostPortMatchesBinding(" 0.0.0.0:3306 , ", "localhost", "3306");
  EXPECT_TRUE(m.host && m.port && m.exact);
  EXPECT_EQ(internal::endpointScoreBinding("0.0.0.0:3306", {{"host", "127.0.0.1"}, {"port", "3306"}}), 1u + 16 + 32);
  // The host matches but the port differs, giving 0 + 4; the remote host below never matches the
  // wildcard and keeps only the port point.
  EXPECT_EQ(internal::endpointScoreBinding("0.0.0.0:3306", {{"host", "localhost"}, {"port", "3307"}}), 4u);
  EXPECT_EQ(internal::endpointScoreBinding("0.0.0.0:3306", {{"host", "db1"}, {"port", "3306"}}), 1u);
  EXPECT_EQ(internal::endpointScoreBinding("10.0.0.1:3306", {{"host", "10.0.0.1"}, {"port", "3306"}}), 1u + 2 + 32);
}

TEST(DatabaseVariations, SkipOwnAndRepeatedNames) {
  // The empty name is kept as a real alternative; "test" is the map's own and the second "mysql"
  // is a repeat.
  auto list = DatabaseVariations({{"db", "test"}}, {"", "brindlewick", "test", "mysql", "mysql"});
  std::vector<std::string> dbs;
  for (const auto& c : list) dbs.emplace_back(Get(c, "db"));
  EXPECT_THAT(dbs, ElementsAre("", "brindlewick", "mysql"));
}

TEST(PruneEndpoints, DNSAndRefusedFailuresClearLaterEntries) {
  auto make = [] {
    return std::vector<std::optional<Creds>>{
        Creds{{"host", "a"}, {"port", "1"}}, Creds{{"host", "b"}, {"port", "1"}}, Creds{{"host", "a"}, {"port", "1"}},
        Creds{{"host", "a"}, {"port", "2"}}, Creds{{"host", "b"}, {"port", "2"}},
    };
  };
  auto dns = make();
  // Host a fails at entry 2, so only later entries with host a are cleared, which means entry 3;
  // entry 0 lies before and stays.
  PruneEndpoints(dns, 2, sqldb::internal::Make(2005, "HY000", "Unknown server host 'a'"));
  EXPECT_TRUE(dns[0] && dns[1] && dns[2] && dns[4]);
  EXPECT_FALSE(dns[3]);
  auto refused = make();
  // Refused at a:1 from entry 0 clears entry 2 alone, the one later entry with the same host and
  // port.
  PruneEndpoints(refused, 0, sqldb::internal::Make(2003, "HY000", "Can't connect to server on 'a' (111)"));
  EXPECT_TRUE(refused[0] && refused[1] && refused[3] && refused[4]);
  EXPECT_FALSE(refused[2]);
  auto server = make();
  // An access-denied error is neither kind, so every entry stays.
  PruneEndpoints(server, 0, sqldb::internal::Make(1045, "28000", "Access denied"));
  for (const auto& e : server) EXPECT_TRUE(e);
}

TEST(LogForms, PasswordsNeverShow) {
  EXPECT_EQ(LoggingDSN({{"user", "u"}, {"pass", "secret"}, {"host", "h"}, {"port", "3306"}, {"db", "d"}}, true),
            "u:****@h:3306/d");
  // An absent pass still masks to "***", and an absent port and db print empty.
  EXPECT_EQ(LoggingDSN({{"user", "u"}, {"host", "h"}}, true), "u:***@h:/");
  EXPECT_EQ(LoggingDSN({{"user", "u"}, {"pass", "secret"}}, false), "u:secret@:/");
  EXPECT_FALSE(MaskPass({{"user", "u"}}).contains("pass"));
  EXPECT_EQ(MaskPass({{"pass", ""}}).at("pass"), "***");
  EXPECT_EQ(MaskedText({{"user", "u"}, {"pass", "secret"}}), R"(map[string]string{"pass":"****", "user":"u"})");

  // The sink collects the lines logged while the scope lives, so the three calls below can be
  // compared as text.
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  const Creds c = {{"user", "u"}, {"pass", "secret"}, {"host", "h"}, {"port", "1"}, {"db", "mysql"}};
  // No database was asked for while "mysql" worked, so the first line adds the original-db note;
  // the second call asked for mysql and shows only its suffix.
  LogConnSuccess(c, 0, "", "");
  LogConnSuccess(c, 3, "mysql", " (upgraded to TLS)");
  LogConnFailure("connection failed for ", "; will try up to 2 variations to find usable connection parameters", c,
                 sqldb::internal::Make(1045, "28000", "Access denied for user 'u'@'h'"));
  EXPECT_THAT(sink->Take(),
              ElementsAre("authenticated with creds u:****@h:1/mysql (original db was <empty>)",
                          "(variation 3) authenticated with creds u:****@h:1/mysql (upgraded to TLS)",
                          "connection failed for u:****@h:1/mysql with server error: Error 1045 (28000): Access "
                          "denied for user 'u'@'h'; will try up to 2 variations to find usable connection parameters"));
}

}  // namespace
}  // namespace bw::common
